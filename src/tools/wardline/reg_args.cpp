/*
 * Parses reg-style argument lists such as "KEY /v NAME /t TYPE /d DATA /f" into RegArgs. The
 * caller passes the set of switch letters its command accepts. Each switch is a slash and one
 * letter, in either case. On failure, ParseRegArgs fills message.
 */
#include "reg_args.h"

#include <cctype>

namespace wardline {

namespace {

std::optional<std::string>* ValueSlot(char letter, RegArgs& args) {
    switch (letter) {
        case 'v':
            return &args.valueName;
        case 't':
            return &args.type;
        case 'd':
            return &args.data;
        default:
            return nullptr;
    }
}

}  // namespace

bool ParseRegArgs(const std::vector<std::string>& words, std::string_view allowed, RegArgs& args,
                  std::string& message) {
    // Starts from an empty RegArgs, so no value from an earlier parse survives.
    args = RegArgs();
    bool haveKey = false;
    bool haveForce = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The first word without a leading slash is the key, and a second one is an error. An
        // empty word also counts as the key.
        if (word.empty() || word.front() != '/') {
            if (haveKey) {
                message = "unexpected argument '" + word + "'";
                return false;
            }
            args.key = word;
            haveKey = true;
            continue;
        }
        // Only two-character switches count, so "/V" becomes 'v' while "/val" is rejected as
        // unknown.
        const char letter =
            word.size() == 2 ? static_cast<char>(std::tolower(static_cast<unsigned char>(word[1])))
                             : '\0';
        if (letter == '\0' || allowed.find(letter) == std::string_view::npos) {
            message = "unknown switch '" + word + "'";
            return false;
        }
        if (letter == 'f') {
            if (haveForce) {
                message = "/f is given twice";
                return false;
            }
            args.force = haveForce = true;
            continue;
        }
        std::optional<std::string>* slot = ValueSlot(letter, args);
        if (slot->has_value()) {
            message = word + " is given twice";
            return false;
        }
        // The next word is the value even when it starts with '/': data may be a path.
        if (i + 1 == words.size()) {
            message = word + " needs a value";
            return false;
        }
        *slot = words[++i];
    }
    // Switches may come before the key, but one key must appear somewhere.
    if (!haveKey) {
        message = "KEY is missing";
        return false;
    }
    return true;
}

}  // namespace wardline
