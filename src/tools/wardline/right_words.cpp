/*
 * Translates between the rights list's numeric codes and the words typed and shown for them,
 * checking the fixed kWords table first in both directions.
 */
#include "right_words.h"

#include <cctype>

namespace wardline {

namespace {

struct Named {
    const char* word;
    std::uint32_t code;
};

constexpr Named kWords[] = {
    {"deny", 0},
    {"allow", 1},
    {"read-only", 10},
    {"wifi-only", 500},
};

}  // namespace

std::optional<std::uint32_t> RightCode(const std::string& word) {
    for (const Named& named : kWords)
        if (word == named.word) return named.code;
    // Table words match exactly, with case. Otherwise only 1 to 9 decimal digits are accepted, so
    // the largest, 999999999, fits in 32 bits and stoul cannot throw.
    if (word.empty() || word.size() > 9) return std::nullopt;
    for (const char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(word));
}

std::string RightWord(const std::string& code) {
    // Compares the code as text, so it must equal the table's decimal form exactly; "010" is
    // returned unchanged.
    for (const Named& named : kWords)
        if (code == std::to_string(named.code)) return named.word;
    // These four codes keep their first digit as the trust level, so "301" gives "allow (trust
    // 3)".
    if (code == "101" || code == "201" || code == "301" || code == "401")
        return "allow (trust " + code.substr(0, 1) + ")";
    return code;
}

}  // namespace wardline
