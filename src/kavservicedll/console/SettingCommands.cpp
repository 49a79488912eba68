/*
 * Console commands that read, write, remove and test single settings through ApplicationSettings,
 * trading values as text. A stored value goes out as its type code, a colon and the value in text
 * form: text as is, binary as Base64, numbers in decimal. An incoming PUT:SETTING carries the
 * name, type code and value separated by colons. Every reply is a text, where "1" means done and
 * an empty text means nothing found or nothing done.
 */
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <vector>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "platform/registry.h"

using namespace command_text;

namespace console_commands {

namespace {

// The output length is the padded size, 4 characters per started group of 3 bytes: 4 bytes give 4
// * ((4 + 2) / 3) = 8 characters, and the result is cut to the count the encoder reports.
std::string Base64(const std::vector<std::uint8_t>& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

// Standard alphabet, padding optional; nothing for anything else.
std::optional<std::vector<std::uint8_t>> FromBase64(std::string text) {
    while (text.size() % 4 != 0) text += '=';
    // Padding first makes the length a multiple of 4, so "QQ" becomes "QQ==" and the buffer holds
    // 3 bytes.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    // A negative count is the decoder's refusal of the text.
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding's bytes as data; they are not.
    size_t padding = 0;
    // Only "=" at the end counts, at most two: for "QQ==" decoded is 3 and padding is 2, leaving 1
    // byte.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
    bytes.resize(static_cast<size_t>(decoded) - padding);
    return bytes;
}

}  // namespace

// Reply forms are "10:text" for REG_SZ and REG_EXPAND_SZ, "12:Base64" for REG_BINARY, and "3:n"
// and "5:n" in decimal; an absent value or any other registry type gives an empty reply.
std::u16string GetSetting(std::u16string_view request) {
    const std::u16string_view name = AfterKey(request, u"GET:SETTING");
    std::vector<std::uint8_t> bytes;
    plat::DWORD type = 0;
    if (!ApplicationSettings::Instance().GetRaw(name, bytes, type)) return u"";
    switch (type) {
        case plat::reg::REG_SZ:
        case plat::reg::REG_EXPAND_SZ:
            return u"10:" + plat::reg::StringFromData(bytes);
        case plat::reg::REG_BINARY:
            return u"12:" + Utf16(Base64(bytes));
        case plat::reg::REG_DWORD: {
            // A DWORD or QWORD of the wrong size keeps its type code but carries no number.
            if (bytes.size() != 4) return u"3:";
            std::uint32_t value;
            std::memcpy(&value, bytes.data(), sizeof value);
            return u"3:" + Utf16(std::to_string(value));
        }
        case plat::reg::REG_QWORD: {
            if (bytes.size() != 8) return u"5:";
            std::uint64_t value;
            std::memcpy(&value, bytes.data(), sizeof value);
            return u"5:" + Utf16(std::to_string(value));
        }
        default:
            return u"";
    }
}

std::u16string PutSetting(std::u16string_view request) {
    const std::u16string_view arguments = AfterKey(request, u"PUT:SETTING");
    // The name ends at the first colon and the type at the second, and the value keeps any further
    // colons: arguments "mode.tray:3:1" write DWORD 1, and a text value may contain ":".
    const size_t nameEnd = arguments.find(u':');
    if (nameEnd == std::u16string_view::npos) return u"";
    const size_t typeEnd = arguments.find(u':', nameEnd + 1);
    if (typeEnd == std::u16string_view::npos) return u"";
    const std::u16string_view name = arguments.substr(0, nameEnd);
    const std::uint32_t type = ReadUnsigned(arguments.substr(nameEnd + 1, typeEnd - nameEnd - 1));
    const std::u16string_view value = arguments.substr(typeEnd + 1);
    const ApplicationSettings& settings = ApplicationSettings::Instance();
    switch (type) {
        case kSettingTypeDword:
            settings.PutDword(name, ReadUnsigned(value));
            break;
        case kSettingTypeQword:
            settings.PutQword(name, ReadUnsigned64(value));
            break;
        case kSettingTypeString:
            settings.PutString(name, value);
            break;
        case kSettingTypeBinary:
            // Base64 that FromBase64 refuses writes nothing.
            if (const auto bytes = FromBase64(Utf8(value))) settings.PutBinary(name, *bytes);
            break;
        default:
            break;
    }
    // The reply is "1" once the name and type parsed, whatever the type code or value.
    return u"1";
}

std::u16string RemoveSetting(std::u16string_view request) {
    // The reply is "1" only when Remove deleted an existing value.
    return ApplicationSettings::Instance().Remove(AfterKey(request, u"REMOVE:SETTING")) ? u"1"
                                                                                        : u"";
}

std::u16string HasSetting(std::u16string_view request) {
    std::vector<std::uint8_t> bytes;
    plat::DWORD type = 0;
    // A value of any registry type counts as present; the bytes read are dropped.
    return ApplicationSettings::Instance().GetRaw(AfterKey(request, u"HAS:SETTING"), bytes, type)
               ? u"1"
               : u"";
}

}  // namespace console_commands
