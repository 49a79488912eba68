// The guard's read-only view of the product's settings under HKLM\SOFTWARE\Kestrova\QOR.
#pragma once

#include <string_view>

#include "platform/win_types.h"

class OptionsStore {
public:
    // A name may carry a subkey before its last backslash ("Notifications\Enabled"). A
    // REG_DWORD gives its value; a REG_SZ counts only as a non-zero decimal number; anything
    // else reads as 0 and not found.
    static bool GetDword(std::u16string_view name, plat::DWORD& value);
};
