// How a request selects its command: both texts end at their terminator or at their second
// colon, whichever comes first, and are compared unit by unit. So "GET:LOG:*" is selected by
// GET:LOG, GET:LOG: and GET:LOG:COUNT:, and "GET:SETTING" by GET:SETTING:mode.tray.
#pragma once

#include <string_view>

// The part of `text` that takes part in the comparison.
std::u16string_view CommandKeyPart(std::u16string_view text);

// Orders keys for the command table; requests are looked up with the same order.
struct CommandKeyLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return CommandKeyPart(a) < CommandKeyPart(b);
    }
};
