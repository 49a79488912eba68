/*
 * Checks a setting name, type and value before they go to the service, and builds the "CODE:VALUE"
 * text the service would report for the setting. Malformed input gets an error message naming what
 * to give instead. Type words and their numbers map to one code, and numbers are printed again
 * from their parsed value.
 */
#include "setting_value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

namespace wardline {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The match ignores case, so "DWORD", "dword" and "3" all give "3"; an unknown word gives the
// empty code that CheckSettingValue rejects.
std::string TypeCode(const std::string& type) {
    const std::string word = Lower(type);
    if (word == "dword" || word == "3") return "3";
    if (word == "qword" || word == "5") return "5";
    if (word == "string" || word == "10") return "10";
    if (word == "binary" || word == "12") return "12";
    return "";
}

// Plain decimal digits up to `maximum`: no sign, no spaces, nothing after the number.
std::optional<std::uint64_t> Decimal(const std::string& text, std::uint64_t maximum) {
    // The digit test rejects "-1", "+1" and " 1" before from_chars runs.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports out-of-range for text above the uint64 limit, such as
    // "18446744073709551616"; `maximum` catches dwords above 4294967295.
    if (failure != std::errc() || end != text.data() + text.size() || value > maximum)
        return std::nullopt;
    return value;
}

bool IsBase64(const std::string& text) {
    if (text.size() % 4 != 0) return false;
    // Counts the trailing '=': for "AAEC/w==" the last other character is at 5, so 8 - 5 - 1 = 2.
    // A text of only '=' gets 0 and then fails the character test.
    const size_t padding = text.size() - std::min(text.find_last_not_of('='), text.size() - 1) - 1;
    if (padding > 2) return false;
    return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

}  // namespace

std::optional<SettingValue> CheckSettingValue(const std::string& name, const std::string& type,
                                              const std::string& value, std::string& error) {
    // The service splits its command at colons: a colon in the name would move the type.
    if (name.empty() || name.find(':') != std::string::npos) {
        error = "the setting name '" + name +
                "' is empty or holds a colon: give a name such as "
                "mode.tray";
        return std::nullopt;
    }
    const std::string code = TypeCode(type);
    if (code.empty()) {
        error = "unknown setting type '" + type + "': use dword, qword, string or binary (base64)";
        return std::nullopt;
    }
    if (code == "3" || code == "5") {
        const bool dword = code == "3";
        const std::uint64_t maximum = dword ? std::numeric_limits<std::uint32_t>::max()
                                            : std::numeric_limits<std::uint64_t>::max();
        const auto number = Decimal(value, maximum);
        if (!number) {
            error = "'" + value + "' is no " + (dword ? "dword" : "qword") +
                    ": give a decimal number from 0 to " + std::to_string(maximum);
            return std::nullopt;
        }
        // The text is built from the parsed number, so "007" as a dword becomes "3:7".
        return SettingValue{code, code + ":" + std::to_string(*number)};
    }
    if (code == "12" && !IsBase64(value)) {
        error = "'" + value + "' is no base64: give the bytes in base64, e.g. 'AAEC' for 00 01 02";
        return std::nullopt;
    }
    // String values are checked only through their name, and binary values keep their base64 text,
    // for example "12:AAEC".
    return SettingValue{code, code + ":" + value};
}

}  // namespace wardline
