// Actions and trace operations as words: what a person may type for an action, what is refused
// and why, and the words printed back for any value.
#include "kavservicedll/kavfilter/sys/interface/FlagWords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kavflt {
namespace {

using ::testing::HasSubstr;

// From these cases, allow, read-only and deny are access modes 0, 1 and 3, while trace (0x04) and
// white-list (0x08) are flags added with '+'. Any term may be a decimal or 0x number, and the
// parts are combined whatever their order.
TEST(ActionWords, ParseTakesWordsFlagsAndNumbers) {
    const struct {
        const char* text;
        unsigned action;
    } cases[] = {
        {"allow", 0x00},
        {"read-only", 0x01},
        {"deny", 0x03},
        {"read-only+trace", 0x05},
        {"deny+white-list", 0x0B},
        {"trace+read-only", 0x05},  // order does not matter
        {"allow+trace+white-list", 0x0C},
        {"trace", 0x04},  // a flag alone keeps the access at allow (0)
        {"0", 0x00},
        {"7", 0x07},
        {"255", 0xFF},
        {"0x0b", 0x0B},
        {"0XFF", 0xFF},
        {"0x02+trace", 0x06},  // access mode 2 has no word
        {"allow+0xF0", 0xF0},  // bits without a word
        {"deny+0x10+white-list", 0x1B},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto action = ParseAction(c.text, error);
        // On failure the parse error is printed next to the input, so the cause is visible.
        ASSERT_TRUE(action.has_value()) << c.text << ": " << error;
        EXPECT_EQ(*action, c.action) << c.text;
    }
}

// Words are case-sensitive and spaces are not trimmed. An empty term, a second access mode, a
// repeated flag or any number above 255 is refused, even when it is only one term of several.
TEST(ActionWords, ParseRefusesWhatItCannotReadAndSaysWhy) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"readonly", "unknown action word 'readonly'"},
        {"Deny", "unknown action word 'Deny'"},
        {"deny+tracing", "unknown action word 'tracing'"},
        {"-1", "unknown action word '-1'"},
        {"0x1G", "unknown action word '0x1G'"},
        {"0x", "unknown action word '0x'"},
        {" deny", "unknown action word ' deny'"},
        {"", "has an empty term"},
        {"deny+", "has an empty term"},
        {"+trace", "has an empty term"},
        {"read-only++trace", "has an empty term"},
        {"allow+deny", "two access modes, allow and deny"},
        {"read-only+read-only", "two access modes"},
        {"trace+trace", "gives trace twice"},
        {"256", "256 is out of range: an action is 0..255"},
        {"0x100", "0x100 is out of range"},
        {"deny+0x1FF", "0x1FF is out of range"},
        {"99999999999999999999", "out of range"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseAction(c.text, error).has_value()) << c.text;
        EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
    }
    // An unknown word is answered with the words there are.
    std::string error;
    // An unknown word gets an error that lists the accepted words and the 0..255 range.
    ParseAction("block", error);
    for (const char* word : {"allow", "read-only", "deny", "+trace", "+white-list", "0..255"})
        EXPECT_THAT(error, HasSubstr(word));
}

TEST(ActionWords, EveryActionPrintsAsWordsThatReadBackToIt) {
    const struct {
        unsigned action;
        const char* words;
    } cases[] = {
        {0x00, "allow"},
        {0x01, "read-only"},
        {0x03, "deny"},
        {0x05, "read-only+trace"},
        {0x0B, "deny+white-list"},
        {0x0F, "deny+trace+white-list"},
        {0x02, "0x02"},
        {0x06, "0x02+trace"},
        {0xF0, "allow+0xF0"},
        {0x1D, "read-only+trace+white-list+0x10"},
    };
    for (const auto& c : cases) EXPECT_EQ(ActionWords(static_cast<KavAction>(c.action)), c.words);
    // Every value from 0 to 255 must print as words that parse back to the same value. Bits with
    // no word are printed as a number, as in 0x1D, which becomes read-only+trace+white-list+0x10.
    for (unsigned value = 0; value <= 0xFF; ++value) {
        std::string error;
        const std::string words = ActionWords(static_cast<KavAction>(value));
        EXPECT_EQ(ParseAction(words, error), std::optional<KavAction>(value)) << words << error;
    }
}

// With no named bit set, the number is printed alone: 0x0000 gives "0x00" and 0x8000 gives
// "0x8000". Named flags come first, and the bits left over follow, so 0x0021 gives "read+0x20".
TEST(OperationWords, NamesTheRecordFlagsAndKeepsUnknownBitsAsANumber) {
    const struct {
        std::uint16_t operations;
        const char* words;
    } cases[] = {
        {kOpRead, "read"},
        {kOpWritten, "written"},
        {kOpRead | kOpWritten, "read+written"},
        {kOpRenamed, "renamed"},
        {kOpDeleted, "deleted"},
        {kOpWritten | kOpWhiteListPending, "written+white-list-pending"},
        {0x0000, "0x00"},
        {0x0021, "read+0x20"},
        {0x8000, "0x8000"},
    };
    for (const auto& c : cases) EXPECT_EQ(OperationWords(c.operations), c.words);
}

}  // namespace
}  // namespace kavflt
