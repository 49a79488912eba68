// A stick keeps its files: the backing folder of a medium is kept by the device's identity
// (template, vendor id, product id, serial number) across `machine unplug` and `machine plug`,
// and `unplug --wipe` discards it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/command.h"
#include "support/temp_machine.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

constexpr char kStickId[] = "USB\\VID_0781&PID_5567\\4C530001230423116293";
// The stick's media folder: template, vendor id, product id and serial joined with '_'.
constexpr char kStickFolder[] = "usb-stick_0781_5567_4C530001230423116293";

class KeptMediaTest : public ::testing::Test {
protected:
    // Plugs the stick, or another device; the instance id it printed.
    static std::string Plug(std::vector<std::string> args) {
        args.insert(args.begin(), {"machine", "plug"});
        const CommandResult plugged = Wardline(args);
        EXPECT_EQ(plugged.exitCode, 0) << plugged.err;
        // Keeps only the first line of stdout, the instance id. The exit code is an EXPECT, so a
        // failed plug still returns whatever was printed.
        return plugged.out.substr(0, plugged.out.find('\n'));
    }

    static void Unplug(const std::string& id, bool wipe = false) {
        std::vector<std::string> args = {"machine", "unplug", id};
        if (wipe) args.push_back("--wipe");
        const CommandResult unplugged = Wardline(args);
        EXPECT_EQ(unplugged.exitCode, 0) << unplugged.err;
    }

    // The names of the files on a drive, through its letter, sorted.
    static std::vector<std::string> FilesOn(const char16_t* root) {
        std::vector<std::string> names;
        const auto host = plat::paths::ToHost(root);
        // The "(no drive)" entry makes a missing drive fail an IsEmpty or ElementsAre check
        // instead of passing as an empty drive.
        if (!host) return {"(no drive)"};
        for (const auto& entry : fs::directory_iterator(*host))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no set order, so the names are sorted before ElementsAre
        // compares them.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<std::string> MediaFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(machine_.root() / "media"))
            if (!entry.path().filename().string().starts_with("."))
                names.push_back(entry.path().filename().string());
        return names;
    }

    // Each name gets its own folder, content-NAME, holding one file called NAME, so two contents
    // in one test do not overwrite each other.
    fs::path Content(const std::string& name, std::size_t bytes) const {
        const fs::path folder = machine_.root().parent_path() / ("content-" + name);
        fs::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << std::string(bytes, 'x');
        return folder;
    }

    TempMachine machine_;
};

TEST_F(KeptMediaTest, AStickPluggedAgainFindsItsFilesUntilItIsWiped) {
    Plug({"usb-stick", "--content", Content("given.txt", 10).string()});
    // A file written on the drive while it is plugged, as a user would.
    std::ofstream(*plat::paths::ToHost(u"E:\\written.txt")) << "kept\n";
    Unplug(kStickId);
    // The plain unplug keeps the folder: given.txt and written.txt outlive the device.
    EXPECT_THAT(MediaFolders(), ElementsAre(kStickFolder));

    Plug({"usb-stick"});
    EXPECT_THAT(FilesOn(u"E:\\"), ElementsAre("given.txt", "written.txt"));

    // --wipe removes the folder, so the next plug of the same identity starts empty.
    Unplug(kStickId, true);
    EXPECT_THAT(MediaFolders(), IsEmpty());
    Plug({"usb-stick"});
    EXPECT_THAT(FilesOn(u"E:\\"), IsEmpty());
}

TEST_F(KeptMediaTest, TheIdentityDecidesWhichFilesAStickFinds) {
    struct Case {
        const char* name;
        std::vector<std::string> plug;
        bool findsTheFiles;
    };
    const Case cases[] = {
        {"the same stick", {"usb-stick"}, true},
        // Instance ids compare without regard to case; so does the serial number.
        {"its serial number in lower case",
         {"usb-stick", "--serial", "4c530001230423116293"},
         true},
        {"another serial number", {"usb-stick", "--serial", "4C530001230423116294"}, false},
        {"another product id", {"usb-stick", "--pid", "5568"}, false},
        {"another template with its ids",
         {"usb-stick-u3", "--vid", "0781", "--pid", "5567", "--serial", "4C530001230423116293"},
         false},
    };
    // The first stick leaves mine.txt behind; each case then plugs and unplugs without --wipe, so
    // the kept folder survives every case.
    Plug({"usb-stick", "--content", Content("mine.txt", 10).string()});
    Unplug(kStickId);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = Plug(c.plug);
        const auto files = FilesOn(u"E:\\");
        // "(no drive)" or another device's files make this false; only the matching identity lists
        // mine.txt first.
        EXPECT_EQ(!files.empty() && files.front() == "mine.txt", c.findsTheFiles);
        Unplug(id);
    }
}

TEST_F(KeptMediaTest, ADeviceWithoutASerialNumberLeavesNothingBehind) {
    // The folder exists while the device is plugged, and a plain unplug removes it.
    const std::string id = Plug({"firewire-disk"});
    ASSERT_THAT(MediaFolders(), testing::SizeIs(1));
    Unplug(id);
    EXPECT_THAT(MediaFolders(), IsEmpty());
}

TEST_F(KeptMediaTest, KeptFilesAreNeverLostToARefusedPlug) {
    // Leaves 4000 bytes in big.bin on volume 1 of the stick's kept folder.
    Plug({"usb-stick", "--content", Content("big.bin", 4000).string()});
    Unplug(kStickId);
    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    const Refusal cases[] = {
        {"its letter is taken", {"usb-stick", "--letter", "C"}, "drive letter C: is in use"},
        {"a medium too small for what it kept",
         {"usb-stick", "--size", "1000"},
         "volume 1 of usb-stick holds 1000 bytes, but the files it kept from its last plug take "
         "4000 bytes; unplug it with --wipe to empty it, or give a larger --size"},
        {"a medium too small for what it kept and the content",
         {"usb-stick", "--size", "4005", "--content", Content("more.bin", 10).string()},
         "--content has 10 bytes and the files it kept from its last plug take 4000 bytes"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"machine", "plug"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult refused = Wardline(args);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(refused.err, HasSubstr(c.says));
        // After every refusal the kept file is still in the stick's folder, under volume 1.
        EXPECT_TRUE(fs::exists(machine_.root() / "media" / kStickFolder / "1" / "big.bin"));
    }
    // A plug with no options afterwards finds the kept file intact.
    Plug({"usb-stick"});
    EXPECT_THAT(FilesOn(u"E:\\"), ElementsAre("big.bin"));
}

// Two sticks of one identity cannot share one medium.
TEST_F(KeptMediaTest, OneIdentityIsPluggedOnceAtATime) {
    Plug({"usb-stick"});
    const CommandResult again = Wardline({"machine", "plug", "usb-stick"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_THAT(again.err, HasSubstr("is already plugged"));
    // The refused second plug made no second folder.
    EXPECT_THAT(MediaFolders(), ElementsAre(kStickFolder));
}

}  // namespace
