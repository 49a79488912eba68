/*
 * Converts between the text typed after /d and the raw bytes of a registry value, and back into
 * the text that query prints. EncodeRegData dispatches on the value type to local parsers for
 * decimal or 0x numbers, hex pairs and \0-separated lists. It produces little-endian integers or
 * UTF-16 text. FormatRegData reverses this and falls back to plain hex digits when the bytes do
 * not fit the type. RegTypeLabel supplies the type names used in both the error messages and the
 * query output.
 */
#include "reg_data.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/registry.h"
#include "platform/text.h"

namespace wardline {

namespace {

using namespace plat::reg;
using plat::DWORD;

// The two typed characters backslash and zero, not a NUL; the encoder splits on it and the
// formatter joins with it.
constexpr std::string_view kItemSeparator = "\\0";

// Switches to base 16 only when digits follow 0x or 0X; "0x" alone stays decimal and fails,
// because from_chars stops after the 0. The whole text must be consumed and the value must not
// exceed `max`, so "0x1FFFFFFFF" fails against the 32-bit limit. A sign, or a number beyond 64
// bits, makes from_chars itself fail.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, base);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && value <= max;
}

// Value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHex(std::string_view text, std::vector<std::uint8_t>& data) {
    // An odd count of digits is rejected before `data` is cleared. Each pair becomes one byte,
    // high digit first, so "0aFF" gives 0x0A, 0xFF, and empty text gives empty data.
    if (text.size() % 2 != 0) return false;
    data.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        data.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

// Two uppercase digits per byte with no separator, the reverse of ParseHex: 0x0A, 0xFF gives
// "0AFF".
std::string Hex(const std::vector<std::uint8_t>& data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : data) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

// Lowest byte first: 0x12345678 with size 4 gives 78 56 34 12. Bits above size*8 are dropped,
// which ParseNumber's max keeps from happening for REG_DWORD.
std::vector<std::uint8_t> LittleEndian(std::uint64_t value, size_t size) {
    std::vector<std::uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return data;
}

std::uint64_t FromLittleEndian(const std::vector<std::uint8_t>& data) {
    std::uint64_t value = 0;
    // Walks from the last byte down so that the first byte ends up lowest: 78 56 34 12 gives
    // 0x12345678.
    for (size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

// Lowercase digits from to_chars behind a 0x prefix; the 20-character buffer holds the 16 digits
// of any 64-bit value.
std::string ZeroXHex(std::uint64_t value) {
    char buffer[20];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return "0x" + std::string(buffer, result.ptr);
}

// Copies the bytes into UTF-16 units as they lie in memory. An odd trailing byte is dropped, and
// memcpy is skipped when there is nothing to copy.
std::u16string Utf16Of(const std::vector<std::uint8_t>& data) {
    std::u16string text(data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
    return text;
}

// Each item is converted to UTF-16 and followed by a NUL, and one more NUL closes the list, so
// "a\0b" gives a NUL b NUL NUL. A leading, doubled or trailing separator yields an empty item and
// is rejected. The `start <= text.size()` bound is what lets a trailing separator reach that
// check.
bool EncodeMultiString(std::string_view text, std::vector<std::uint8_t>& data,
                       std::string& message) {
    std::u16string units;
    // An empty list is the terminating NUL alone.
    for (size_t start = 0; !text.empty() && start <= text.size();) {
        size_t end = text.find(kItemSeparator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end == start) {
            // An empty item would end the list where it stands.
            message = "REG_MULTI_SZ data has an empty item";
            return false;
        }
        units += plat::text::ToUtf16(text.substr(start, end - start));
        units.push_back(u'\0');
        start = end + kItemSeparator.size();
    }
    units.push_back(u'\0');
    data = DataFromString(units, false);
    return true;
}

// Splits at NULs and stops at the first empty item, the double NUL that ends a list, so anything
// stored after it is not shown. Items are rejoined with the typed separator.
std::string FormatMultiString(const std::vector<std::uint8_t>& data) {
    const std::u16string units = Utf16Of(data);
    std::string text;
    for (size_t start = 0; start < units.size();) {
        size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos) end = units.size();
        if (end == start) break;
        if (!text.empty()) text += kItemSeparator;
        text += plat::text::ToUtf8(std::u16string_view(units).substr(start, end - start));
        start = end + 1;
    }
    return text;
}

}  // namespace

// A failed number parse breaks out of the switch to the shared range message at the end; the other
// failures set their own messages and return.
bool EncodeRegData(DWORD type, std::string_view text, std::vector<std::uint8_t>& data,
                   std::string& message) {
    std::uint64_t number = 0;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            // REG_SZ and REG_EXPAND_SZ encode the same way; only the type given to SetValue
            // differs.
            data = DataFromString(plat::text::ToUtf16(text), true);
            return true;
        case REG_MULTI_SZ:
            return EncodeMultiString(text, data, message);
        case REG_DWORD:
            if (!ParseNumber(text, std::numeric_limits<std::uint32_t>::max(), number)) break;
            data = LittleEndian(number, 4);
            return true;
        case REG_QWORD:
            if (!ParseNumber(text, std::numeric_limits<std::uint64_t>::max(), number)) break;
            data = LittleEndian(number, 8);
            return true;
        case REG_BINARY:
            if (!ParseHex(text, data)) {
                message =
                    "REG_BINARY data must be pairs of hex digits, not '" + std::string(text) + "'";
                return false;
            }
            return true;
        default:
            // Reached for types outside the six handled cases, such as a REG_NONE passed in
            // directly.
            message = "type " + RegTypeLabel(type) + " cannot be written";
            return false;
    }
    message = "invalid " + RegTypeLabel(type) + " data '" + std::string(text) +
              "': give a decimal number or 0x followed by hex digits, within range";
    return false;
}

// Falls through to Hex for REG_BINARY, for any unhandled type, and for a REG_DWORD or REG_QWORD
// whose length is not exactly 4 or 8 bytes.
std::string FormatRegData(DWORD type, const std::vector<std::uint8_t>& data) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            const std::u16string units = Utf16Of(data);
            // Cuts at the first NUL. Without a NUL, find returns npos and substr keeps the whole
            // text.
            return plat::text::ToUtf8(units.substr(0, units.find(u'\0')));
        }
        case REG_MULTI_SZ:
            return FormatMultiString(data);
        case REG_DWORD:
            if (data.size() == 4) return ZeroXHex(FromLittleEndian(data));
            break;
        case REG_QWORD:
            if (data.size() == 8) return ZeroXHex(FromLittleEndian(data));
            break;
        default:
            break;
    }
    return Hex(data);
}

std::string RegTypeLabel(DWORD type) {
    const std::string name = TypeName(type);
    // An empty name from TypeName is replaced by the type number in hex, such as 0x1f.
    return name.empty() ? ZeroXHex(type) : name;
}

}  // namespace wardline
