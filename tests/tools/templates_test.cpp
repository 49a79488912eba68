// The device templates installed beside the tool: each one plugs into a fresh workstation and
// unplugs without a trace, the set covers every device type a recognizer produces, and the
// nodes the recognizers examine show Setup the class, service, parent and ids they look for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/setup.h"
#include "platform/sim/device_template.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/temp_machine.h"

using namespace plat;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Lists the stems of the .json files in the devices folder beside the tool binary, so "x.json"
// gives "x"; files with other extensions are skipped. The names are sorted because directory order
// is unspecified, which keeps the test loops in a stable order.
std::vector<std::string> InstalledTemplateNames() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(BinDir() / "devices")) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What a plug or an unplug could leave behind: the tree with its letters, the network
// adapters' keys, the drive links and the backing folders.
std::string ModelState(const fs::path& root) {
    // The device listing comes first. A failed listing is only recorded as a test failure, and the
    // function still returns whatever it gathered, so the caller's comparison also fails.
    const CommandResult listed = Wardline({"machine", "devices"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::string state = listed.out;
    // The network adapters' keys, which a plugged adapter adds and its unplug removes.
    const CommandResult adapters = Wardline({"reg", "query",
                                             "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Network\\{"
                                             "4D36E972-E325-11CE-BFC1-08002BE10318}"});
    EXPECT_EQ(adapters.exitCode, 0) << adapters.err;
    state += adapters.out;
    // Drive links and media folders are collected into one vector and sorted before they are
    // appended. Without the sort, two equal states read in different directory orders could
    // compare unequal.
    std::vector<std::string> entries;
    // Each drive link is written as its name and its target. A link that an unplug leaves behind,
    // or one that points somewhere new, therefore changes the string.
    for (const auto& entry : fs::directory_iterator(root / "dosdevices"))
        entries.push_back(entry.path().filename().string() + " -> " +
                          fs::read_symlink(entry.path()).string());
    for (const auto& entry : fs::directory_iterator(root / "media"))
        entries.push_back("media " + entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) state += entry + "\n";
    return state;
}

// Counts newline characters, so "a\nb\n" gives 2. The plug test expects the device listing to grow
// by exactly this count, one line per node.
size_t Lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

// Counts the entries in dosdevices, one per drive link. The plug test expects each volume of a
// template to add exactly one.
size_t Links(const fs::path& root) {
    return std::distance(fs::directory_iterator(root / "dosdevices"), fs::directory_iterator());
}

// Counts a node and all of its descendants recursively. A root with two children, one of which has
// a child of its own, gives 4.
size_t CountNodes(const devices::NodeTemplate& node) {
    size_t count = 1;
    for (const devices::NodeTemplate& child : node.children) count += CountNodes(child);
    return count;
}

TEST(DeviceTemplatesTest, EveryTemplatePlugsAndUnplugsCleanlyInAFreshWorkstation) {
    const std::vector<std::string> names = InstalledTemplateNames();
    // An empty devices folder would let the loop pass without checking anything, so at least one
    // template must be installed.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        devices::DeviceTemplate parsed;
        std::string message;
        // The template is parsed before anything is plugged, so a malformed file fails with the
        // loader's own message.
        ASSERT_TRUE(devices::LoadTemplate(BinDir() / "devices" / (name + ".json"), parsed, message))
            << message;
        EXPECT_FALSE(parsed.summary.empty()) << "a template says what it stands for";

        // Each template gets a new machine, so leftovers from one plug cannot hide or cause a
        // difference in the next.
        TempMachine machine;
        // Both snapshots are taken before plugging. The unplug is judged against them.
        const std::string before = ModelState(machine.root());
        const CommandResult devicesBefore = Wardline({"machine", "devices"});
        const size_t linksBefore = Links(machine.root());
        // The plug prints the new instance id followed by one newline. The next lines require that
        // newline, strip it and reject an empty id.
        const CommandResult plugged = Wardline({"machine", "plug", name});
        ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
        std::string instanceId = plugged.out;
        ASSERT_FALSE(instanceId.empty());
        ASSERT_EQ(instanceId.back(), '\n');
        instanceId.pop_back();
        // A '%' left in the id means a placeholder in the template was not substituted.
        EXPECT_EQ(instanceId.find('%'), std::string::npos) << "a placeholder was left unfilled";

        // Every node of the template and of its volumes is in the tree, and every volume has
        // a drive letter.
        const CommandResult listed = Wardline({"machine", "devices"});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        const std::string& service = parsed.device.row.service;
        // The listing line is the id, two spaces, the class and the service, with "-" standing for
        // an empty service. The trailing space stops a longer service name that begins with the
        // expected one from matching.
        EXPECT_THAT(listed.out, HasSubstr(instanceId + "  class=" + parsed.device.row.className +
                                          " service=" + (service.empty() ? "-" : service) + " "));
        // Worked count: a device tree of 2 nodes plus one volume whose node has no children
        // expects 3 new listing lines and 1 new drive link. A volume without a node adds no lines
        // but still a link.
        size_t expectedNodes = CountNodes(parsed.device);
        for (const auto& volume : parsed.volumes)
            if (volume.node) expectedNodes += CountNodes(*volume.node);
        EXPECT_EQ(Lines(listed.out), Lines(devicesBefore.out) + expectedNodes);
        EXPECT_EQ(Links(machine.root()), linksBefore + parsed.volumes.size());
        setup::DEVINST top = 0;
        // This checks that the setup layer, not just the tool's listing, can locate the top node
        // by the id the tool printed.
        EXPECT_EQ(setup::CM_Locate_DevNode(top, text::ToUtf16(instanceId)), setup::CR_SUCCESS);

        // The unplug is run with --wipe, after which the whole model state must equal the snapshot
        // taken before the plug.
        const CommandResult unplugged = Wardline({"machine", "unplug", instanceId, "--wipe"});
        ASSERT_EQ(unplugged.exitCode, 0) << unplugged.err;
        EXPECT_EQ(ModelState(machine.root()), before);
    }
}

TEST(DeviceTemplatesTest, AllTemplatesPlugSideBySideInOneWorkstation) {
    // Distinct instance ids and free letters for all of them at once: no two templates
    // describe the same device, and unplugging them all restores the workstation.
    TempMachine machine;
    const std::string before = ModelState(machine.root());
    // Ids are kept in plug order so that the unplug loop can walk them backwards.
    std::vector<std::string> plugged;
    for (const std::string& name : InstalledTemplateNames()) {
        SCOPED_TRACE(name);
        const CommandResult result = Wardline({"machine", "plug", name});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Drops the single trailing newline that the first test verifies the plug output ends
        // with.
        plugged.push_back(result.out.substr(0, result.out.size() - 1));
    }
    // Unplugs in reverse plug order. A failure is reported with its id, and the loop goes on, so
    // the other devices are still removed before the state comparison.
    for (auto it = plugged.rbegin(); it != plugged.rend(); ++it) {
        const CommandResult result = Wardline({"machine", "unplug", *it, "--wipe"});
        EXPECT_EQ(result.exitCode, 0) << *it << ": " << result.err;
    }
    EXPECT_EQ(ModelState(machine.root()), before);
}

TEST(DeviceTemplatesTest, TemplatesCoverEveryDeviceTypeARecognizerProduces) {
    TempMachine machine;
    // Each line of the template listing is a name, a tab and a numeric device type.
    const CommandResult listed = Wardline({"machine", "templates"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::map<unsigned, std::vector<std::string>> byType;
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // For example, a line "x\t12" files "x" under type 12. A line without a tab fails the
        // assertion above, and stoul throws on a type that is not numeric.
        byType[static_cast<unsigned>(std::stoul(line.substr(tab + 1)))].push_back(
            line.substr(0, tab));
    }
    // Twenty-eight types must each have at least one template. Types 4, 27, 28, 29, 32 and 33 are
    // not in this list, so a template of any of them fails the next check.
    const unsigned kRecognized[] = {1,  2,  3,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 30, 31, 34};
    for (unsigned type : kRecognized)
        EXPECT_TRUE(byType.count(type)) << "no template of type " << type;
    // Types that no recognizer produces have no template; the rejects are type 0 and say so
    // in their names.
    for (const auto& [type, names] : byType) {
        // std::count over the array serves as the membership test.
        EXPECT_TRUE(type == 0 || std::count(std::begin(kRecognized), std::end(kRecognized), type))
            << "type " << type;
    }
    // rfind with a start position of 0 only looks at the beginning, so this requires the "reject-"
    // prefix.
    for (const std::string& name : byType[0]) EXPECT_EQ(name.rfind("reject-", 0), 0u) << name;
    // A set lets the four named rejects be looked up whatever the listing order, and with
    // duplicates ignored.
    const std::set<std::string> rejects(byType[0].begin(), byType[0].end());
    for (const char* name : {"reject-usb-composite-no-disk", "reject-cdrom-scsi-unlisted",
                             "reject-virtual-net", "reject-usb-hub"})
        EXPECT_TRUE(rejects.count(name)) << name;
}

// One node as a recognizer sees it, found the way enumeration finds it: among the present
// nodes of its setup class.
struct SetupView {
    // Name passed to the plug command.
    const char* templateName;
    const char* instanceId;  // of the examined node, with the template's defaults
    // The node must be found among the present nodes enumerated for this class GUID.
    const char16_t* classGuid;
    const char* className;
    const char* service;
    const char* enumerator;
    // Compared with the first string of the hardware-id list, which is what Property returns.
    const char* firstHardwareId;
    const char* parentService;  // "" for a node whose parent runs no service
};

// Reads a setup registry property into 512 UTF-16 units, passing 1024 bytes as the size. A nonzero
// result is treated as failure and yields an empty string, so an unreadable property compares
// equal to an expected empty string.
std::string Property(const setup::DeviceInfoSet& set, const setup::DeviceInfoData& device,
                     DWORD property) {
    char16_t buffer[512] = {};
    DWORD type = 0, required = 0;
    if (set.GetDeviceRegistryProperty(device, property, &type, buffer, sizeof buffer, &required))
        return {};
    return text::ToUtf8(buffer);  // a multi-string reads as its first string
}

// Returns "<no parent>" only when the parent lookup fails. A parent that exists but whose service
// property cannot be read gives an empty string, which matches the cases' "" for a parent that
// runs no service.
std::string ParentService(DWORD devInst) {
    setup::DEVINST parent = 0;
    if (setup::CM_Get_Parent(parent, devInst) != setup::CR_SUCCESS) return "<no parent>";
    char16_t buffer[256] = {};
    // The size is in bytes: 512 for 256 UTF-16 units.
    DWORD size = sizeof buffer;
    if (setup::CM_Get_DevNode_Registry_Property(parent, setup::CM_DRP_SERVICE, nullptr, buffer,
                                                &size) != setup::CR_SUCCESS)
        return {};
    return text::ToUtf8(buffer);
}

TEST(DeviceTemplatesTest, RecognizedNodesShowSetupWhatTheirClassLooksFor) {
    // The ids that end in "7&" stop before the per-plug part. Every expected id is matched as a
    // prefix of the enumerated id, so a full id also matches any longer id that begins with it.
    const SetupView cases[] = {
        {"iphone", "USB\\VID_05AC&PID_12A8\\0C8F2E1A7B3D4C5E6F708192A3B4C5D6E7F80912",
         u"{36FC9E60-C465-11CF-8056-444553540000}", "USB", "USBAAPL64", "USB",
         "USB\\VID_05AC&PID_12A8&REV_0E06", "USBHUB3"},
        {"phone-wpd", "USB\\VID_04E8&PID_6860&MI_00\\7&", u"{EEC5AD98-8080-425F-922A-DABF3DE3F69A}",
         "WPD", "WUDFRd", "USB", "USB\\VID_04E8&PID_6860&REV_0400&MI_00", "dg_ssudbus"},
        {"blackberry", "USB\\VID_0FCA&PID_8004&MI_00\\7&",
         u"{36FC9E60-C465-11CF-8056-444553540000}", "USB", "RimUsb", "USB",
         "USB\\VID_0FCA&PID_8004&REV_0228&MI_00", "usbccgp"},
        {"webcam", "USB\\VID_046D&PID_082D&MI_00\\7&", u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
         "Image", "usbvideo", "USB", "USB\\VID_046D&PID_082D&REV_0011&MI_00", "usbccgp"},
        {"teensy", "HID\\VID_16C0&PID_0478\\7&", u"{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}",
         "HIDClass", "", "HID", "HID\\VID_16C0&PID_0478&REV_0100", "HidUsb"},
        {"card-reader-sd", "PCI\\VEN_1217&DEV_8621&SUBSYS_07A81028&REV_01\\4&2C1A8E7F&0&00E1",
         u"{A0A588A4-C46F-4B37-B7EA-C82FE89870C6}", "SDHost", "sdbus", "PCI",
         "PCI\\VEN_1217&DEV_8621&SUBSYS_07A81028&REV_01", ""},
        {"floppy-internal", "FDC\\GENERIC_FLOPPY_DRIVE\\5&2E2B5E1&0&0",
         u"{4D36E980-E325-11CE-BFC1-08002BE10318}", "FloppyDisk", "flpydisk", "FDC",
         "FDC\\GENERIC_FLOPPY_DRIVE", "fdc"},
        {"zip-drive", "PCI\\VEN_1415&DEV_C118&SUBSYS_00001415&REV_00\\4&1E0F6B2A&0&00E5",
         u"{4D36E978-E325-11CE-BFC1-08002BE10318}", "Ports", "oxpciepp", "PCI",
         "PCI\\VEN_1415&DEV_C118&SUBSYS_00001415&REV_00", ""},
        {"usb-network-adapter", "USB\\VID_18D1&PID_4EE3&MI_00\\7&",
         u"{4D36E972-E325-11CE-BFC1-08002BE10318}", "Net", "usb_rndisx", "USB",
         "USB\\VID_18D1&PID_4EE3&REV_0440&MI_00", "usbccgp"},
        {"cdrom-sata", "SCSI\\CDROM&VEN_TSSTCORP&PROD_CDDVDW_SH-224DB\\4&2BD7F811&0&020000",
         u"{4D36E965-E325-11CE-BFC1-08002BE10318}", "CDROM", "cdrom", "SCSI",
         "SCSI\\CdRomTSSTcorpCDDVDW_SH-224DBSB00", ""},
    };
    for (const SetupView& c : cases) {
        SCOPED_TRACE(c.templateName);
        // A fresh machine for each case means only the base machine's nodes and this template's
        // nodes can be enumerated.
        TempMachine machine;
        const CommandResult plugged = Wardline({"machine", "plug", c.templateName});
        ASSERT_EQ(plugged.exitCode, 0) << plugged.err;

        WinError error = ERROR_SUCCESS;
        // DIGCF_PRESENT limits the set to present nodes of the class, the same view the
        // recognizers get.
        const auto set =
            setup::DeviceInfoSet::GetClassDevs(c.classGuid, setup::DIGCF_PRESENT, error);
        ASSERT_TRUE(set) << "error " << error;
        setup::DeviceInfoData found;
        std::string foundId;
        setup::DeviceInfoData device;
        // Enumeration stops at the first index whose call does not return success.
        for (DWORD i = 0; set->EnumDeviceInfo(i, device) == ERROR_SUCCESS; ++i) {
            char16_t id[256] = {};
            DWORD required = 0;
            ASSERT_EQ(set->GetDeviceInstanceId(device, id, 256, &required), ERROR_SUCCESS);
            // Ids that end in a per-plug part are matched on what comes before it.
            if (text::ToUtf8(id).rfind(c.instanceId, 0) == 0) {
                // A second match would make the examined node ambiguous, so it fails the case.
                ASSERT_TRUE(foundId.empty()) << "two nodes match " << c.instanceId;
                found = device;
                foundId = text::ToUtf8(id);
            }
        }
        ASSERT_FALSE(foundId.empty()) << c.instanceId << " is not among the class's nodes";
        // All five checks read from the one node that matched.
        EXPECT_EQ(Property(*set, found, setup::SPDRP_CLASS), c.className);
        EXPECT_EQ(Property(*set, found, setup::SPDRP_SERVICE), c.service);
        EXPECT_EQ(Property(*set, found, setup::SPDRP_ENUMERATOR_NAME), c.enumerator);
        EXPECT_EQ(Property(*set, found, setup::SPDRP_HARDWAREID), c.firstHardwareId);
        EXPECT_EQ(ParentService(found.devInst), c.parentService);
    }
}

}  // namespace
