// `wardline machine templates|plug|unplug|devices` run as a program: what a plug adds to the
// model and broadcasts, what unplug takes away, and the refusals that leave the model as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/notify.h"
#include "platform/paths.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stick's id, either from a plain `plug usb-stick` or from its --vid 0781 --pid 5567 --serial
// given explicitly.
constexpr char kStickId[] = "USB\\VID_0781&PID_5567\\4C530001230423116293";

class DeviceVerbsTest : public ::testing::Test {
protected:
    // The listener opens before any plug, so Received sees every broadcast the tool sends during
    // the test; on failure the WinError is shown.
    void SetUp() override {
        WinError error = ERROR_SUCCESS;
        listener_ = notify::Listener::Open(error);
        ASSERT_TRUE(listener_) << "error " << error;
    }

    // Everything a change could touch: the tree with its letters and the drive links.
    std::string ModelState() {
        const CommandResult listed = Wardline({"machine", "devices"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        std::string state = listed.out;
        // fs::read_symlink throws on an entry that is not a link, so a plain file in dosdevices
        // fails the test here.
        for (const auto& entry : fs::directory_iterator(machine_.root() / "dosdevices"))
            state += entry.path().filename().string() + " -> " +
                     fs::read_symlink(entry.path()).string() + "\n";
        for (const auto& entry : fs::directory_iterator(machine_.root() / "media"))
            state += "media " + entry.path().filename().string() + "\n";
        return state;
    }

    // The broadcasts that arrive until DBT_DEVNODES_CHANGED closes the change.
    std::vector<notify::Broadcast> Received() {
        std::vector<notify::Broadcast> messages;
        // messages lives outside the lambda, so broadcasts pile up across polls. Each poll drains
        // what is pending, and the wait ends once the last one is DBT_DEVNODES_CHANGED or after 5
        // s.
        WaitUntil(
            [&] {
                notify::Broadcast message;
                while (listener_->Receive(message)) messages.push_back(message);
                // The empty check guards back(), which on an empty vector would be undefined.
                return !messages.empty() && messages.back().event == notify::DBT_DEVNODES_CHANGED;
            },
            5s);
        return messages;
    }

    TempMachine machine_;
    std::unique_ptr<notify::Listener> listener_;
};

// Each line is the template name, a tab and its device type; all three templates here have type 1.
TEST_F(DeviceVerbsTest, TemplatesListNameAndDeviceType) {
    const CommandResult listed = Wardline({"machine", "templates"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("usb-stick\t1\n"));
    EXPECT_THAT(listed.out, HasSubstr("usb-disk-2part\t1\n"));
    EXPECT_THAT(listed.out, HasSubstr("usb-cdrom\t1\n"));
}

TEST_F(DeviceVerbsTest, PluggedStickShowsInSetupAndItsLetterShowsTheContent) {
    // The content folder sits beside the machine root, outside it, so the later canonical
    // comparison can tell a copy from the source.
    const fs::path content = machine_.root().parent_path() / "content";
    fs::create_directories(content / "docs");
    std::ofstream(content / "docs" / "report.txt") << "quarterly figures\n";
    const CommandResult plugged =
        Wardline({"machine", "plug", "usb-stick", "--vid", "0781", "--pid", "5567", "--serial",
                  "4C530001230423116293", "--content", content.string()});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    EXPECT_EQ(plugged.out, std::string(kStickId) + "\n");

    // The three handles start at 0 and are filled in by the locate and child calls; together they
    // walk the chain stick, disk, volume.
    setup::DEVINST stick = 0, disk = 0, volume = 0;
    ASSERT_EQ(setup::CM_Locate_DevNode(stick, text::ToUtf16(kStickId)), setup::CR_SUCCESS);
    char16_t service[32];
    // The size is in bytes, so 32 char16_t give 64, and the call may write back the length it
    // used.
    DWORD size = sizeof service;
    ASSERT_EQ(setup::CM_Get_DevNode_Registry_Property(stick, setup::CM_DRP_SERVICE, nullptr,
                                                      service, &size),
              setup::CR_SUCCESS);
    EXPECT_EQ(std::u16string(service), u"USBSTOR");
    ASSERT_EQ(setup::CM_Get_Child(disk, stick), setup::CR_SUCCESS);
    ASSERT_EQ(setup::CM_Get_Child(volume, disk), setup::CR_SUCCESS);

    // An empty optional means E: maps to nothing on the host, so the ASSERT stops before the
    // dereference.
    const auto host = paths::ToHost(u"E:\\docs\\report.txt");
    ASSERT_TRUE(host);
    std::ifstream in(*host);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "quarterly figures");
    // A copy: the plugged drive does not write through to the source folder.
    EXPECT_NE(fs::canonical(*host), fs::canonical(content / "docs" / "report.txt"));

    const CommandResult listed = Wardline({"machine", "devices"});
    EXPECT_THAT(listed.out,
                HasSubstr(std::string(kStickId) + "  class=USB service=USBSTOR started\n"));
    EXPECT_THAT(listed.out, HasSubstr("class=Volume service=volume started E:\n"));

    // As JSON a script walks from the stick through its disk to the letter of its volume.
    const CommandResult asJson = Wardline({"machine", "devices", "--json"});
    ASSERT_EQ(asJson.exitCode, 0) << asJson.err;
    const auto nodes = nlohmann::json::parse(asJson.out);
    ASSERT_TRUE(nodes.is_array());
    // Returns the first node whose parent equals the id, or a null json so that the is_object
    // ASSERT fails. nodes is captured by reference.
    const auto childOf = [&](const std::string& parent) {
        for (const auto& node : nodes)
            if (node["parent"] == parent) return node;
        return nlohmann::json();
    };
    const auto stickNode = std::find_if(nodes.begin(), nodes.end(), [](const auto& node) {
        return node["instance_id"] == kStickId;
    });
    ASSERT_NE(stickNode, nodes.end()) << asJson.out;
    EXPECT_EQ((*stickNode)["service"], "USBSTOR");
    EXPECT_EQ((*stickNode)["status"], "started");
    // Only the volume carries a letter; the stick and its disk list none.
    EXPECT_TRUE((*stickNode)["letters"].empty());
    const auto diskNode = childOf(kStickId);
    ASSERT_TRUE(diskNode.is_object()) << asJson.out;
    // diskNode["instance_id"] is converted to std::string when it is passed to childOf.
    const auto volumeNode = childOf(diskNode["instance_id"]);
    ASSERT_TRUE(volumeNode.is_object()) << asJson.out;
    EXPECT_EQ(volumeNode["class"], "Volume");
    EXPECT_EQ(volumeNode["letters"], nlohmann::json::array({"E:"}));
}

// --letter K: moves the volume off the default E:, so the unit mask below is checked against a
// letter the test chose.
TEST_F(DeviceVerbsTest, BroadcastsFollowTheOrderWindowsUses) {
    ASSERT_EQ(Wardline({"machine", "plug", "usb-stick", "--letter", "K:"}).exitCode, 0);
    const std::vector<notify::Broadcast> arrival = Received();
    ASSERT_EQ(arrival.size(), 5u);
    // Order of the three interface arrivals: USB device, then disk, then volume, from the stick
    // down the tree.
    const std::u16string expectedClasses[] = {GuidToString(guids::GUID_DEVINTERFACE_USB_DEVICE),
                                              GuidToString(guids::GUID_DEVINTERFACE_DISK),
                                              GuidToString(guids::GUID_DEVINTERFACE_VOLUME)};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(arrival[i].event, notify::DBT_DEVICEARRIVAL);
        EXPECT_EQ(arrival[i].deviceType, notify::DBT_DEVTYP_DEVICEINTERFACE);
        EXPECT_EQ(arrival[i].interfaceClassGuid, expectedClasses[i]);
    }
    EXPECT_EQ(arrival[0].deviceInterfaceName,
              u"\\\\?\\USB#VID_0781&PID_5567#4C530001230423116293#"
              u"{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    EXPECT_EQ(arrival[3].event, notify::DBT_DEVICEARRIVAL);
    EXPECT_EQ(arrival[3].deviceType, notify::DBT_DEVTYP_VOLUME);
    // One bit per letter, with A at bit 0: 'K' - 'A' is 10, so the mask is 1 << 10 = 1024.
    EXPECT_EQ(arrival[3].unitMask, 1u << ('K' - 'A'));
    EXPECT_EQ(arrival[4].event, notify::DBT_DEVNODES_CHANGED);

    // Removal runs in reverse order: the volume broadcast first, then the interfaces from volume
    // up to USB device, and the nodes-changed message last.
    ASSERT_EQ(Wardline({"machine", "unplug", kStickId}).exitCode, 0);
    const std::vector<notify::Broadcast> removal = Received();
    ASSERT_EQ(removal.size(), 5u);
    EXPECT_EQ(removal[0].deviceType, notify::DBT_DEVTYP_VOLUME);
    EXPECT_EQ(removal[0].unitMask, 1u << ('K' - 'A'));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(removal[i].event, notify::DBT_DEVICEREMOVECOMPLETE);
    // removal[2] is not checked; index 1 must be the volume interface and index 3 the USB device
    // interface.
    EXPECT_EQ(removal[1].interfaceClassGuid, expectedClasses[2]);
    EXPECT_EQ(removal[3].interfaceClassGuid, expectedClasses[0]);
    EXPECT_EQ(removal[4].event, notify::DBT_DEVNODES_CHANGED);
}

TEST_F(DeviceVerbsTest, UnplugWithWipeTakesTheDeviceItsLettersAndItsFolders) {
    // The state is taken before the plug, so equality after unplug shows that letters, links and
    // media folders were all taken away.
    const std::string before = ModelState();
    ASSERT_EQ(Wardline({"machine", "plug", "usb-disk-2part"}).exitCode, 0);
    EXPECT_EQ(Received().size(), 7u);  // four interfaces, two volumes, nodes changed
    // The second partition got F:, so the plug gave out two letters.
    EXPECT_TRUE(paths::ToHost(u"F:\\"));
    const CommandResult unplugged = Wardline(
        {"machine", "unplug", "usb\\vid_1058&pid_25a2\\575837314137384B38393536", "--wipe"});
    ASSERT_EQ(unplugged.exitCode, 0) << unplugged.err;
    EXPECT_EQ(Received().size(), 7u);
    EXPECT_EQ(ModelState(), before);
}

// args come after "machine", exitCode is the expected status, and says is a substring of stderr.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

TEST_F(DeviceVerbsTest, RefusalsLeaveTheModelUnchanged) {
    // The stick is already plugged, so "same device twice" has something to clash with, and
    // `before` includes it.
    ASSERT_EQ(Wardline({"machine", "plug", "usb-stick"}).exitCode, 0);
    // Every case exits 1 except a missing template, which exits 2.
    const Refusal cases[] = {
        {"unknown template", {"plug", "usb-toaster"}, 1, "unknown device template \"usb-toaster\""},
        {"bad vendor id", {"plug", "usb-stick", "--vid", "07G1"}, 1, "--vid must be"},
        {"long product id", {"plug", "usb-stick", "--pid", "55670"}, 1, "--pid must be"},
        {"letter in use", {"plug", "usb-cdrom", "--letter", "D"}, 1, "drive letter D: is in use"},
        {"bad letter", {"plug", "usb-cdrom", "--letter", "Z"}, 1, "--letter must be"},
        {"same device twice", {"plug", "usb-stick"}, 1, "is already plugged"},
        {"serial with a backslash", {"plug", "usb-stick", "--serial", "AB\\CD"}, 1, "--serial"},
        {"content that is no folder",
         {"plug", "usb-stick", "--serial", "X1", "--content", "/nonexistent/folder"},
         1,
         "is not a folder"},
        {"not plugged", {"unplug", "USB\\VID_FFFF&PID_0001\\NOPE"}, 1, "is plugged"},
        {"built-in device",
         {"unplug", "ACPI\\PNP0303\\4&1BD7F811&0"},
         1,
         "is not a plugged device"},
        {"no template", {"plug"}, 2, "TEMPLATE is required"},
    };
    // One snapshot for all cases: any case that leaks a change fails at that case, and
    // SCOPED_TRACE names it.
    const std::string before = ModelState();
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"machine"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CommandResult result = Wardline(args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_THAT(result.err, HasSubstr(c.says));
        // A refusal prints nothing on stdout; the message goes to stderr only.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(ModelState(), before);
    }
}

TEST_F(DeviceVerbsTest, DevicesRepairsDriveLinksLeftBehind) {
    ASSERT_EQ(Wardline({"machine", "plug", "usb-stick"}).exitCode, 0);
    const fs::path links = machine_.root() / "dosdevices";
    // As a crash between a change and its links would leave them.
    fs::remove(links / "e:");
    fs::create_directory_symlink("../media/gone", links / "k:");
    ASSERT_EQ(Wardline({"machine", "devices"}).exitCode, 0);
    // symlink_status looks at the link itself; fs::exists on k: would follow it and read false
    // even if the dangling link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(links / "k:")));
    ASSERT_TRUE(fs::is_symlink(links / "e:"));
    // is_directory follows the link, so the rebuilt e: must point at a real folder.
    EXPECT_TRUE(fs::is_directory(links / "e:"));
}

// A copy of the tool beside a templates folder of the test's own.
class BrokenTemplatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A private copy of the tool with its own devices folder, so broken templates never reach
        // the shared one.
        folder_ = machine_.root().parent_path() / "tool";
        fs::create_directories(folder_ / "devices");
        fs::copy_file(BinDir() / "wardline", folder_ / "wardline");
        // The copied template keeps its inner name "usb-stick" under the file name zz-stick. Once
        // the broken files are gone, the last check expects exactly this mismatch.
        fs::copy_file(BinDir() / "devices" / "usb-stick.json",
                      folder_ / "devices" / "zz-stick.json");
    }

    // args is taken by value, so prepending "machine" leaves the caller's vector as it was.
    // Writing the file before each run replaces an earlier file of the same name.
    CommandResult Run(const std::string& name, const std::string& json,
                      std::vector<std::string> args) {
        std::ofstream(folder_ / "devices" / (name + ".json")) << json;
        args.insert(args.begin(), "machine");
        return RunCommand((folder_ / "wardline").string(), args);
    }

    TempMachine machine_;
    fs::path folder_;
};

TEST_F(BrokenTemplatesTest, MistakesAreReportedWithTheFileName) {
    struct Case {
        const char* name;
        std::string json;
        const char* says;
    };
    // A valid device with one disk child keyed "disk"; the cases splice it in, so each template
    // has just one mistake.
    const std::string device =
        R"("device": {"instanceId": "USB\\VID_%vid%&PID_%pid%\\%serial%", "class": "USB",
           "classGuid": "{36FC9E60-C465-11CF-8056-444553540000}", "description": "x",
           "children": [{"key": "disk", "instanceId": "USBSTOR\\DISK\\%serial%&0",
             "class": "DiskDrive", "classGuid": "{4D36E967-E325-11CE-BFC1-08002BE10318}",
             "description": "Disk drive", "storage": {"kind": "disk"}}]})";
    // Children nested far past any real device tree: refused, not followed until the parser
    // runs out of stack.
    std::string nested;
    // 20000 levels, far past the limit of 16. Each level opens an object and its children array,
    // and the loop after it closes all of them with "]}".
    constexpr int kLevels = 20000;
    for (int level = 0; level < kLevels; ++level) {
        nested += R"({"instanceId": "ROOT\\N)" + std::to_string(level) +
                  R"(", "class": "System", "classGuid": "{4D36E97D-E325-11CE-BFC1-08002BE10318}",)"
                  R"( "description": "x", "children": [)";
    }
    for (int level = 0; level < kLevels; ++level) nested += "]}";
    const Case cases[] = {
        {"not-json", "{\"name\": ", "parse error"},
        {"too-deep", "{\"name\": \"too-deep\", \"type\": 1, \"device\": " + nested + "}",
         "nodes nest deeper than 16 levels"},
        {"no-type", "{\"name\": \"no-type\", " + device + "}", "missing \"type\""},
        {"bad-volume",
         "{\"name\": \"bad-volume\", \"type\": 1, " + device +
             ", \"volumes\": [{\"storage\": \"disk\", \"size\": 10, \"driveType\": 4}]}",
         "\"driveType\" must be"},
        {"no-storage",
         "{\"name\": \"no-storage\", \"type\": 1, " + device +
             ", \"volumes\": [{\"storage\": \"stick\", \"size\": 10, \"driveType\": 2}]}",
         "no node has the key \"stick\""},
        {"typo", "{\"name\": \"typo\", \"typ\": 1}", "unknown field \"typ\""},
        // 0 stands for a device no class may take; past the catalogue there is no type.
        {"type-35", "{\"name\": \"type-35\", \"type\": 35, " + device + "}",
         "\"type\" is out of range (35)"},
        {"type-negative", "{\"name\": \"type-negative\", \"type\": -1, " + device + "}",
         "\"type\" is out of range (-1)"},
        // Only a network adapter has a connection key to hold a medium.
        {"medium-off-net",
         "{\"name\": \"medium-off-net\", \"type\": 1, " +
             std::regex_replace(device, std::regex("\"class\": \"USB\","),
                                "\"class\": \"USB\", \"mediaSubType\": 2,") +
             "}",
         "\"mediaSubType\" belongs to a network adapter"},
    };
    // Each mistake must stop both `templates` and a plug by that template's name. Its file is
    // removed afterwards, so the next case sees only its own broken file beside zz-stick.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult listed = Run(c.name, c.json, {"templates"});
        EXPECT_EQ(listed.exitCode, 1);
        EXPECT_THAT(listed.err, HasSubstr(std::string(c.name) + ".json"));
        EXPECT_THAT(listed.err, HasSubstr(c.says));
        const CommandResult plugged = Run(c.name, c.json, {"plug", c.name});
        EXPECT_EQ(plugged.exitCode, 1);
        EXPECT_THAT(plugged.err, HasSubstr(c.says));
        fs::remove(folder_ / "devices" / (std::string(c.name) + ".json"));
    }
    // The folder itself stays usable once the broken file is gone; the name must match.
    const CommandResult listed =
        RunCommand((folder_ / "wardline").string(), {"machine", "templates"});
    // Still exits 1: zz-stick.json's inner name does not match its file name.
    EXPECT_EQ(listed.exitCode, 1);
    EXPECT_THAT(listed.err, HasSubstr("\"name\" is \"usb-stick\" but the file is named"));
}

}  // namespace
