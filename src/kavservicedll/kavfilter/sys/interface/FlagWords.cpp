/*
 * Translates between the driver's action byte or operation flags and the '+'-joined words of
 * FlagWords.h, using three word tables shared by the parser and both printers. Parsing splits the
 * text at each '+', matches every term against the tables or reads it as a number, and ORs the
 * bits together. Printing walks a table in order, strips each bit it names, and prints whatever is
 * left as one hexadecimal term, so the output parses back to the same value.
 */
#include "kavservicedll/kavfilter/sys/interface/FlagWords.h"

#include <charconv>
#include <cstdio>

namespace kavflt {

namespace {

// One table entry: the text a term must equal exactly, and the bits that term stands for.
struct Word {
    const char* word;
    unsigned bits;
};

// Access modes are values of the two low bits, not bits of their own: one per action.
constexpr Word kAccessModes[] = {
    {"allow", kAccessAllow},
    {"read-only", kAccessReadOnly},
    {"deny", kAccessDeny},
};

constexpr Word kActionFlags[] = {
    {"trace", kActionTrace},
    {"white-list", kActionWhiteList},
};

// OperationWords prints the flags in this order.
constexpr Word kOperations[] = {
    {"read", kOpRead},
    {"written", kOpWritten},
    {"renamed", kOpRenamed},
    {"deleted", kOpDeleted},
    {"white-list-pending", kOpWhiteListPending},
};

// The number is printed as at least two hex digits with a 0x prefix: 2 prints as 0x02 and 0x30 as
// 0x30.
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Decimal, or hexadecimal after 0x; nothing else (no sign, no blanks).
std::optional<unsigned> ParseNumber(std::string_view text) {
    int base = 10;
    // A prefix needs at least one digit after it, so a bare "0x" stays decimal and fails at the
    // 'x'; "0x0C" gives 12.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec == std::errc::result_out_of_range) return 0x100u;  // out of range, like any above 255
    // A trailing character, such as the 'z' of "12z", makes the whole term unknown.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const Word* Find(const auto& words, std::string_view term) {
    for (const Word& word : words)
        if (term == word.word) return &word;
    return nullptr;
}

}  // namespace

std::string ActionSyntax() {
    return "allow, read-only or deny, with +trace and +white-list as needed (read-only+trace), "
           "or a number 0..255";
}

std::optional<KavAction> ParseAction(std::string_view text, std::string& error) {
    unsigned action = 0;
    const Word* accessMode = nullptr;
    unsigned flagsSeen = 0;
    // Each pass takes the text up to the next '+' or the end: "read-only+trace" gives read-only
    // (0x01) and then trace (0x04), so 0x05. A leading, trailing or doubled '+' leaves an empty
    // term and fails.
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        const std::string_view term = text.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (term.empty()) {
            error = "'" + std::string(text) + "' has an empty term: an action is " + ActionSyntax();
            return std::nullopt;
        }
        if (const Word* mode = Find(kAccessModes, term)) {
            // A second mode is refused because modes are two-bit values: read-only plus deny would
            // OR to 0x03 and silently become deny.
            if (accessMode) {
                error = "'" + std::string(text) + "' gives two access modes, " + accessMode->word +
                        " and " + mode->word + ": give one";
                return std::nullopt;
            }
            accessMode = mode;
            action |= mode->bits;
        } else if (const Word* flag = Find(kActionFlags, term)) {
            if (flagsSeen & flag->bits) {
                error = "'" + std::string(text) + "' gives " + flag->word + " twice";
                return std::nullopt;
            }
            flagsSeen |= flag->bits;
            action |= flag->bits;
        } else if (const auto number = ParseNumber(term)) {
            // Numbers are ORed in without being checked against the words, so "1+trace" is 0x05.
            if (*number > 0xFF) {
                error = std::string(term) + " is out of range: an action is 0..255";
                return std::nullopt;
            }
            action |= *number;
        } else {
            error =
                "unknown action word '" + std::string(term) + "': an action is " + ActionSyntax();
            return std::nullopt;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return static_cast<KavAction>(action);
}

std::string ActionWords(KavAction action) {
    std::string words;
    // The mode is matched as a value, not as bits; mode 2 has no word and prints as 0x02.
    const unsigned mode = action & kAccessModeMask;
    unsigned rest = action & ~static_cast<unsigned>(kAccessModeMask);
    for (const Word& word : kAccessModes)
        if (word.bits == mode) words = word.word;
    if (words.empty()) words = Hex(mode);
    for (const Word& flag : kActionFlags) {
        if (rest & flag.bits) {
            words += std::string("+") + flag.word;
            rest &= ~flag.bits;
        }
    }
    // 0x35 gives read-only, then trace strips 0x04 from the remaining 0x34, leaving
    // "read-only+trace+0x30".
    if (rest) words += "+" + Hex(rest);
    return words;
}

std::string OperationWords(std::uint16_t operations) {
    std::string words;
    unsigned rest = operations;
    for (const Word& operation : kOperations) {
        if (rest & operation.bits) {
            words += (words.empty() ? "" : "+") + std::string(operation.word);
            rest &= ~operation.bits;
        }
    }
    // Zero prints as 0x00 rather than an empty string, and 0x41 gives "read+0x40".
    if (rest || words.empty()) words += (words.empty() ? "" : "+") + Hex(rest);
    return words;
}

}  // namespace kavflt
