// The driver's remembered state as it is kept in its file: what is written is read back whole,
// and a file that is not a whole state is never taken for one.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavservicedll/kavfilter/sys/daemon/RememberedStateFile.h"
#include "support/temp_machine.h"

namespace kavflt {
namespace {

// Two entries, so order and count are compared; the second has an empty device id and a zero
// action, so those values must survive the round trip as well.
RememberedState Sample() {
    return {
        true, kAccessDeny, {{u"E:\\", u"USB\\VID_1&PID_2\\7", kAccessReadOnly}, {u"F:\\", u"", 0}}};
}

// Compares field by field and entry by entry in order, so a load that reorders, drops or adds a
// setting counts as different.
bool Same(const RememberedState& a, const RememberedState& b) {
    if (a.connected != b.connected || a.defaultAction != b.defaultAction ||
        a.settings.size() != b.settings.size())
        return false;
    for (std::size_t i = 0; i < a.settings.size(); ++i)
        if (a.settings[i].volumeName != b.settings[i].volumeName ||
            a.settings[i].deviceId != b.settings[i].deviceId ||
            a.settings[i].action != b.settings[i].action)
            return false;
    return true;
}

TEST(RememberedStateFile, SavedStateIsLoadedWhole) {
    TempMachine machine;
    const RememberedStateFile file = RememberedStateFile::OfModel();
    // With no file on disk, Load gives the default-constructed state.
    EXPECT_TRUE(Same(file.Load(), RememberedState{})) << "no file: a clean start";
    ASSERT_TRUE(file.Save(Sample()));
    EXPECT_TRUE(Same(file.Load(), Sample()));
    const auto path = machine.root() / "kavflt" / "state";
    // The saved file must be readable and writable by its owner only (0600).
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
}

TEST(RememberedStateFile, DamagedStateIsRefused) {
    // Each case below is a changed copy of this encoding, which decodes on its own, so any refusal
    // comes from the change alone.
    const std::vector<std::uint8_t> whole = EncodeRememberedState(Sample());
    ASSERT_TRUE(DecodeRememberedState(whole));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"truncated in an entry", {whole.begin(), whole.end() - 3}},
        {"one byte more", whole},
        {"another magic", whole},
        {"connected neither 0 nor 1", whole},
        {"more entries than the list holds", whole},
        {"a name longer than a volume name", whole},
    };
    // Each change hits the field its case name gives: one extra zero byte at the end, a different
    // first byte for the magic, byte 4 set to 2 for connected, and bytes 6 and 7 set to 0xFFFF
    // entries where only two follow.
    cases[2].bytes.push_back(0);
    cases[3].bytes[0] = 'X';
    cases[4].bytes[4] = 2;
    cases[5].bytes[6] = 0xFF;
    cases[5].bytes[7] = 0xFF;
    cases[6].bytes[9] = 0x01;  // the first name's length: 257 characters
    cases[6].bytes[10] = 0x01;
    for (const Case& c : cases) EXPECT_FALSE(DecodeRememberedState(c.bytes)) << c.what;
}

// A missing file gives the default state, but a file that does not decode loads as connected, with
// deny as the default action and no per-volume settings.
TEST(RememberedStateFile, DamagedFileClosesTheVolumes) {
    TempMachine machine;
    std::ofstream(machine.root() / "kavflt" / "state") << "garbage";
    const RememberedState loaded = RememberedStateFile::OfModel().Load();
    EXPECT_TRUE(loaded.connected);
    EXPECT_EQ(loaded.defaultAction, kAccessDeny);
    EXPECT_TRUE(loaded.settings.empty());
}

}  // namespace
}  // namespace kavflt
