// From a logical pipe name to the pipe path "\\.\pipe\kav.<name>.<session>.4F78".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qor/pipes/QORNamedPipesClient.h"

namespace qorpipes {

inline constexpr size_t kServerPathChars = 80;
inline constexpr size_t kClientPathChars = 160;

// The service's pipe is in session 0 whatever the caller's session; every other name follows
// the console session of the moment. The path is cut to `capacity` - 1 characters, as the
// fixed buffer it is built into would cut it.
HRESULT BuildPipePath(std::u16string_view name, size_t capacity, std::u16string& path);
// What a client opens: a full pipe path (two leading backslashes) as it is, else the built one.
HRESULT ClientPipePath(std::u16string_view pipe, std::u16string& path);

}  // namespace qorpipes
