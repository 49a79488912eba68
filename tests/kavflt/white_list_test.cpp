// The file white list: which listed name covers a file, and the digest check of a listed
// file's first write.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "core_test_host.h"
#include "kavservicedll/kavfilter/sys/WhiteList.h"

namespace kavflt::testing {
namespace {

struct NameCase {
    std::u16string listed;
    std::u16string file;
    bool matches;
};

TEST(WhiteListNameTest, LastComponentsMustBeEqualWithCase) {
    const NameCase cases[] = {
        {u"a.txt", u"\\dir\\a.txt", true},
        {u"a.txt", u"\\a.txt", true},
        {u"a.txt", u"a.txt", true},
        {u"\\x\\a.txt", u"a.txt", true},
        {u"\\x\\a.txt", u"\\y\\z\\a.txt", true},
        {u"a.txt", u"\\dir\\b.txt", false},
        {u"a.txt", u"\\dir\\A.txt", false},
        {u"a.txt", u"\\dir\\ba.txt", false},
        {u"ba.txt", u"\\dir\\a.txt", false},
        {u"a.txt", u"\\a.txt\\", false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(WhiteListNameMatches(c.listed, c.file), c.matches)
            << std::string(c.listed.begin(), c.listed.end()) << " vs "
            << std::string(c.file.begin(), c.file.end());
    }
}

std::vector<std::uint8_t> Content(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

std::array<std::uint8_t, 16> Md5(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

class WhiteListedWrites : public ConnectedVolume {
protected:
    void SetUp() override {
        ConnectedVolume::SetUp();
        SetAction(kActionTrace | kActionWhiteList);
        // a.txt is larger than the hashed part: only its first 64 KiB count.
        const std::vector<std::uint8_t> listed = Content(kWhiteListHashedBytes + 5000, 1);
        ASSERT_EQ(
            SendControl(driver, IOCTL_FILTER_SET_FILE_WHITE_LIST,
                        EncodeWhiteList({{u"other.bin", {}},
                                         {u"a.txt", Md5(listed.data(), kWhiteListHashedBytes)}})),
            STATUS_SUCCESS);
    }

    NTSTATUS OpenAndWrite(std::uint64_t key, const std::u16string& name,
                          const std::vector<std::uint8_t>& data, std::uint64_t offset = 0) {
        if (!Open(key, name, FILE_WRITE_DATA, User(), FILE_OVERWRITE_IF).track) {
            ADD_FAILURE() << "not tracked";
        }
        return filter->Write(key, User(), data.data(), data.size(), offset);
    }
};

TEST_F(WhiteListedWrites, ListedContentPassesAndLaterWritesAreNotChecked) {
    const std::vector<std::uint8_t> listed = Content(kWhiteListHashedBytes + 5000, 1);
    EXPECT_EQ(OpenAndWrite(0x100, u"\\dir\\a.txt", listed), STATUS_SUCCESS);
    const std::vector<std::uint8_t> other = Content(100, 9);
    EXPECT_EQ(filter->Write(0x100, User(), other.data(), other.size(), listed.size()),
              STATUS_SUCCESS);
    FileBelow file(listed.size() + other.size());
    filter->Cleanup(0x100, file);
    std::vector<TraceRecordView> records = TakeRecords(driver);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].operations, kOpWritten);
}

TEST_F(WhiteListedWrites, UnlistedNameOtherContentOrOtherStartAreDenied) {
    const std::vector<std::uint8_t> listed = Content(kWhiteListHashedBytes + 5000, 1);
    EXPECT_EQ(OpenAndWrite(0x100, u"\\b.txt", listed), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenAndWrite(0x200, u"\\a.txt", Content(kWhiteListHashedBytes + 5000, 2)),
              STATUS_ACCESS_DENIED);
    // A first write that stops short of 64 KiB hashes only what it carries.
    EXPECT_EQ(OpenAndWrite(0x300, u"\\a.txt", Content(4096, 1)), STATUS_ACCESS_DENIED);
    // The start of the file cannot be checked from a write elsewhere.
    EXPECT_EQ(OpenAndWrite(0x400, u"\\a.txt", listed, 4096), STATUS_ACCESS_DENIED);
    // A denied write leaves the check pending: the next one is checked again.
    EXPECT_EQ(filter->Write(0x200, User(), listed.data(), listed.size(), 0), STATUS_SUCCESS);
    // A trusted process's files are not checked.
    ASSERT_EQ(Open(0x500, u"\\b.txt", FILE_WRITE_DATA, TrustedUser()).status, STATUS_SUCCESS);
    EXPECT_EQ(filter->Write(0x500, TrustedUser(), listed.data(), 10, 0), STATUS_SUCCESS);
}

TEST_F(WhiteListedWrites, VolumesWithoutTheWhiteListBitAreNotChecked) {
    SetAction(kActionTrace);
    EXPECT_EQ(OpenAndWrite(0x100, u"\\b.txt", Content(10, 3)), STATUS_SUCCESS);
}

// A colon is an ordinary character of a file name on this host, so a name with one is checked
// like any other: neither a stream-like name of a listed file nor a listed name with a colon
// gets past the list without its content.
TEST_F(WhiteListedWrites, NamesWithAColonAreCheckedLikeAnyOther) {
    const std::vector<std::uint8_t> colonContent = Content(300, 4);
    ASSERT_EQ(SendControl(driver, IOCTL_FILTER_SET_FILE_WHITE_LIST,
                          EncodeWhiteList({{u"x.txt", Md5(Content(200, 3).data(), 200)},
                                           {u"a:b.txt", Md5(colonContent.data(), 300)}})),
              STATUS_SUCCESS);
    struct Case {
        const char* what;
        std::u16string name;
        std::vector<std::uint8_t> data;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"listed file", u"\\x.txt", Content(200, 3), STATUS_SUCCESS},
        {"stream-like name, listed content", u"\\x.txt:evil", Content(200, 3),
         STATUS_ACCESS_DENIED},
        {"stream-like name, other content", u"\\x.txt:evil", Content(10, 8), STATUS_ACCESS_DENIED},
        {"listed colon name", u"\\dir\\a:b.txt", colonContent, STATUS_SUCCESS},
        {"listed colon name, other content", u"\\a:b.txt", Content(10, 8), STATUS_ACCESS_DENIED},
        {"part after the colon", u"\\b.txt", colonContent, STATUS_ACCESS_DENIED},
    };
    std::uint64_t key = 0x1000;
    for (const Case& c : cases) {
        EXPECT_EQ(OpenAndWrite(key += 0x100, c.name, c.data), c.expected) << c.what;
    }
}

// The list is the volume's rule at the time of each write: a file opened under one action is
// not left with the decision of that action when the volume is set to another.
TEST_F(WhiteListedWrites, ChecksFollowTheVolumesCurrentAction) {
    const std::vector<std::uint8_t> listed = Content(kWhiteListHashedBytes + 5000, 1);
    const std::vector<std::uint8_t> other = Content(100, 9);
    constexpr KavAction kListed = kActionTrace | kActionWhiteList;
    struct Step {
        KavAction action;
        const std::vector<std::uint8_t>* data;
        std::uint64_t offset;
        NTSTATUS expected;
    };
    struct Case {
        const char* what;
        KavAction openedUnder;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"opened under the list, volume allowed, then listed again",
         kListed,
         {{0, &other, 0, STATUS_SUCCESS},
          {kActionTrace, &other, 100, STATUS_SUCCESS},
          {kListed, &other, 200, STATUS_ACCESS_DENIED}}},
        {"opened allowed and untracked, then listed",
         0,
         {{kListed, &other, 0, STATUS_ACCESS_DENIED}, {kListed, &listed, 0, STATUS_ACCESS_DENIED}}},
        {"opened traced, then listed",
         kActionTrace,
         {{kListed, &other, 0, STATUS_ACCESS_DENIED}, {kListed, &listed, 0, STATUS_SUCCESS}}},
        {"passed under the list stays passed",
         kListed,
         {{kListed, &listed, 0, STATUS_SUCCESS},
          {0, &other, 0, STATUS_SUCCESS},
          {kListed, &other, 100, STATUS_SUCCESS}}},
    };
    std::uint64_t key = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        key += 0x100;
        SetAction(c.openedUnder);
        ASSERT_EQ(Open(key, u"\\a.txt", FILE_WRITE_DATA).status, STATUS_SUCCESS);
        for (const Step& step : c.steps) {
            SetAction(step.action);
            EXPECT_EQ(filter->Write(key, User(), step.data->data(), step.data->size(), step.offset),
                      step.expected)
                << "action " << int(step.action) << " at " << step.offset;
        }
        // A trusted process is never held to the list, whatever the action.
        SetAction(kListed);
        EXPECT_EQ(filter->Write(key, TrustedUser(), other.data(), other.size(), 0), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace kavflt::testing
