// The payload of 703 "otp used": an accepted offline unlock code and the device it was given
// for, as the console named it. Texts are UTF-8, NUL-terminated within their field.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct OtpUsedPayload {
    char password[128];
    std::uint32_t deviceType;
    std::uint32_t vid;
    std::uint32_t pid;
    char serialNo[128];
    char vendorName[128];
    char productName[128];
};
#pragma pack(pop)
static_assert(sizeof(OtpUsedPayload) == 524);
