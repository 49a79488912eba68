/*
 * Corrupts a region of a file with seeded pseudo-random bytes and reads a file's permission bits
 * through stat.
 */
#include "file_faults.h"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

void Overwrite(const std::filesystem::path& path, std::uintmax_t offset, std::uintmax_t length,
               unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    // Each byte is the low eight bits of one mt19937 draw, whose sequence the standard fixes for a
    // given seed.
    for (char& byte : bytes) byte = static_cast<char>(random());
    // Opening with in and out keeps the existing content and does not create the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    // Masking with 07777 keeps permission, set-id and sticky bits; e.g. mode 0100644 gives 0644.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}
