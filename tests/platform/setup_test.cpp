// The Setup and Configuration Manager view of the model's device tree: what the service's
// recognizers read about a plugged USB stick, the walk between nodes, the buffer protocol of
// the property calls, and what a removed device leaves behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/registry.h"
#include "platform/setup.h"
#include "platform/sim/device_sim.h"
#include "platform/text.h"
#include "support/devices.h"
#include "support/temp_machine.h"

using namespace plat;
using namespace plat::setup;

namespace {

// The stick's USB node and the storage node below it. Both ids end in the same serial.
constexpr char16_t kStickId[] = u"USB\\VID_0781&PID_5567\\4C530001230423116293";
constexpr char16_t kDiskId[] =
    u"USBSTOR\\DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00\\4C530001230423116293&0";

std::u16string ClassText(const GUID& guid) {
    return GuidToString(guid);
}

// Collects the instance id of every element in index order, until EnumDeviceInfo fails.
std::vector<std::u16string> Ids(const DeviceInfoSet& set) {
    std::vector<std::u16string> ids;
    DeviceInfoData data;
    for (DWORD i = 0; set.EnumDeviceInfo(i, data) == ERROR_SUCCESS; ++i) {
        char16_t id[256];
        EXPECT_EQ(set.GetDeviceInstanceId(data, id, 256, nullptr), ERROR_SUCCESS);
        ids.emplace_back(id);
    }
    return ids;
}

// Asks for the length first, then reads with one extra character for the terminator and trims back
// to the length. Either failure, including that of an unknown handle, gives "(none)".
std::u16string DeviceId(DEVINST devInst) {
    DWORD size = 0;
    if (CM_Get_Device_ID_Size(size, devInst) != CR_SUCCESS) return u"(none)";
    std::u16string id(size + 1, u'\0');
    if (CM_Get_Device_ID(devInst, id.data(), size + 1) != CR_SUCCESS) return u"(none)";
    id.resize(size);
    return id;
}

// The first text of a property read the way the recognizers read it.
std::u16string Property(const DeviceInfoSet& set, const DeviceInfoData& device, DWORD property) {
    // The first call must report ERROR_INSUFFICIENT_BUFFER and the size needed in bytes; any other
    // answer, a missing property included, gives "(none)". For "USBSTOR", 16 bytes make a buffer
    // of 9 characters, and the extra character keeps the text terminated. Returning data() stops
    // at the first null, so a multi-string yields only its first entry.
    DWORD type = 0, required = 0;
    if (set.GetDeviceRegistryProperty(device, property, &type, nullptr, 0, &required) !=
        ERROR_INSUFFICIENT_BUFFER)
        return u"(none)";
    std::vector<char16_t> buffer(required / 2 + 1);
    if (set.GetDeviceRegistryProperty(device, property, &type, buffer.data(), required, nullptr) !=
        ERROR_SUCCESS)
        return u"(failed)";
    return buffer.data();
}

class SetupTest : public ::testing::Test {
protected:
    // Every test starts with the stick plugged, and stick_ keeps the record of that plug.
    void SetUp() override { stick_ = PlugTemplate("usb-stick"); }

    // The stick's element in a set of the USB setup class.
    DeviceInfoData FindStick(const DeviceInfoSet& set) {
        DeviceInfoData data;
        for (DWORD i = 0; set.EnumDeviceInfo(i, data) == ERROR_SUCCESS; ++i) {
            char16_t id[256];
            set.GetDeviceInstanceId(data, id, 256, nullptr);
            if (std::u16string(id) == kStickId) return data;
        }
        ADD_FAILURE() << "the stick is not in the set";
        return {};
    }

    TempMachine machine_;
    devices::Change stick_;
};

TEST_F(SetupTest, PluggedStickReadsAsTheRecognizersExpect) {
    // The plug record names the stick by the UTF-8 form of kStickId.
    ASSERT_EQ(stick_.instanceId, text::ToUtf8(kStickId));
    WinError error = ERROR_SUCCESS;
    auto set =
        DeviceInfoSet::GetClassDevs(ClassText(guids::GUID_DEVCLASS_USB), DIGCF_PRESENT, error);
    ASSERT_TRUE(set) << error;
    const DeviceInfoData stick = FindStick(*set);
    EXPECT_EQ(stick.classGuid, u"{36FC9E60-C465-11CF-8056-444553540000}");
    EXPECT_EQ(Property(*set, stick, SPDRP_SERVICE), u"USBSTOR");
    EXPECT_EQ(Property(*set, stick, SPDRP_CLASS), u"USB");
    EXPECT_EQ(Property(*set, stick, SPDRP_ENUMERATOR_NAME), u"USB");
    EXPECT_EQ(Property(*set, stick, SPDRP_HARDWAREID), u"USB\\VID_0781&PID_5567&REV_0100");
    EXPECT_EQ(Property(*set, stick, SPDRP_DEVICEDESC), u"USB Mass Storage Device");
    EXPECT_EQ(Property(*set, stick, SPDRP_LOCATION_INFORMATION), u"Port_#0002.Hub_#0001");
    // Only checks that some object name exists, not its text.
    EXPECT_NE(Property(*set, stick, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME), u"(none)");

    // Its storage child carries the names, and the volume hangs below the disk.
    DEVINST disk = 0, volume = 0, parent = 0;
    // The first-child chain runs from the stick to the disk, and from the disk to the volume.
    ASSERT_EQ(CM_Get_Child(disk, stick.devInst), CR_SUCCESS);
    EXPECT_EQ(DeviceId(disk), kDiskId);
    ASSERT_EQ(CM_Get_Child(volume, disk), CR_SUCCESS);
    EXPECT_EQ(DeviceId(volume).substr(0, 15), u"STORAGE\\Volume\\");
    // The stick sits on a USB root hub, so its parent bus reads as USB.
    ASSERT_EQ(CM_Get_Parent(parent, stick.devInst), CR_SUCCESS);
    char16_t enumerator[64];
    // The size is passed in bytes: 64 characters make 128.
    DWORD size = sizeof enumerator;
    ASSERT_EQ(CM_Get_DevNode_Registry_Property(parent, CM_DRP_ENUMERATOR_NAME, nullptr, enumerator,
                                               &size),
              CR_SUCCESS);
    EXPECT_EQ(std::u16string(enumerator), u"USB");
    char16_t classGuid[64];
    size = sizeof classGuid;
    ASSERT_EQ(CM_Get_DevNode_Registry_Property(disk, CM_DRP_CLASSGUID, nullptr, classGuid, &size),
              CR_SUCCESS);
    EXPECT_EQ(std::u16string(classGuid), ClassText(guids::GUID_DEVCLASS_DISKDRIVE));

    DWORD status = 0, problem = 0;
    ASSERT_EQ(CM_Get_DevNode_Status(status, problem, stick.devInst), CR_SUCCESS);
    // Only these four bits are compared, so the other status bits do not matter: started, driver
    // loaded, removable, no problem.
    EXPECT_EQ(status & (DN_STARTED | DN_DRIVER_LOADED | DN_REMOVABLE | DN_HAS_PROBLEM),
              DN_STARTED | DN_DRIVER_LOADED | DN_REMOVABLE);
    EXPECT_EQ(problem, 0u);
}

TEST_F(SetupTest, InterfaceSetsListTheDisksWithTheirPaths) {
    WinError error = ERROR_SUCCESS;
    const std::u16string diskClass = ClassText(guids::GUID_DEVINTERFACE_DISK);
    auto set = DeviceInfoSet::GetClassDevs(diskClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, error);
    ASSERT_TRUE(set) << error;
    std::vector<std::u16string> paths;
    DeviceInterfaceData iface;
    for (DWORD i = 0; set->EnumDeviceInterfaces(diskClass, i, iface) == ERROR_SUCCESS; ++i) {
        // A null call reports the path length in characters, terminator included. The path is
        // sized to it, and resize drops the terminator afterwards.
        DWORD required = 0;
        ASSERT_EQ(set->GetDeviceInterfaceDetail(iface, nullptr, 0, &required, nullptr),
                  ERROR_INSUFFICIENT_BUFFER);
        std::u16string path(required, u'\0');
        DeviceInfoData owner;
        ASSERT_EQ(set->GetDeviceInterfaceDetail(iface, path.data(), required, nullptr, &owner),
                  ERROR_SUCCESS);
        path.resize(required - 1);
        // The owner element returned with the detail is the interface's own device.
        EXPECT_EQ(owner.devInst, iface.device.devInst);
        EXPECT_EQ(iface.flags & SPINT_ACTIVE, SPINT_ACTIVE);
        paths.push_back(path);
    }
    // The system disk and the stick's disk, nothing else.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1],
              u"\\\\?\\USBSTOR#DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00#4C530001230423116293&0"
              u"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    // Elements come in the same order as the interfaces, so the second element is the stick's
    // disk.
    EXPECT_EQ(Ids(*set)[1], kDiskId);
}

TEST_F(SetupTest, UnplugLeavesStaleHandlesFailing) {
    WinError error = ERROR_SUCCESS;
    // This set is taken before the unplug, so it still holds the stick's element afterwards.
    auto before =
        DeviceInfoSet::GetClassDevs(ClassText(guids::GUID_DEVCLASS_USB), DIGCF_PRESENT, error);
    ASSERT_TRUE(before);
    const DeviceInfoData stick = FindStick(*before);
    devices::Change change;
    std::string message;
    ASSERT_EQ(devices::Unplug(text::ToUtf8(kStickId), change, message), ERROR_SUCCESS) << message;

    DWORD required = 0;
    // The stale element fails with ERROR_NO_SUCH_DEVINST, and the old handle fails with
    // CR_NO_SUCH_DEVNODE for both locate and child queries.
    EXPECT_EQ(
        before->GetDeviceRegistryProperty(stick, SPDRP_SERVICE, nullptr, nullptr, 0, &required),
        ERROR_NO_SUCH_DEVINST);
    DEVINST located = 0, child = 0;
    EXPECT_EQ(CM_Locate_DevNode(located, kStickId), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(CM_Get_Child(child, stick.devInst), CR_NO_SUCH_DEVNODE);
    auto after =
        DeviceInfoSet::GetClassDevs(ClassText(guids::GUID_DEVCLASS_USB), DIGCF_PRESENT, error);
    // A set taken after the unplug no longer lists the stick.
    for (const std::u16string& id : Ids(*after)) EXPECT_NE(id, kStickId);
    // The handle is not reused by the next device.
    PlugTemplate("usb-stick");
    ASSERT_EQ(CM_Locate_DevNode(located, kStickId), CR_SUCCESS);
    // The replugged stick is found again, but under a new handle.
    EXPECT_NE(located, stick.devInst);
}

struct BufferCase {
    const char* name;
    DWORD property;
    DWORD type;
    std::u16string firstText;  // empty for a number
};

TEST_F(SetupTest, PropertiesReportTheirSizeAndTypeWhenTheBufferIsShort) {
    const BufferCase cases[] = {
        {"text", SPDRP_SERVICE, reg::REG_SZ, u"USBSTOR"},
        {"multi-string", SPDRP_COMPATIBLEIDS, reg::REG_MULTI_SZ,
         u"USB\\Class_08&SubClass_06&Prot_50"},
        {"number", SPDRP_CAPABILITIES, reg::REG_DWORD, u""},
    };
    WinError error = ERROR_SUCCESS;
    auto set =
        DeviceInfoSet::GetClassDevs(ClassText(guids::GUID_DEVCLASS_USB), DIGCF_PRESENT, error);
    ASSERT_TRUE(set);
    const DeviceInfoData stick = FindStick(*set);
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0, required = 0;
        // The null call reports the type and the byte size. A buffer one byte short also fails and
        // reports the same size; the exact size succeeds.
        ASSERT_EQ(set->GetDeviceRegistryProperty(stick, c.property, &type, nullptr, 0, &required),
                  ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(type, c.type);
        std::vector<std::uint8_t> buffer(required);
        DWORD again = 0;
        EXPECT_EQ(set->GetDeviceRegistryProperty(stick, c.property, &type, buffer.data(),
                                                 required - 1, &again),
                  ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(again, required);
        ASSERT_EQ(set->GetDeviceRegistryProperty(stick, c.property, &type, buffer.data(), required,
                                                 nullptr),
                  ERROR_SUCCESS);
        if (c.type == reg::REG_DWORD) {
            // A number is four bytes, and none of the text checks below apply to it.
            EXPECT_EQ(required, 4u);
            continue;
        }
        const auto* text = reinterpret_cast<const char16_t*>(buffer.data());
        EXPECT_EQ(std::u16string(text), c.firstText);
        // Terminated, and a multi-string once more at its end.
        EXPECT_EQ(text[required / 2 - 1], u'\0');
        if (c.type == reg::REG_MULTI_SZ) {
            EXPECT_EQ(text[required / 2 - 2], u'\0');
        }
        // The Configuration Manager answers the same property under its own code.
        DWORD cmSize = 0;
        // For these properties the Configuration Manager code is the Setup code plus one. It
        // reports CR_BUFFER_SMALL with the same byte size.
        EXPECT_EQ(CM_Get_DevNode_Registry_Property(stick.devInst, c.property + 1, nullptr, nullptr,
                                                   &cmSize),
                  CR_BUFFER_SMALL);
        EXPECT_EQ(cmSize, required);
    }
    DWORD required = 0;
    // The stick has no friendly name. Setup answers ERROR_INVALID_DATA, while the Configuration
    // Manager answers CR_NO_SUCH_VALUE.
    EXPECT_EQ(
        set->GetDeviceRegistryProperty(stick, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &required),
        ERROR_INVALID_DATA);
    DWORD size = 0;
    EXPECT_EQ(CM_Get_DevNode_Registry_Property(stick.devInst, CM_DRP_FRIENDLYNAME, nullptr, nullptr,
                                               &size),
              CR_NO_SUCH_VALUE);
    char16_t shortId[8];
    DWORD chars = 0;
    EXPECT_EQ(set->GetDeviceInstanceId(stick, shortId, 8, &chars), ERROR_INSUFFICIENT_BUFFER);
    // Eight characters are too few, and the reported count is the id's length plus one for the
    // terminator.
    EXPECT_EQ(chars, std::u16string_view(kStickId).size() + 1);
    EXPECT_EQ(CM_Get_Device_ID(stick.devInst, shortId, 8), CR_BUFFER_SMALL);
}

TEST_F(SetupTest, WalkVisitsEveryNodeOnceFromTheRoot) {
    // The model's node rows give the count the walk must reach.
    std::vector<model::NodeRow> nodes;
    ASSERT_EQ(model::WithDb(false, [&](sqlite3* db) { return model::ReadNodes(db, nodes); }),
              ERROR_SUCCESS);
    DEVINST root = 0, none = 0;
    // An empty id locates the root, HTREE\ROOT\0, which has neither a parent nor a sibling.
    ASSERT_EQ(CM_Locate_DevNode(root, u""), CR_SUCCESS);
    EXPECT_EQ(DeviceId(root), u"HTREE\\ROOT\\0");
    EXPECT_EQ(CM_Get_Parent(none, root), CR_NO_SUCH_DEVNODE);
    std::vector<std::u16string> seen;
    // Depth first: each node, then its first child and that child's siblings. Every child must
    // name the node as its parent, and the total must equal the model's row count.
    std::function<void(DEVINST)> walk = [&](DEVINST node) {
        seen.push_back(DeviceId(node));
        DEVINST child = 0;
        for (CONFIGRET cr = CM_Get_Child(child, node); cr == CR_SUCCESS;
             cr = CM_Get_Sibling(child, child)) {
            DEVINST parent = 0;
            EXPECT_EQ(CM_Get_Parent(parent, child), CR_SUCCESS);
            EXPECT_EQ(parent, node);
            walk(child);
        }
    };
    walk(root);
    EXPECT_EQ(seen.size(), nodes.size());
    // The built-in adapters are the ones the network tables name.
    for (const char16_t* id : {u"PCI\\VEN_8086&DEV_2723&SUBSYS_00848086&REV_1A\\4&2F3C5D1&0&00E0",
                               u"PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043&REV_00\\3&11583659&0&FE"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), id), seen.end()) << text::ToUtf8(id);
    EXPECT_EQ(CM_Get_Sibling(none, root), CR_NO_SUCH_DEVNODE);
    // Handle 0 is invalid, which differs from a valid node that has no child.
    EXPECT_EQ(CM_Get_Child(none, 0), CR_INVALID_DEVNODE);
}

TEST_F(SetupTest, DisabledNodeReportsTheDisabledProblem) {
    DEVINST stick = 0;
    ASSERT_EQ(CM_Locate_DevNode(stick, kStickId), CR_SUCCESS);
    // Setting disabled=1 directly in dev_nodes for the stick's handle is enough for the status to
    // show a problem. A nonzero sqlite3_exec result becomes ERROR_DATABASE_FAILURE.
    ASSERT_EQ(model::WithDb(true,
                            [&](sqlite3* db) {
                                const std::string sql =
                                    "UPDATE dev_nodes SET disabled=1 WHERE handle=" +
                                    std::to_string(stick);
                                return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)
                                           ? ERROR_DATABASE_FAILURE
                                           : ERROR_SUCCESS;
                            }),
              ERROR_SUCCESS);
    DWORD status = 0, problem = 0;
    ASSERT_EQ(CM_Get_DevNode_Status(status, problem, stick), CR_SUCCESS);
    // A disabled node has a problem and is not started.
    EXPECT_EQ(status & (DN_HAS_PROBLEM | DN_STARTED), DN_HAS_PROBLEM);
    EXPECT_EQ(problem, CM_PROB_DISABLED);
}

TEST_F(SetupTest, BadClassArgumentsFail) {
    WinError error = ERROR_SUCCESS;
    // A malformed GUID gives ERROR_INVALID_CLASS. An empty class gives ERROR_INVALID_PARAMETER
    // unless DIGCF_ALLCLASSES is set.
    EXPECT_FALSE(DeviceInfoSet::GetClassDevs(u"{not-a-guid}", DIGCF_PRESENT, error));
    EXPECT_EQ(error, ERROR_INVALID_CLASS);
    EXPECT_FALSE(DeviceInfoSet::GetClassDevs(u"", DIGCF_PRESENT, error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    auto all = DeviceInfoSet::GetClassDevs(u"", DIGCF_PRESENT | DIGCF_ALLCLASSES, error);
    ASSERT_TRUE(all);
    DeviceInfoData data;
    // Index 1000 is past the end of the all-classes set, so enumeration gives ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(all->EnumDeviceInfo(1000, data), ERROR_NO_MORE_ITEMS);
}

}  // namespace
