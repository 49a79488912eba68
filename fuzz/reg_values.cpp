// Registry value data as `wardline reg add /t TYPE /d DATA` reads it and `reg query` prints it,
// and the words of a reg command line. The first byte picks the value type; the rest is the
// text given on the command line, and also stands for stored data of that type, which another
// program may have written in any shape.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "reg_args.h"
#include "reg_data.h"

namespace {

constexpr plat::DWORD kTypes[] = {
    plat::reg::REG_SZ,       plat::reg::REG_EXPAND_SZ, plat::reg::REG_BINARY, plat::reg::REG_DWORD,
    plat::reg::REG_MULTI_SZ, plat::reg::REG_QWORD,     plat::reg::REG_NONE,   0x1234};

std::uint64_t ParseZeroXHex(const std::string& text) {
    if (text.rfind("0x", 0) != 0) std::abort();
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) std::abort();
    return value;
}

std::uint64_t LittleEndianValue(const std::vector<std::uint8_t>& data) {
    std::uint64_t value = 0;
    for (std::size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

std::string UpperCase(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// What was written must read back as it was given.
void CheckWrittenData(plat::DWORD type, std::string_view text,
                      const std::vector<std::uint8_t>& data) {
    const std::string shown = wardline::FormatRegData(type, data);
    switch (type) {
        case plat::reg::REG_DWORD:
        case plat::reg::REG_QWORD:
            if (data.size() != (type == plat::reg::REG_DWORD ? 4u : 8u)) std::abort();
            if (ParseZeroXHex(shown) != LittleEndianValue(data)) std::abort();
            break;
        case plat::reg::REG_BINARY:
            if (shown != UpperCase(text)) std::abort();
            break;
        case plat::reg::REG_SZ:
        case plat::reg::REG_EXPAND_SZ:
        case plat::reg::REG_MULTI_SZ: {
            // Texts that survive UTF-16 and have no NUL of their own come back unchanged.
            const bool plain = text.find('\0') == std::string_view::npos &&
                               plat::text::ToUtf8(plat::text::ToUtf16(text)) == text;
            if (plain && shown != text) std::abort();
            break;
        }
        default:
            std::abort();  // no other type can be written
    }
}

std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || text[at] == ' ') {
            words.emplace_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const plat::DWORD type = kTypes[data[0] % std::size(kTypes)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::uint8_t> encoded;
    std::string message;
    if (wardline::EncodeRegData(type, text, encoded, message)) {
        CheckWrittenData(type, text, encoded);
    } else if (message.empty()) {
        std::abort();  // a refusal says why
    }

    // Stored data of any shape prints without harm.
    const std::vector<std::uint8_t> stored(text.begin(), text.end());
    (void)wardline::FormatRegData(type, stored);
    (void)wardline::RegTypeLabel(type);

    wardline::RegArgs args;
    message.clear();
    if (!wardline::ParseRegArgs(Words(text), "vtdf", args, message) && message.empty())
        std::abort();
    return 0;
}
