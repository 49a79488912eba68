/*
 * Reads the numeric result out of a short reply: ReplyResult checks the reply's total size, finds
 * the first colon in the last piece and hands the text after it to ParseHexNumber, which follows
 * strtoul's base-16 rules on UTF-16 text.
 */
#include "ReplyResult.h"

namespace qorpipes {

namespace {

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Space plus the range tab through carriage return (tab, line feed, vertical tab, form feed,
// carriage return).
bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

}  // namespace

std::uint32_t ParseHexNumber(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    // Only one sign is taken, and only '-' sets negative.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    // "0x" counts as a prefix only when a digit follows it; "0xg" reads as the number 0.
    if (i + 2 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
        HexDigit(text[i + 2]) >= 0)
        i += 2;
    // Held in 64 bits so a value past 32 bits is seen before it is lost.
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) overflow = true;
        // Capping at 2^32 keeps value * 16 far from wrapping 64 bits however long the digit run
        // is.
        if (overflow) value = 0x100000000ull;  // keeps reading digits without wrapping
    }
    // An overflow gives 0xFFFFFFFF even after a minus sign.
    if (overflow) return 0xFFFFFFFFu;
    const auto result = static_cast<std::uint32_t>(value);
    // Negation is modulo 2^32: "-1" gives 0xFFFFFFFF, "-0x10" gives 0xFFFFFFF0.
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

std::uint32_t ReplyResult(std::u16string_view lastPiece, std::uint64_t totalBytes) {
    // A reply of exactly 2048 bytes already gives 0.
    if (totalBytes == 0 || totalBytes >= kReplyResultLimitBytes) return 0;
    const size_t colon = lastPiece.find(u':');
    if (colon == std::u16string_view::npos) return 0;
    // Only the text after the first colon is read: "A:B:1" parses "B:1", which stops at the second
    // colon and gives 0xB.
    return ParseHexNumber(lastPiece.substr(colon + 1));
}

}  // namespace qorpipes
