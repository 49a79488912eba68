#include "platform/fs.h"

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"

namespace plat::fs {

namespace stdfs = std::filesystem;

bool FileExists(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    std::error_code ec;
    return host && stdfs::exists(*host, ec);
}

bool DirectoryExists(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    std::error_code ec;
    return host && stdfs::is_directory(*host, ec);
}

WinError CreateDirectory(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    if (stdfs::create_directory(*host, ec)) return ERROR_SUCCESS;
    if (!ec) return ERROR_ALREADY_EXISTS;
    return ec.value() == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(ec.value());
}

WinError CreateDirectories(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    stdfs::create_directories(*host, ec);
    if (ec) return ErrorFromErrno(ec.value());
    return stdfs::is_directory(*host, ec) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

std::FILE* OpenStdio(std::u16string_view path, const char* mode, WinError* error) {
    const auto host = paths::ToHost(path);
    if (!host) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        errno = ENOENT;
        return nullptr;
    }
    std::FILE* file = std::fopen(host->c_str(), mode);
    if (!file && error) *error = ErrorFromErrno(errno);
    return file;
}

WinError CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) {
    const auto source = paths::ToHost(from);
    const auto target = paths::ToHost(to);
    if (!source || !target) return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    const auto options = failIfExists ? stdfs::copy_options::none
                                      : stdfs::copy_options::overwrite_existing;
    stdfs::copy_file(*source, *target, options, ec);
    if (!ec) return ERROR_SUCCESS;
    return ec.value() == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(ec.value());
}

WinError DeleteFile(std::u16string_view path) {
    const auto host = paths::ToHost(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    std::error_code ec;
    if (stdfs::is_directory(*host, ec)) return ERROR_ACCESS_DENIED;
    if (stdfs::remove(*host, ec)) return ERROR_SUCCESS;
    return ec ? ErrorFromErrno(ec.value()) : ERROR_FILE_NOT_FOUND;
}

}  // namespace plat::fs
