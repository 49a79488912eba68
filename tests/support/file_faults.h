// Damage and inspection of files the product keeps, for the tests of how it meets a damaged or
// exposed file.
#pragma once

#include <cstdint>
#include <filesystem>

// Overwrites `length` bytes from `offset` with noise drawn from `seed`, so that a run damages
// the file the same way every time.
void Overwrite(const std::filesystem::path& path, std::uintmax_t offset, std::uintmax_t length,
               unsigned seed);

// The permission bits of `path` (with set-id and sticky bits), or 0xFFFF when it cannot be read.
unsigned ModeOf(const std::filesystem::path& path);
