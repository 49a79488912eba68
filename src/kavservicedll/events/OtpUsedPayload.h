// The payload of a 703 "otp used" event: the accepted offline password and the device the
// console named with it. Zero-filled before it is written; every text UTF-8, NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kOtpTextBytes = 128;

#pragma pack(push, 1)
struct OtpUsedPayload {
    char password[kOtpTextBytes];
    std::uint32_t deviceType;
    std::uint32_t vendorId;
    std::uint32_t productId;
    char serialNumber[kOtpTextBytes];
    char vendorName[kOtpTextBytes];
    char productName[kOtpTextBytes];
};
#pragma pack(pop)
static_assert(sizeof(OtpUsedPayload) == 524);
static_assert(offsetof(OtpUsedPayload, deviceType) == 128);
static_assert(offsetof(OtpUsedPayload, serialNumber) == 140);
static_assert(offsetof(OtpUsedPayload, productName) == 396);
