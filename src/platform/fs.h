// File functions on Windows paths of the model's drives.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace plat::fs {

bool FileExists(std::u16string_view path);  // a file or a folder
bool DirectoryExists(std::u16string_view path);

WinError CreateDirectory(std::u16string_view path);  // ERROR_ALREADY_EXISTS when it exists
WinError CreateDirectories(std::u16string_view path);  // an existing folder is not an error

// fopen on the file's host path; null with *error set on failure.
std::FILE* OpenStdio(std::u16string_view path, const char* mode, WinError* error = nullptr);

WinError CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);
WinError DeleteFile(std::u16string_view path);

}  // namespace plat::fs
