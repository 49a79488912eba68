/*
 * Writes and reads the length-prefixed key/value stream of a list and wraps a stream in a 401
 * record. AppendListPair builds the stream through AppendLength, and ReadListPairValues walks it
 * through NextField, which moves one shared cursor and refuses any length that runs past the data,
 * so a stream is accepted only when it ends exactly at the end. MakeListChangedPayload puts a
 * ListChangedHeader in front of a copy of the data and points the header's data field into that
 * same buffer.
 */
#include "kavservicedll/policy/ListPairs.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kavservicedll/events/DeviceEventPayloads.h"

namespace {

// The length goes in as the raw bytes of a 32-bit value in the machine's byte order, the same form
// NextField copies back with memcpy; only the low 32 bits of a larger size_t are kept.
void AppendLength(std::vector<std::uint8_t>& data, size_t length) {
    const auto value = static_cast<std::uint32_t>(length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    data.insert(data.end(), bytes, bytes + sizeof value);
}

// The next length-prefixed field of `data` from `at`, which moves past it; nothing when the
// length field or the bytes it announces run past the end.
std::optional<std::string_view> NextField(std::span<const std::uint8_t> data, size_t& at) {
    std::uint32_t length = 0;
    // Written as "what is left" rather than at + 4 > size: at never passes data.size(), because it
    // only moves past bytes already shown to exist, so the subtraction cannot wrap.
    if (data.size() - at < sizeof length) return std::nullopt;
    std::memcpy(&length, data.data() + at, sizeof length);
    at += sizeof length;
    // Example: 10 bytes, at is 4 after the length field and the length reads 7; 7 > 6 bytes left,
    // so the field is refused and the whole read fails.
    if (length > data.size() - at) return std::nullopt;
    const std::string_view field(reinterpret_cast<const char*>(data.data() + at), length);
    at += length;
    return field;
}

}  // namespace

void AppendListPair(std::vector<std::uint8_t>& data, std::string_view key, std::string_view value) {
    AppendLength(data, key.size());
    data.insert(data.end(), key.begin(), key.end());
    AppendLength(data, value.size());
    data.insert(data.end(), value.begin(), value.end());
}

std::optional<std::vector<std::string_view>> ReadListPairValues(
    std::span<const std::uint8_t> data) {
    std::vector<std::string_view> values;
    size_t at = 0;
    while (at < data.size()) {
        // A failure on either field throws away every value read so far; the loop ends normally
        // only when at lands exactly on data.size().
        if (!NextField(data, at)) return std::nullopt;  // the key, ignored
        const std::optional<std::string_view> value = NextField(data, at);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

std::vector<std::uint8_t> MakeListChangedPayload(std::int32_t listKind,
                                                 std::span<const std::uint8_t> data) {
    // One buffer holds both parts: the header's bytes first, then the data.
    std::vector<std::uint8_t> payload(sizeof(ListChangedHeader) + data.size());
    if (!data.empty())
        std::memcpy(payload.data() + sizeof(ListChangedHeader), data.data(), data.size());
    ListChangedHeader header{};
    header.listKind = listKind;
    // Clamped so that data of 4 GiB or more announces the largest 32-bit length instead of a
    // wrapped one.
    header.dataLength = static_cast<std::uint32_t>(
        std::min<size_t>(data.size(), std::numeric_limits<std::uint32_t>::max()));
    // This address is inside the vector built here; a move of the returned vector keeps its
    // storage, but a copy of it has its own bytes while this field still points at the first
    // buffer.
    header.data = payload.data() + sizeof(ListChangedHeader);
    std::memcpy(payload.data(), &header, sizeof header);
    return payload;
}
