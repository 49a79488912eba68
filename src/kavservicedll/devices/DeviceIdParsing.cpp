/*
 * Reads the fields of Windows device ids such as USB\VID_1234&PID_ABCD\0001, through position
 * checks, delimiter splitting and helpers for names, serials and case. In this layout the
 * four-character enumerator prefix is at 0, the vendor hex at 8 to 11, the product hex at 17 to 20
 * and a backslash at 21, which is why many offsets here are fixed. Hex values are read by
 * LeadingHex, which stops at the first non-hex character. All case handling covers ASCII letters
 * only.
 */
#include "kavservicedll/devices/DeviceIdParsing.h"

#include <cstddef>

namespace {

bool IsHex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return ch - 'A' + 10;
}

// ASCII only: every other byte passes unchanged.
char Upper(char ch) {
    return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
}

// Only `text` is upper-cased, so `expected` must be written in capitals; "vid_" in an id matches
// "VID_".
bool MatchesNoCase(std::string_view text, size_t at, std::string_view expected) {
    // The bounds check comes first, so a short id fails instead of being read past its end.
    if (text.size() < at + expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (Upper(text[at + i]) != expected[i]) return false;
    }
    return true;
}

bool AllHex(std::string_view text, size_t from, size_t count) {
    if (text.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i) {
        if (!IsHex(text[i])) return false;
    }
    return true;
}

// Checks start at offset 4, so the enumerator prefix can be any four characters, and nothing after
// offset 20 is checked.
bool TwoFieldPattern(std::string_view id, std::string_view first, std::string_view second) {
    return MatchesNoCase(id, 4, first) && AllHex(id, 8, 4) && MatchesNoCase(id, 12, second) &&
           AllHex(id, 17, 4);
}

// Tokens of an id read front to back, each ending at a given delimiter.
class IdReader {
public:
    explicit IdReader(std::string_view id) : id_(id) {}

    // Moves past the next `delimiter`; false when there is none.
    bool SkipPast(char delimiter) {
        const size_t at = id_.find(delimiter, pos_);
        if (at == std::string_view::npos) return false;
        pos_ = at + 1;
        return true;
    }
    // The text up to the next `delimiter` (or the end), moving past the delimiter; `found`
    // tells whether the delimiter was there.
    std::string_view ReadUpTo(char delimiter, bool& found) {
        const size_t at = id_.find(delimiter, pos_);
        found = at != std::string_view::npos;
        const size_t end = found ? at : id_.size();
        const std::string_view token = id_.substr(pos_, end - pos_);
        // Without the delimiter the reader stops at the end, so later reads give empty tokens.
        pos_ = found ? at + 1 : id_.size();
        return token;
    }

private:
    std::string_view id_;
    size_t pos_ = 0;
};

// Example with '&': USB\VID_1234&PID_5678&MI_00\7&1A&0&0000 gives vid 0x1234, pid 0x5678 and
// serial 7&1A&0&0000. With a backslash as `productEnd`, the serial follows the product directly.
bool SplitUsbId(std::string_view id, char productEnd, UsbIdParts& parts) {
    // Reset first; on a false return, the fields read before the failure stay filled.
    parts = {};
    IdReader reader(id);
    bool found = false;
    // The first underscore after the first backslash is taken as the end of VID_.
    if (!reader.SkipPast('\\') || !reader.SkipPast('_')) return false;
    parts.vid = LeadingHex(reader.ReadUpTo('&', found));
    if (!found || !reader.SkipPast('_')) return false;
    parts.pid = LeadingHex(reader.ReadUpTo(productEnd, found));
    if (!found) return false;
    // When '&' ends the product, everything before the next backslash, such as an MI_00 suffix, is
    // skipped.
    if (productEnd != '\\' && !reader.SkipPast('\\')) return false;
    parts.serial = reader.ReadUpTo('\\', found);
    return true;
}

}  // namespace

bool VidPidPattern(std::string_view id, bool requireBackslash) {
    if (!TwoFieldPattern(id, "VID_", "&PID_")) return false;
    // Index 21 is the backslash right after the four product digits.
    return !requireBackslash || (id.size() > 21 && id[21] == '\\');
}

bool VenDevPattern(std::string_view id) {
    return TwoFieldPattern(id, "VEN_", "&DEV_");
}

bool SplitUsbIdAtBackslash(std::string_view id, UsbIdParts& parts) {
    return SplitUsbId(id, '\\', parts);
}

bool SplitUsbIdAtAmpersand(std::string_view id, UsbIdParts& parts) {
    return SplitUsbId(id, '&', parts);
}

// Example: "1A2G" gives 0x1A2, and empty text gives 0. The 64-bit accumulator holds one step past
// 32 bits, so a number that is too long is caught and saturates at 0xFFFFFFFF instead of wrapping.
std::uint32_t LeadingHex(std::string_view text) {
    std::uint64_t value = 0;
    for (const char ch : text) {
        if (!IsHex(ch)) break;
        value = value * 16 + static_cast<std::uint64_t>(HexValue(ch));
        if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(value);
}

void ReadFixedPlaceIds(std::string_view id, std::uint32_t& vendorId, std::uint32_t& productId) {
    // No pattern check is made: the offsets are read whatever the id holds, and an id too short
    // for one gives 0 for it.
    vendorId = id.size() > 8 ? LeadingHex(id.substr(8)) : 0;
    productId = id.size() > 17 ? LeadingHex(id.substr(17)) : 0;
}

std::string TrimSerial(std::string_view serial) {
    // Example: 6&2F&0&0001 keeps 0001, 6&2F&0&1 gives empty because the last part is under three
    // characters, and ABC123, with no ampersand, stays whole.
    const size_t amp = serial.rfind('&');
    if (amp == std::string_view::npos) return std::string(serial);
    const std::string_view last = serial.substr(amp + 1);
    return last.size() < 3 ? std::string() : std::string(last);
}

UsbIdParts IdentityFromInstanceId(std::string_view instanceId, std::string_view hardwareId) {
    UsbIdParts parts;
    // Uses the same fixed offsets as ReadFixedPlaceIds; the serial starts at 22, just past the
    // backslash at 21.
    if (instanceId.size() > 17) parts.pid = LeadingHex(instanceId.substr(17));
    if (instanceId.size() > 8) parts.vid = LeadingHex(instanceId.substr(8));
    if (instanceId.size() > 22) parts.serial = TrimSerial(instanceId.substr(22));
    // Fallback example: from USB\VID_1234&PID_0000&REV_0100 the serial becomes REV_0100, the text
    // after the last matching ampersand. Only these three spellings are tried, in this order.
    if (parts.pid == 0 && parts.serial.empty()) {
        for (const std::string_view revision : {"&rev", "&REV", "&Rev"}) {
            const size_t at = hardwareId.rfind(revision);
            if (at != std::string_view::npos) {
                parts.serial = hardwareId.substr(at + 1);
                break;
            }
        }
    }
    return parts;
}

void NamesFromChildId(std::string_view childId, std::string& vendorName, std::string& productName) {
    const size_t backslash = childId.find('\\');
    if (backslash == std::string_view::npos) return;
    // DISK&VEN_x&PROD_y&REV_z\0001: the tokens end at '&', and the last one at the backslash
    // before the instance part.
    std::string_view rest = childId.substr(backslash + 1);
    rest = rest.substr(0, rest.find('\\'));
    const size_t first = rest.find('&');
    if (first == std::string_view::npos) return;
    rest = rest.substr(first + 1);
    const size_t second = rest.find('&');
    const std::string_view vendorToken = rest.substr(0, second);
    // A name that is already set is kept, and only all-capital or all-lower-case prefixes count.
    if (vendorName.empty() &&
        (vendorToken.starts_with("VEN_") || vendorToken.starts_with("ven_"))) {
        vendorName = vendorToken.substr(4);
    }
    if (second == std::string_view::npos) return;
    rest = rest.substr(second + 1);
    const std::string_view productToken = rest.substr(0, rest.find('&'));
    if (productName.empty() &&
        (productToken.starts_with("PROD_") || productToken.starts_with("prod_"))) {
        productName = productToken.substr(5);
    }
}

std::string ProductNameFromLocation(std::string_view location, std::string_view description) {
    // A location containing Port_# names a port position rather than a product, so the description
    // is used.
    if (location.empty() || location.find("Port_#") != std::string_view::npos) {
        return std::string(description);
    }
    return std::string(location);
}

bool ExactVidPidPattern(std::string_view id) {
    // Case-sensitive, unlike VidPidPattern. A size above 20 makes sure offsets 17 to 20 exist
    // before they are read.
    return id.size() > 20 && id.substr(4, 4) == "VID_" && AllHex(id, 8, 4) &&
           id.substr(12, 5) == "&PID_" && AllHex(id, 17, 4);
}

bool StrictUsbId(std::string_view id) {
    // A size above 22 also requires at least one character after the backslash.
    return id.size() > 22 && ExactVidPidPattern(id) && id[21] == '\\';
}

bool StrictVenDevId(std::string_view id) {
    return id.size() > 20 && id.substr(4, 4) == "VEN_" && AllHex(id, 8, 4) &&
           id.substr(12, 5) == "&DEV_" && AllHex(id, 17, 4);
}

// Index 0 is the text before the first backslash. Example: USB\VID_1234&PID_5678\ABC gives ABC for
// index 2 and empty for index 3. For the last component, npos minus start makes substr run to the
// end.
std::string_view BackslashComponent(std::string_view id, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        const size_t at = id.find('\\', start);
        if (at == std::string_view::npos) return {};
        start = at + 1;
    }
    return id.substr(start, id.find('\\', start) - start);
}

size_t CountOf(std::string_view text, char ch) {
    size_t count = 0;
    for (const char c : text) count += c == ch ? 1 : 0;
    return count;
}

std::string Replaced(std::string_view text, char from, char to) {
    std::string result(text);
    for (char& c : result)
        if (c == from) c = to;
    return result;
}

// A looser SplitUsbId: once the vendor is read, the result is true even without a product or
// serial.
bool SplitVendorToken(std::string_view id, UsbIdParts& parts) {
    parts = {};
    IdReader reader(id);
    bool found = false;
    if (!reader.SkipPast('\\') || !reader.SkipPast('_')) return false;
    const std::string_view vendor = reader.ReadUpTo('&', found);
    // A vendor token that crosses a backslash means the underscore lay in a later component, as in
    // ROOT\LEGACY_X\0000, and the id is rejected.
    if (vendor.find('\\') != std::string_view::npos) return false;
    parts.vid = LeadingHex(vendor);
    if (!found || !reader.SkipPast('_')) return true;
    parts.pid = LeadingHex(reader.ReadUpTo('\\', found));
    if (!found) return true;
    // A NUL is not normally present in the id, so this reads the rest of it.
    const std::string_view rest = reader.ReadUpTo('\0', found);
    const size_t last = rest.rfind('\\');
    // Only the last backslash component becomes the serial: USB\VID_1234&PID_5678\a\b gives b.
    parts.serial = last == std::string_view::npos ? rest : rest.substr(last + 1);
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Upper(text[i]) != Upper(prefix[i])) return false;
    return true;
}

bool EqualsAnyNoCase(std::string_view text, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        // Equal size plus a case-free prefix match amounts to case-free equality.
        if (text.size() == name.size() && StartsWithNoCase(text, name)) return true;
    }
    return false;
}

std::string UpperCased(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = Upper(c);
    return result;
}
