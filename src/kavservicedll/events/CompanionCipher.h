// Decryption of the companion application's offline events file: AES-128-CBC with the shared
// key and initialisation vector, standard padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The plaintext up to its first NUL; none when the bytes are not whole blocks or their padding
// is broken.
std::optional<std::string> DecryptCompanionEvents(std::span<const std::uint8_t> encrypted);
