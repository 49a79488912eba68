/*
 * Tests the INI-style profile reader and writer. Each test seeds or inspects the real file behind
 * a drive path through Host, then compares what GetPrivateProfileString returns or what
 * WritePrivateProfileString leaves on disk. gtest builds a new ProfileTest, and so a new
 * TempMachine, for each test. Host is only called inside test bodies, where that machine exists.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "support/temp_machine.h"

namespace {

namespace stdfs = std::filesystem;
using plat::profile::GetPrivateProfileString;
using plat::profile::WritePrivateProfileString;

// A Windows-style path in the model. Every test that touches it first goes through Host to reach
// the real file.
constexpr char16_t kFile[] = u"C:\\app\\settings.ini";

// Precondition: ToHost must succeed for path, because its result is dereferenced without a check.
// Every caller here passes an absolute C: path.
stdfs::path Host(std::u16string_view path) {
    return *plat::paths::ToHost(path);
}

// Missing parent folders are created first, so a test can seed a file anywhere. Binary mode keeps
// the given \r\n and bare \n endings byte for byte.
void WriteHost(const stdfs::path& path, std::string_view content) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads in binary so that the writer's line endings are compared exactly.
std::string ReadHost(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

class ProfileTest : public testing::Test {
protected:
    TempMachine machine;
};

TEST_F(ProfileTest, ReadsKeysOfTheirSectionOnly) {
    // Mixes \r\n and bare \n endings, a comment line, a section header padded with spaces, and
    // spaces around key and value. The reader must trim these and fold case.
    WriteHost(Host(kFile),
              "; comment\r\n[Other]\r\nIFTE=other\r\n[ application ]\r\n  ifte =  true \r\n"
              "Quoted=\"a b\"\nLong=0123456789\n[Next]\nFTOD=x\n");
    struct Case {
        const char* section;
        const char* key;
        size_t capacity;
        const char* expected;
    };
    // Quoted shows that the enclosing double quotes are stripped. FTOD sits under [Next], so the
    // lookup must stop at Application's end and fall back to the default.
    const std::vector<Case> cases = {
        {"Application", "IFTE", 64, "true"},  // sections and keys without regard to case
        {"Application", "Quoted", 64, "a b"},
        {"Application", "Long", 5, "0123"},      // cut to the capacity, its terminator included
        {"Application", "FTOD", 64, "default"},  // a key of the next section
        {"Missing", "IFTE", 64, "default"},
    };
    // The streamed section/key names the failing case in gtest's output.
    for (const Case& c : cases)
        EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "default", c.capacity, kFile),
                  c.expected)
            << c.section << "/" << c.key;
    // A missing file is not an error to the reader; the default comes back.
    EXPECT_EQ(GetPrivateProfileString("Application", "IFTE", "none", 64, u"C:\\app\\missing.ini"),
              "none");
}

// Each case removes all of C:\app first, so no file from one case is seen by the next.
TEST_F(ProfileTest, WritesReplaceAddAndCreate) {
    struct Case {
        const char* name;
        const char* before;  // null: no file
        const char* key;
        const char* expected;
    };
    // Every expected file uses \r\n even where the input used \n, so the writer rewrites the whole
    // file. A replaced key loses the spaces around '='. A new key goes after the section's last
    // key line but before the blank line that precedes the next section.
    const std::vector<Case> cases = {
        {"new file", nullptr, "IFTE", "[Application]\r\nIFTE=true\r\n"},
        {"key replaced", "[Application]\nIFTE = false\nFTOD=false\n", "IFTE",
         "[Application]\r\nIFTE=true\r\nFTOD=false\r\n"},
        {"key added after the section's last line", "[Application]\nFTOD=false\n\n[Other]\nx=1\n",
         "IFTE", "[Application]\r\nFTOD=false\r\nIFTE=true\r\n\r\n[Other]\r\nx=1\r\n"},
        {"section added", "[Other]\nx=1\n", "IFTE",
         "[Other]\r\nx=1\r\n[Application]\r\nIFTE=true\r\n"},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(Host(u"C:\\app"));
        if (c.before) WriteHost(Host(kFile), c.before);
        EXPECT_EQ(WritePrivateProfileString("Application", c.key, "true", kFile, true),
                  plat::ERROR_SUCCESS)
            << c.name;
        EXPECT_EQ(ReadHost(Host(kFile)), c.expected) << c.name;
    }
}

// Clearing the umask means the modes seen below are exactly those the writer asks for (0644 for
// the file, 0755 for created folders), not ones narrowed by the runner's umask.
TEST_F(ProfileTest, CreatesFileAndFoldersWithTheirOwnModes) {
    const mode_t previous = umask(0);
    const plat::WinError result =
        WritePrivateProfileString("Application", "IFTE", "true", u"C:\\a\\b\\s.ini", true);
    // Restored before any assertion, so a failed ASSERT cannot leave the process with a zero
    // umask.
    umask(previous);
    ASSERT_EQ(result, plat::ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(Host(u"C:\\a\\b\\s.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(Host(u"C:\\a\\b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Without leave to create folders, a missing folder fails the write.
    EXPECT_EQ(WritePrivateProfileString("Application", "IFTE", "true", u"C:\\x\\s.ini"),
              plat::ERROR_PATH_NOT_FOUND);
}

// A prepared drive cannot send a write elsewhere: not through a linked file, a linked folder or
// "..", and a value cannot add lines of its own.
TEST_F(ProfileTest, RefusesLinksClimbingAndLineBreaks) {
    // Sets up a target outside C:\app plus two links inside C:\app that point at it, one to the
    // file and one to its folder.
    const stdfs::path outside = Host(u"C:\\outside");
    stdfs::create_directories(outside);
    WriteHost(outside / "target.ini", "untouched");
    stdfs::create_directories(Host(u"C:\\app"));
    stdfs::create_symlink(outside / "target.ini", Host(u"C:\\app\\file-link.ini"));
    stdfs::create_directory_symlink(outside, Host(u"C:\\app\\folder-link"));
    struct Case {
        const char16_t* path;
        const char* value;
        plat::WinError expected;
    };
    // Each refusal must come before anything is written. The checks after the loop confirm the
    // target keeps its text, nothing new appeared in outside through the folder link, and no s.ini
    // was made for the value with a line break.
    const std::vector<Case> cases = {
        {u"C:\\app\\file-link.ini", "true", plat::ERROR_INVALID_NAME},
        {u"C:\\app\\folder-link\\new.ini", "true", plat::ERROR_INVALID_NAME},
        {u"C:\\app\\..\\outside\\target.ini", "true", plat::ERROR_INVALID_NAME},
        {u"C:\\app\\s.ini", "true\r\n[Other]", plat::ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WritePrivateProfileString("Application", "IFTE", c.value, c.path, true),
                  c.expected)
            << plat::text::ToUtf8(c.path);
    EXPECT_EQ(ReadHost(outside / "target.ini"), "untouched");
    // Exactly one entry, target.ini, so new.ini was not created through folder-link.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    EXPECT_FALSE(stdfs::exists(Host(u"C:\\app\\s.ini")));
    EXPECT_EQ(GetPrivateProfileString("Application", "IFTE", "none", 64, u"C:\\app\\file-link.ini"),
              "none");
}

}  // namespace
