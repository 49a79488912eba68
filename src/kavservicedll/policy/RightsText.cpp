/*
 * Builds three texts from RightEntry rows: one capped comma-separated text per row, the numbered
 * dump whose MD5 is the rights hash, and the TAB-separated console listing converted to UTF-16.
 * DumpRights uses RowText for each row but skips class entries. ConsoleText writes every entry
 * with its own shorter format and no length cap.
 */
#include "kavservicedll/policy/RightsText.h"

#include <cstdarg>
#include <cstdio>

#include "kavservicedll/events/FileHashing.h"
#include "platform/text.h"

namespace rights_text {
namespace {

constexpr size_t kDigestLength = 32;
// What a long row keeps of itself before '~' and the digest.
constexpr size_t kLongRowHead = kRowTextLimit - 1 - kDigestLength;
static_assert(kLongRowHead == 221);

// Measures first, then writes through a copy of the argument list, because the first vsnprintf
// uses up `args`. The extra byte holds vsnprintf's terminating NUL and is trimmed afterwards. An
// empty result or an encoding error gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace

std::string RowText(const RightEntry& e) {
    const char* format =
        (e.dwVid != 0 && e.dwPid != 0) ? "%d,%04x,%04x,%s,%d,%d,%s,%d" : "%d,%x,%x,%s,%d,%d,%s,%d";
    // The texts come from the database, which holds no NUL inside a text.
    std::string row = Format(format, e.dwDeviceType, e.dwVid, e.dwPid, e.szSerialNo.c_str(),
                             e.dwRight, e.use_whitelist ? 1 : 0, e.file_types.c_str(), e.ft_rule);
    if (row.size() <= kRowTextLimit) return row;

    const std::string digest = md5_of_buffer(row.data(), row.size());
    // Example: a 300-byte row keeps 221 bytes, then '~' and 32 digits, which makes 254 bytes,
    // exactly kRowTextLimit. Stepping back over UTF-8 continuation bytes can only make it shorter.
    size_t head = kLongRowHead;
    // Back to the first byte of a UTF-8 character.
    while (head > 0 && (static_cast<unsigned char>(row[head]) & 0xC0) == 0x80) --head;
    row.resize(head);
    row += '~';
    row += digest;
    return row;
}

Dump DumpRights(const std::vector<RightEntry>& entries) {
    Dump dump;
    for (const RightEntry& entry : entries) {
        if (entry.IsClassEntry()) continue;
        // The numbers count only the rows that are written, so class entries leave no gaps. For
        // example, [a, class, b] gives "0<eov>a<eop>1<eov>b".
        const size_t number = dump.rows.size();
        if (number > 0) dump.text += "<eop>";
        dump.rows.push_back(RowText(entry));
        dump.text += std::to_string(number);
        dump.text += "<eov>";
        dump.text += dump.rows.back();
    }
    dump.hash = md5_of_buffer(dump.text.data(), dump.text.size());
    return dump;
}

std::u16string ConsoleText(const std::vector<RightEntry>& entries) {
    std::string text;
    for (const RightEntry& e : entries) {
        text += Format("%d\t%x\t%x\t", e.dwDeviceType, e.dwVid, e.dwPid);
        text += e.szSerialNo;
        text += Format("\t%d\t%d\t", e.dwRight, e.use_whitelist ? 1 : 0);
        text += e.file_types;
        text += Format("\t%d\n", e.ft_rule);
    }
    return plat::text::ToUtf16(text);
}

}  // namespace rights_text
