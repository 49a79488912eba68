# A target's public include path is a folder of its own in the build tree that holds links to
# just the headers its dependents may use, at the paths they include them by
# ("platform/text.h"). A target that does not link another cannot include that one's headers,
# whatever folder of src/ they sit in.
set(WARDLINE_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
# Links left by an earlier configure may name headers that are gone or moved.
file(REMOVE_RECURSE ${WARDLINE_INCLUDE_ROOT})

# wardline_public_headers(TARGET FOLDER...): exposes the headers of each FOLDER (relative to
# src/, not recursive) through TARGET's public include path.
function(wardline_public_headers target)
    set(root ${WARDLINE_INCLUDE_ROOT}/${target})
    foreach(folder ${ARGN})
        file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
        file(MAKE_DIRECTORY ${root}/${folder})
        foreach(header ${headers})
            get_filename_component(name ${header} NAME)
            file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
        endforeach()
    endforeach()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${root})
    else()
        target_include_directories(${target} PUBLIC ${root})
    endif()
endfunction()
