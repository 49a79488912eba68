// The file white list: what the table's rows become in the block the driver takes.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "database_test_support.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "kavservicedll/policy/FileRightsList.h"
#include "kavservicedll/storage/Tables.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The 16 raw MD5 bytes of the text; the byte count EVP_Digest reports is not used, and the array
// starts zeroed.
std::array<std::uint8_t, 16> Md5(std::string_view text) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// Lower-case hexadecimal, two digits per byte, so a digest gives 32 characters; pair has room for
// the NUL that snprintf writes after the two digits.
std::string Hex(const std::array<std::uint8_t, 16>& digest) {
    std::string text;
    char pair[3];
    for (const std::uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class FileRightsListTest : public dbtest::DatabaseTest {
protected:
    // Each test starts with a new manager and a file_rights table created from the table's own
    // definition.
    FileRightsListTest() {
        database = std::make_unique<CSQLManager>(*logger);
        database->CreateOrUpgradeTable(CFileRightsTable());
    }

    // The name goes between single quotes and data goes in verbatim, so callers pass either a
    // quoted digest or NULL; the last column is always 1.
    void AddRow(int type, const std::string& name, const std::string& data) {
        ASSERT_TRUE(database->ExecQuery("INSERT INTO file_rights VALUES (" + std::to_string(type) +
                                        ", '" + name + "', " + data + ", 1)"));
    }

    // The block after the event header, checking the header on the way.
    std::vector<std::uint8_t> Block(const std::vector<std::uint8_t>& buffer) {
        // Copied out with memcpy because the byte vector need not be aligned for the header type.
        ListChangedHeader header;
        EXPECT_GE(buffer.size(), sizeof header);
        std::memcpy(&header, buffer.data(), sizeof header);
        EXPECT_EQ(header.listKind, list_kind::kFileWhiteList);
        // dataLength must count exactly the bytes that follow the header.
        EXPECT_EQ(header.dataLength, buffer.size() - sizeof header);
        EXPECT_EQ(header.data, nullptr);
        return {buffer.begin() + sizeof header, buffer.end()};
    }

    std::unique_ptr<CSQLManager> database;
};

// The expected entries are listed in UTF-16 code-unit order, so "Zähler.txt" ('Z') comes before
// "a.txt". A repeated name keeps its first row's digest. A malformed digest keeps its entry, with
// a zero digest. The NULL row and the type 2 row leave no entry.
TEST_F(FileRightsListTest, RowsBecomeTheDriversBlockFirstRowOfANameWinning) {
    AddRow(1, "b.txt", "'" + Hex(Md5("b")) + "'");
    AddRow(1, "a.txt", "'" + Hex(Md5("a")) + "'");
    AddRow(1, "a.txt", "'" + Hex(Md5("second")) + "'");           // a later row of the same name
    AddRow(1, "short.txt", "'" + Hex(Md5("s")).substr(1) + "'");  // 31 digits
    AddRow(1, "long.txt", "'" + Hex(Md5("l")) + "0'");            // 33 digits
    AddRow(1, "odd.txt", "'" + std::string(32, 'g') + "'");       // not hexadecimal
    AddRow(1, "none.txt", "NULL");
    AddRow(2, "types.txt", "'" + Hex(Md5("t")) + "'");  // a file-type rule, not a file
    AddRow(1, "Zähler.txt", "'" + Hex(Md5("z")) + "'");

    FileRightsList list(*database, *logger);
    list.LoadList();
    const std::array<std::uint8_t, 16> zero{};
    EXPECT_EQ(Block(list.BuildWhiteList()), kavflt::EncodeWhiteList({{u"Zähler.txt", Md5("z")},
                                                                     {u"a.txt", Md5("a")},
                                                                     {u"b.txt", Md5("b")},
                                                                     {u"long.txt", zero},
                                                                     {u"odd.txt", zero},
                                                                     {u"short.txt", zero}}));
    // Four warnings: one for the NULL digest and three for the bad lengths and characters; the
    // duplicate name and the type 2 row add none.
    const std::vector<std::string> warnings = Messages("WARN");
    EXPECT_THAT(warnings, Contains(HasSubstr("none.txt has no file name or no digest")));
    for (const char* name : {"short.txt", "long.txt", "odd.txt"})
        EXPECT_THAT(warnings, Contains("File white list: the digest of " + std::string(name) +
                                       " is not 32 hexadecimal digits; no file can match it."));
    EXPECT_EQ(warnings.size(), 4u);
}

TEST_F(FileRightsListTest, AnEmptyTableIsAnEmptyListNotNoList) {
    FileRightsList list(*database, *logger);
    list.LoadList();
    // The driver keeps an empty list, under which a white-list volume takes no file; no list
    // at all would let every file through.
    EXPECT_THAT(Block(list.BuildWhiteList()), ElementsAre(6, 0, 0, 0, 6, 0));
    // 22 bytes in all: the 6-byte empty block after a 16-byte header.
    EXPECT_EQ(list.BuildWhiteList().size(), 22u);
}

// Each name is 150 'n's, four digits and ".txt", 158 UTF-16 units, so an entry takes 2*158+22 =
// 338 bytes. After the block's 6 header bytes, (65535-6)/338 = 193 entries fit and 207 are left
// out.
TEST_F(FileRightsListTest, EntriesPastTheSixteenBitSizeAreLeftOut) {
    database->beginTransaction();
    const std::string digest = "'" + Hex(Md5("x")) + "'";
    for (int i = 0; i < 400; ++i)
        AddRow(1, std::string(150, 'n') + std::to_string(1000 + i) + ".txt", digest);
    database->commitTransaction();
    FileRightsList list(*database, *logger);
    list.LoadList();
    const std::vector<std::uint8_t> block = Block(list.BuildWhiteList());
    ASSERT_LE(block.size(), 0xFFFFu);
    const std::size_t entrySize = 2 * (150 + 8) + 22;
    const std::size_t fitting = (0xFFFF - 6) / entrySize;
    // Bytes 0-1 hold the block's length and bytes 2-3 its entry count, both little-endian.
    EXPECT_EQ(block[0] | block[1] << 8, block.size());
    EXPECT_EQ(block[2] | block[3] << 8, fitting);
    EXPECT_THAT(Messages("ERROR"),
                Contains("File white list: " + std::to_string(400 - fitting) +
                         " entries do not fit in the driver's list and are left out."));
}

}  // namespace
