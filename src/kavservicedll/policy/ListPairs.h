// The list the console sends with "PUT:RIGHTS:*": a stream of key/value pairs, each a 32-bit
// key length, the key bytes, a 32-bit value length and the value bytes, without terminators;
// and the 401 "list changed" record that carries it. The stream comes from outside the
// service, so reading it checks every length against what is left of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Appends one pair to `data`.
void AppendListPair(std::vector<std::uint8_t>& data, std::string_view key, std::string_view value);

// The values of the pairs in `data`, in order, pointing into `data`. Nothing when the stream
// does not end exactly at the end of `data`: a length field cut short, or a key or value
// longer than what is left (a truncated stream or a lying length).
std::optional<std::vector<std::string_view>> ReadListPairValues(std::span<const std::uint8_t> data);

// A 401 record: list kind, data length, the pointer field (the address of the data within the
// returned buffer) and the data from byte 16.
std::vector<std::uint8_t> MakeListChangedPayload(std::int32_t listKind,
                                                 std::span<const std::uint8_t> data);
