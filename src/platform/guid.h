// GUID values as the Windows interfaces carry them, and their registry text form
// "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace plat {

struct GUID {
    DWORD Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);

// Parses the braced text form (hexadecimal digits in either case); false for anything else.
bool GuidFromString(std::u16string_view text, GUID& guid);
// The braced text form with upper-case digits, as the registry shows class GUIDs.
std::u16string GuidToString(const GUID& guid);

}  // namespace plat
