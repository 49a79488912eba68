// The rules of offline unlock codes: the typed form and its hexadecimal form, the check, the
// binding, and when a code is usable.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "qor/otp/DeviceKey.h"
#include "qor/otp/OfflineCode.h"

namespace {

namespace oc = offline_code;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kStartDay = 20000;  // 2024-10-04
constexpr std::int64_t kStart = kStartDay * kDay;

TEST(OfflineCodeTest, TypedCodesTurnIntoHexadecimalWithTheirLeadingZeros) {
    struct Case {
        const char* typed;
        const char* hex;  // nullptr: refused
    } const cases[] = {
        {"ZZ", "50F"},                          // 36² − 1 = 1295
        {"zz", "50F"},                          // either case
        {"10", "24"},       {"00ZZ", "0050F"},  // the leading zeros stay in front
        {"0", "0"},         {"ZZZZZZZZZZZZZ", "93F4C09FFA3FFFFFF"},  // 36^13 − 1, past 64 bits
        {"12-34", nullptr},                                          // not a base-36 digit
        {"AB CD", nullptr}, {"", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> hex = oc::ToHexForm(c.typed);
        if (c.hex == nullptr) {
            EXPECT_FALSE(hex) << c.typed;
        } else {
            EXPECT_EQ(hex.value_or("<refused>"), c.hex) << c.typed;
            EXPECT_EQ(oc::ToHexForm(oc::ToTypedForm(c.hex).value_or("")), c.hex) << c.typed;
        }
    }
}

TEST(OfflineCodeTest, TheCheckIsOneModulo251OverAtLeastEightDigits) {
    const std::string made = oc::MakeHexCode("1A2B", 6, kStartDay, false);
    EXPECT_TRUE(oc::PassesCheck(made)) << made;
    std::string wrongCheck = made;
    wrongCheck.back() = wrongCheck.back() == '0' ? '1' : '0';
    EXPECT_FALSE(oc::PassesCheck(wrongCheck));
    EXPECT_FALSE(oc::PassesCheck(made.substr(0, 7)));  // too short, even if it were 1 mod 251
    EXPECT_FALSE(oc::PassesCheck("FB"));               // 251: too short
    EXPECT_TRUE(oc::PassesCheck("000000FC"));          // 252 = 251 + 1, eight digits
    EXPECT_FALSE(oc::PassesCheck("000000FB"));
    EXPECT_FALSE(oc::PassesCheck("000000FG"));  // not hexadecimal
    EXPECT_TRUE(oc::PassesCheck("000000fc"));
}

TEST(OfflineCodeTest, MadeCodesTypeAsDeviceOrGlobalCodesAndReadBack) {
    struct Case {
        const char* binding;
        bool global;
        int duration;
    } const cases[] = {
        {"1A2B", false, 1}, {"FFFF", false, 10}, {"00A1", false, 6},
        {"1A2B", true, 2},  {"0000", true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.binding) + (c.global ? " global" : " device"));
        const std::string hex = oc::MakeHexCode(c.binding, c.duration, kStartDay, c.global);
        const std::string typed = oc::ToTypedForm(hex).value();
        EXPECT_EQ(oc::LooksGlobal(typed), c.global) << typed;
        EXPECT_EQ(oc::ToHexForm(typed), hex);
        EXPECT_TRUE(oc::PassesCheck(hex));
        EXPECT_EQ(oc::BindingDigits(hex, c.global), c.binding);
        EXPECT_EQ(oc::DurationSeconds(hex, c.global), oc::DurationMinutes(c.duration) * 60);
        EXPECT_EQ(oc::StartOfValidity(hex, c.global), kStart);
        EXPECT_FALSE(oc::IsComputerAccessCode(hex, c.global));
    }
    // A binding that starts with zeros types with leading zeros, which mark a device code.
    EXPECT_EQ(oc::ToTypedForm(oc::MakeHexCode("00A1", 6, kStartDay, false))->substr(0, 2), "00");
}

TEST(OfflineCodeTest, BindingIsTheCrcOfTheUpperCaseKeyAndTheCertificateName) {
    // CRC-16/MODBUS of "123456789" is 0x4B37.
    EXPECT_EQ(oc::Binding("123456789", ""), "4B37");
    EXPECT_EQ(oc::Binding("12345", "6789"), "4B37");
    EXPECT_EQ(oc::Binding("abcd", "Admin"), oc::Binding("ABCD", "Admin"));
    EXPECT_NE(oc::Binding("ABCD", "Admin"), oc::Binding("ABCD", "admin"));
    // A device code binds the device key, the CRC of its identity, with the name.
    const std::string key = OfflineDeviceKey(1, 0x0951, 0x1666, "ABC123");
    char crc[5];
    std::snprintf(crc, sizeof crc, "%04X", Crc16Modbus(key + "Admin"));
    EXPECT_EQ(oc::Binding(key, "Admin"), crc);
}

TEST(OfflineCodeTest, DurationsFollowTheirIndex) {
    const std::uint32_t minutes[] = {0, 30, 60, 120, 240, 480, 1440, 2880, 7200, 20160, 43200, 0};
    for (int index = 0; index <= 11; ++index)
        EXPECT_EQ(oc::DurationMinutes(index), minutes[index]) << index;
    EXPECT_EQ(oc::DurationIndexOf(1440), 6);
    EXPECT_FALSE(oc::DurationIndexOf(90));
}

// A code works from its acceptance for its duration, never before its start day, and never
// after its start day plus its duration.
TEST(OfflineCodeTest, ExpiryCountsFromAcceptanceWithinTheStartDay) {
    const std::string hex = oc::MakeHexCode("1A2B", 1, kStartDay, false);  // 30 minutes
    constexpr std::int64_t kHalfHour = 1800;
    struct Case {
        const char* what;
        std::optional<std::int64_t> accepted;
        std::int64_t now;
        bool expired;
    } const cases[] = {
        {"just accepted", kStart + 100, kStart + 100, false},
        {"last second", kStart + 100, kStart + 100 + kHalfHour, false},
        {"one second past", kStart + 100, kStart + 101 + kHalfHour, true},
        {"accepted the day before", kStart - 1, kStart - 1, true},
        {"not accepted, end of the day plus duration", std::nullopt, kStart + kDay + kHalfHour - 1,
         false},
        {"not accepted, past it", std::nullopt, kStart + kDay + kHalfHour, true},
        {"accepted late in the day, running past midnight", kStart + kDay - 60, kStart + kDay + 600,
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oc::IsExpired(hex, c.accepted, false, c.now), c.expired) << c.what;
    EXPECT_TRUE(oc::IsExpired("1234567", std::nullopt, false, 0));  // too short
    // Duration index 0: usable only within the second of acceptance.
    const std::string none = oc::MakeHexCode("1A2B", 0, kStartDay, false);
    EXPECT_FALSE(oc::IsExpired(none, kStart + 5, false, kStart + 5));
    EXPECT_TRUE(oc::IsExpired(none, kStart + 5, false, kStart + 6));
}

// The time a code was accepted comes from a database row and the clock can be anything: sums
// of times near the ends of the 64-bit range must not wrap into a wrong answer.
TEST(OfflineCodeTest, ExpiryHoldsAtTheEndsOfTheClock) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::string month = oc::MakeHexCode("1A2B", 10, kStartDay, false);  // 30 days
    // Start day digits far beyond any clock: the code's start never comes.
    const std::string never = "1A2BA" + std::string(13, 'F') + "00";
    struct Case {
        const char* what;
        const std::string& hex;
        std::optional<std::int64_t> accepted;
        std::int64_t now;
        bool expired;
    } const cases[] = {
        {"accepted at the end of the clock, now within the start day", month, kMax - 60,
         kStart + 100, false},
        {"accepted at the end of the clock, now past the start day", month, kMax - 60,
         kStart + kDay + 30 * kDay, true},
        {"accepted and now at the end of the clock", month, kMax, kMax, true},
        {"not accepted, now at the end of the clock", month, std::nullopt, kMax, true},
        {"accepted at the start of the clock", month, kMin, kStart, true},
        {"not accepted, now at the start of the clock", month, std::nullopt, kMin, false},
        {"a start that never comes, accepted at the end of the clock", never, kMax, kMax, true},
        {"a start that never comes, not accepted", never, std::nullopt, kMax, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oc::IsExpired(c.hex, c.accepted, false, c.now), c.expired) << c.what;
}

TEST(OfflineCodeTest, GlobalCodesWithADecimalDigitAtTwoOpenComputersOnly) {
    std::string hex = oc::MakeHexCode("1A2B", 6, kStartDay, true);
    EXPECT_FALSE(oc::IsComputerAccessCode(hex, true));
    hex[2] = '7';
    EXPECT_TRUE(oc::IsComputerAccessCode(hex, true));
    EXPECT_FALSE(oc::IsComputerAccessCode(hex, false));
}

}  // namespace
