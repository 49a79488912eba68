/*
 * Tests the registry model on its own TempMachine: keys are created, opened and deleted under a
 * hive, and values are stored and read back as raw bytes with their type. It also covers parsing a
 * text path into a hive and subkey, which needs no machine and so uses a plain TEST.
 */
#include "platform/registry.h"

#include "platform/text.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"

using namespace plat;
using namespace plat::reg;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    TempMachine machine_;
};

// A second Create with other casing and a trailing backslash finds the same key (isNew false).
// path() keeps the first spelling, prefixed by the hive's full name.
TEST_F(RegistryTest, KeysCompareWithoutCaseAndKeepTheirFirstSpelling) {
    Key created;
    bool isNew = false;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, u"SOFTWARE\\Kestrova\\QOR", created, &isNew),
              ERROR_SUCCESS);
    EXPECT_TRUE(isNew);
    Key again;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, u"software\\KESTROVA\\qor\\", again, &isNew),
              ERROR_SUCCESS);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(again.path(), u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrova\\QOR");

    Key opened;
    EXPECT_EQ(Key::Open(Hive::LocalMachine, u"Software\\Kestrova", opened), ERROR_SUCCESS);
    // The failed Open resets the out key, even though it held a valid key from the line before.
    EXPECT_EQ(Key::Open(Hive::LocalMachine, u"Software\\Nobody", opened), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(opened.valid());
}

TEST_F(RegistryTest, ValuesKeepTypeAndBytesExactly) {
    Key key;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, u"SOFTWARE\\T", key), ERROR_SUCCESS);
    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<std::uint8_t> bytes;
    };
    // The cases cover data that string handling could alter: REG_SZ without a terminator, zero
    // bytes inside binary data, REG_MULTI_SZ's double terminator, and zero-length data. All must
    // come back byte for byte.
    const Case cases[] = {
        {u"sz-no-terminator", REG_SZ, {'a', 0, 'b', 0}},
        {u"expand", REG_EXPAND_SZ, {'%', 0, 'x', 0, '%', 0, 0, 0}},
        {u"dword", REG_DWORD, {1, 2, 3, 4}},
        {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"binary-with-nul", REG_BINARY, {0, 0, 0xFF, 0}},
        {u"multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {u"empty", REG_BINARY, {}},
    };
    for (const auto& c : cases)
        ASSERT_EQ(key.SetValue(c.name, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS);
    for (const auto& c : cases) {
        Value value;
        // Querying by the case-folded name checks that value names, like key names, match without
        // regard to case.
        ASSERT_EQ(key.QueryValue(text::FoldCase(c.name), value), ERROR_SUCCESS);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.bytes);
    }
}

TEST_F(RegistryTest, SmallBufferReportsMoreDataAndTheSizeNeeded) {
    Key key;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, u"SOFTWARE\\T", key), ERROR_SUCCESS);
    const auto data = DataFromString(u"0123456789");  // 22 bytes with the terminator
    ASSERT_EQ(key.SetValue(u"v", REG_SZ, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);

    // An 8-byte buffer cannot hold the 22 bytes. The call fails with ERROR_MORE_DATA, yet still
    // reports the type and the size needed.
    std::uint8_t small[8] = {};
    DWORD size = sizeof small, type = 0;
    EXPECT_EQ(key.QueryValue(u"v", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 22u);
    EXPECT_EQ(type, REG_SZ);

    // With no buffer the call is a pure size query and succeeds, reporting 22.
    size = 0;
    EXPECT_EQ(key.QueryValue(u"v", nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 22u);

    std::uint8_t big[64] = {};
    size = sizeof big;
    // With room to spare, size becomes the bytes actually written, 22, not the 64 offered.
    EXPECT_EQ(key.QueryValue(u"v", nullptr, big, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 22u);
    EXPECT_EQ(key.QueryValue(u"missing", nullptr, big, &size), ERROR_FILE_NOT_FOUND);
}

// B2 shares the prefix "B", so a delete matching by string prefix would take it too. Only B and
// its descendant C may go.
TEST_F(RegistryTest, DeleteTreeRemovesDescendantsButNotSiblingsWithACommonPrefix) {
    Key a, ab, abc, sibling;
    // Creating A\B also creates A, which is opened further down.
    ASSERT_EQ(Key::Create(Hive::LocalMachine, u"SOFTWARE\\A\\B", ab), ERROR_SUCCESS);
    ASSERT_EQ(Key::Create(Hive::LocalMachine, u"SOFTWARE\\A\\B\\C", abc), ERROR_SUCCESS);
    ASSERT_EQ(Key::Create(Hive::LocalMachine, u"SOFTWARE\\A\\B2", sibling), ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(abc.SetValue(u"x", REG_DWORD, &one, 4), ERROR_SUCCESS);
    ASSERT_EQ(Key::Open(Hive::LocalMachine, u"SOFTWARE\\A", a), ERROR_SUCCESS);

    ASSERT_EQ(a.DeleteTree(u"B"), ERROR_SUCCESS);
    std::vector<std::u16string> children;
    ASSERT_EQ(a.SubKeys(children), ERROR_SUCCESS);
    EXPECT_EQ(children, std::vector<std::u16string>{u"B2"});
    // A handle to a deleted key fails as Windows reports it.
    Value value;
    EXPECT_EQ(abc.QueryValue(u"x", value), ERROR_KEY_DELETED);
    EXPECT_EQ(abc.SetValue(u"x", REG_DWORD, &one, 4), ERROR_KEY_DELETED);
    // A second delete of the same subtree finds nothing to remove.
    EXPECT_EQ(a.DeleteTree(u"B"), ERROR_FILE_NOT_FOUND);
}

// Creating .txt under ClassesRoot makes it reachable under LocalMachine at SOFTWARE\Classes\.TXT,
// found without regard to case.
TEST_F(RegistryTest, ClassesRootIsTheMachineClassesKey) {
    Key classes;
    ASSERT_EQ(Key::Create(Hive::ClassesRoot, u".txt", classes), ERROR_SUCCESS);
    Key viaMachine;
    EXPECT_EQ(Key::Open(Hive::LocalMachine, u"SOFTWARE\\Classes\\.TXT", viaMachine), ERROR_SUCCESS);
}

TEST(RegistryPathTest, ParsesHiveAbbreviations) {
    struct Case {
        const char16_t* text;
        bool ok;
        Hive hive;
        const char16_t* subkey;
    };
    // Abbreviated and full hive names are accepted in any case, and a bare hive yields an empty
    // subkey. HKCU and a path with no hive prefix are refused.
    const Case cases[] = {
        {u"HKLM\\SOFTWARE\\Kestrova\\QOR", true, Hive::LocalMachine, u"SOFTWARE\\Kestrova\\QOR"},
        {u"hkey_local_machine\\SYSTEM", true, Hive::LocalMachine, u"SYSTEM"},
        {u"HKCR\\.txt", true, Hive::ClassesRoot, u".txt"},
        {u"HKLM", true, Hive::LocalMachine, u""},
        {u"HKCU\\Software", false, Hive::LocalMachine, u""},
        {u"SOFTWARE\\X", false, Hive::LocalMachine, u""},
    };
    for (const auto& c : cases) {
        // Preset to a hive no case expects, so a parse that reported success without setting the
        // hive would show.
        Hive hive = Hive::Users;
        std::u16string subkey;
        EXPECT_EQ(ParseKeyPath(c.text, hive, subkey), c.ok);
        if (c.ok) {
            EXPECT_EQ(hive, c.hive);
            EXPECT_EQ(subkey, c.subkey);
        }
    }
}

}  // namespace
