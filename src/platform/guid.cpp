/*
 * Converts GUIDs to and from the braced registry text form. GuidFromString walks the text once
 * with a position that ReadHex and Expect advance, checking each brace, dash and digit group in
 * order, and writes the caller's GUID only when the whole text matched. GuidToString emits the
 * same layout with upper-case digits, and GuidToLowerString lowers the hexadecimal letters of that
 * result.
 */
#include "platform/guid.h"

namespace plat {

namespace {

// Gives the value of one hexadecimal digit in either case, and -1 for any other character so
// callers can reject it.
int HexValue(char16_t ch) {
    if (ch >= u'0' && ch <= u'9') return ch - u'0';
    if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
    if (ch >= u'A' && ch <= u'F') return ch - u'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at `pos`, advancing it.
bool ReadHex(std::u16string_view text, size_t& pos, int digits, std::uint32_t& value) {
    // The length is checked first so the loop never reads past the end; a failed read leaves pos
    // inside the group and value partly built, and callers then discard both.
    if (pos + digits > text.size()) return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = HexValue(text[pos++]);
        if (digit < 0) return false;
        // Digits shift in from the right: "1F" gives 0x1 after the first digit, then (0x1 << 4) |
        // 0xF = 31.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
}

bool Expect(std::u16string_view text, size_t& pos, char16_t ch) {
    if (pos >= text.size() || text[pos] != ch) return false;
    ++pos;
    return true;
}

}  // namespace

bool GuidFromString(std::u16string_view text, GUID& guid) {
    constexpr size_t kLength = 38;
    // The form is fixed at 38 characters (two braces, 32 digits and four dashes), so any other
    // length fails before parsing starts.
    if (text.size() != kLength) return false;
    // Built in a local so that guid stays untouched on every failure.
    GUID parsed;
    size_t pos = 0;
    std::uint32_t value = 0;
    if (!Expect(text, pos, u'{') || !ReadHex(text, pos, 8, value)) return false;
    parsed.Data1 = value;
    if (!Expect(text, pos, u'-') || !ReadHex(text, pos, 4, value)) return false;
    parsed.Data2 = static_cast<std::uint16_t>(value);
    if (!Expect(text, pos, u'-') || !ReadHex(text, pos, 4, value)) return false;
    parsed.Data3 = static_cast<std::uint16_t>(value);
    if (!Expect(text, pos, u'-')) return false;
    // Data4's eight bytes are read as two-digit pairs. A dash comes before the third byte, so the
    // first two bytes form the fourth group and the other six form the fifth.
    for (int i = 0; i < 8; ++i) {
        if (i == 2 && !Expect(text, pos, u'-')) return false;
        if (!ReadHex(text, pos, 2, value)) return false;
        parsed.Data4[i] = static_cast<std::uint8_t>(value);
    }
    if (!Expect(text, pos, u'}')) return false;
    guid = parsed;
    return true;
}

std::u16string GuidToString(const GUID& guid) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text = u"{";
    auto hex = [&](std::uint32_t value, int digits) {
        // Writes digits nibbles, most significant first: Data2 = 0x00AB with 4 digits gives
        // "00AB".
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            text.push_back(kDigits[(value >> shift) & 0xF]);
    };
    hex(guid.Data1, 8);
    text.push_back(u'-');
    hex(guid.Data2, 4);
    text.push_back(u'-');
    hex(guid.Data3, 4);
    text.push_back(u'-');
    for (int i = 0; i < 8; ++i) {
        if (i == 2) text.push_back(u'-');
        hex(guid.Data4[i], 2);
    }
    text.push_back(u'}');
    return text;
}

std::u16string GuidToLowerString(const GUID& guid) {
    std::u16string text = GuidToString(guid);
    for (char16_t& c : text) {
        // Only A to F need lowering, since braces, dashes and decimal digits are the same in both
        // forms.
        if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

}  // namespace plat
