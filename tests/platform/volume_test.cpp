// The volume functions and storage queries over the model: every call the volume map makes,
// for a plugged stick, a two-partition disk, a USB CD drive, and the system disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/model/devtree_store.h"
#include "platform/model/drive_links.h"
#include "platform/model/model.h"
#include "platform/sim/device_sim.h"
#include "platform/sim/device_template.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "support/devices.h"
#include "support/temp_machine.h"

using namespace plat;
using namespace plat::volume;

namespace {

// The workstation's own volumes: C: and D: on the system disk, the empty DVD drive X:.
constexpr size_t kBuiltInVolumes = 3;

// Lists every volume name through VolumeFind, in enumeration order, using a 64-char buffer that is
// large enough for a volume name.
std::vector<std::u16string> AllVolumes() {
    std::vector<std::u16string> names;
    char16_t name[64];
    WinError error = ERROR_SUCCESS;
    // First returns null with error set when nothing can be listed; the empty result then fails
    // the callers' size checks.
    auto find = VolumeFind::First(name, 64, error);
    if (!find) return names;
    // First has already written the first name into the buffer, so the do-while stores it before
    // calling Next.
    do names.emplace_back(name);
    while (find->Next(name, 64) == ERROR_SUCCESS);
    // Checks that the loop ended because the list was exhausted and not because of some other
    // error.
    EXPECT_EQ(find->Next(name, 64), ERROR_NO_MORE_FILES);
    return names;
}

std::u16string VolumeOf(std::u16string_view mountPoint) {
    char16_t name[64];
    const WinError e = GetVolumeNameForVolumeMountPoint(mountPoint, name, 64);
    // Turns a failure into the text "error N", so tests can compare failures and names as strings,
    // as the unplug test does with u"error 2".
    return e ? u"error " + text::ToUtf16(std::to_string(e)) : std::u16string(name);
}

std::vector<std::u16string> PathsOf(const std::u16string& volumeName) {
    DWORD length = 0;
    char16_t probe[1];
    // A one-character buffer must fail with ERROR_MORE_DATA and report in length how many char16_t
    // the full list needs, terminators included.
    EXPECT_EQ(GetVolumePathNamesForVolumeName(volumeName, probe, 1, &length), ERROR_MORE_DATA);
    std::vector<char16_t> buffer(length);
    EXPECT_EQ(GetVolumePathNamesForVolumeName(volumeName, buffer.data(), length, &length),
              ERROR_SUCCESS);
    std::vector<std::u16string> paths;
    // Walks a list of NUL-terminated strings that ends with an empty string; for example "C:\\", a
    // NUL and a closing NUL yields one entry.
    for (const char16_t* p = buffer.data(); *p; p += std::char_traits<char16_t>::length(p) + 1)
        paths.emplace_back(p);
    return paths;
}

STORAGE_DEVICE_NUMBER Number(std::u16string_view path) {
    WinError error = ERROR_SUCCESS;
    auto handle = DeviceHandle::Open(path, error);
    // Starts at 99 in every field, so a failed open or ioctl returns values that no expectation
    // matches, while ADD_FAILURE lets the test continue.
    STORAGE_DEVICE_NUMBER number{99, 99, 99};
    if (!handle) {
        ADD_FAILURE() << "open " << text::ToUtf8(path) << ": error " << error;
        return number;
    }
    DWORD returned = 0;
    EXPECT_EQ(handle->IoControl(IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                &returned),
              ERROR_SUCCESS);
    // The ioctl must fill the whole structure, not only part of it.
    EXPECT_EQ(returned, sizeof number);
    return number;
}

std::string DescriptorText(const std::vector<std::uint8_t>& answer, DWORD offset) {
    // An offset of 0 means the descriptor has no such string. Otherwise the string is read from
    // that byte of the answer up to its NUL, which must lie inside the answer.
    return offset ? std::string(reinterpret_cast<const char*>(answer.data() + offset)) : "";
}

class VolumeTest : public ::testing::Test {
protected:
    // Each test gets its own machine, whose root() holds the dosdevices, media and kavflt folders
    // checked below.
    TempMachine machine_;
};

TEST_F(VolumeTest, SystemDiskAndEmptyDvdDrive) {
    const std::vector<std::u16string> volumes = AllVolumes();
    // Relies on enumeration order: the first volume is C:, the second D:, and the third belongs to
    // the DVD drive X:.
    ASSERT_EQ(volumes.size(), kBuiltInVolumes);
    EXPECT_EQ(PathsOf(volumes[0]), std::vector<std::u16string>{u"C:\\"});
    EXPECT_EQ(VolumeOf(u"C:\\"), volumes[0]);
    EXPECT_EQ(PathsOf(volumes[1]), std::vector<std::u16string>{u"D:\\"});
    EXPECT_EQ(GetDriveType(u"C:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveType(u"D:\\"), DRIVE_FIXED);
    EXPECT_EQ(GetDriveType(u"X:\\"), DRIVE_CDROM);
    EXPECT_EQ(GetDriveType(u"Q:\\"), DRIVE_NO_ROOT_DIR);
    const STORAGE_DEVICE_NUMBER c = Number(u"\\\\.\\C:");
    EXPECT_EQ(c.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(c.DeviceNumber, 0u);
    // C: and D: are partitions 3 and 4 of disk 0.
    EXPECT_EQ(c.PartitionNumber, 3u);
    // The data partition shares the system disk.
    const STORAGE_DEVICE_NUMBER d = Number(u"\\\\.\\D:");
    EXPECT_EQ(d.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(d.DeviceNumber, 0u);
    EXPECT_EQ(d.PartitionNumber, 4u);
    VolumeInformation info;
    ASSERT_EQ(GetVolumeInformation(u"C:\\", info), ERROR_SUCCESS);
    EXPECT_EQ(info.fileSystemName, u"NTFS");
    std::uint64_t available = 0, total = 0, free = 0;
    // Accepts a directory inside the volume, not only its root. The total of 268'435'456'000 bytes
    // is 250 × 1'073'741'824.
    ASSERT_EQ(GetDiskFreeSpaceEx(u"C:\\Windows", &available, &total, &free), ERROR_SUCCESS);
    EXPECT_EQ(total, 268435456000u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, free);
    // The DVD drive keeps its letter, but has nothing to read.
    EXPECT_EQ(GetVolumeInformation(u"X:\\", info), ERROR_NOT_READY);
    EXPECT_EQ(GetDiskFreeSpaceEx(u"X:\\", &available, &total, &free), ERROR_NOT_READY);
    EXPECT_EQ(Number(u"\\\\.\\X:").DeviceType, FILE_DEVICE_CD_ROM);
}

TEST_F(VolumeTest, StickVolumeThroughEveryPath) {
    const devices::Change stick = PlugTemplate("usb-stick");
    ASSERT_EQ(stick.letters, std::vector<std::string>{"E:"});
    const std::vector<std::u16string> volumes = AllVolumes();
    ASSERT_EQ(volumes.size(), kBuiltInVolumes + 1);
    // A newly plugged volume is listed after the built-in ones, so the last entry is the stick's
    // volume.
    const std::u16string name = volumes.back();
    EXPECT_EQ(PathsOf(name), std::vector<std::u16string>{u"E:\\"});
    EXPECT_EQ(VolumeOf(u"E:\\"), name);
    // The volume name itself, and below the volume's interface path with a trailing backslash,
    // both resolve to the same name.
    EXPECT_EQ(VolumeOf(name), name);
    const std::u16string volumeInterface =
        u"\\\\?\\STORAGE#Volume#_??_USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer_Blade&Rev_1.00#"
        u"4C530001230423116293&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}#"
        u"{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
    EXPECT_EQ(VolumeOf(volumeInterface + u"\\"), name);
    EXPECT_EQ(GetDriveType(u"E:\\"), DRIVE_REMOVABLE);

    char16_t dos[64];
    DWORD written = 0;
    ASSERT_EQ(QueryDosDevice(u"E:", dos, 64, &written), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(dos).substr(0, 22), u"\\Device\\HarddiskVolume");
    // written counts the device name, its own NUL and the NUL that closes the list, so it is the
    // length plus 2. The 22 characters compared above are the "\\Device\\HarddiskVolume" prefix,
    // before the volume's number.
    EXPECT_EQ(written, std::char_traits<char16_t>::length(dos) + 2);

    const STORAGE_DEVICE_NUMBER volume = Number(u"\\\\.\\E:");
    const STORAGE_DEVICE_NUMBER disk = Number(
        u"\\\\?\\USBSTOR#DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00#4C530001230423116293&0#"
        u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    // The stick is disk 1 because the system disk is 0. Its volume is partition 1, and the disk
    // opened through its interface reports partition 0.
    EXPECT_EQ(volume.DeviceNumber, 1u);
    EXPECT_EQ(volume.PartitionNumber, 1u);
    EXPECT_EQ(disk.DeviceNumber, 1u);
    EXPECT_EQ(disk.PartitionNumber, 0u);

    WinError error = ERROR_SUCCESS;
    auto handle = DeviceHandle::Open(u"\\\\.\\E:", error);
    ASSERT_TRUE(handle) << error;
    const STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
    // Asked with the header alone, the descriptor tells its full size.
    std::vector<std::uint8_t> answer(8);
    DWORD returned = 0;
    ASSERT_EQ(handle->IoControl(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer.data(),
                                8, &returned),
              ERROR_SUCCESS);
    DWORD size = 0;
    std::memcpy(&size, answer.data() + 4, 4);
    // This guarantees the answer holds at least the sizeof descriptor - 4 bytes that the memcpy
    // below reads.
    ASSERT_GT(size, sizeof(STORAGE_DEVICE_DESCRIPTOR) - 4);
    answer.resize(size);
    ASSERT_EQ(handle->IoControl(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer.data(),
                                size, &returned),
              ERROR_SUCCESS);
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    // Copies only the fixed fields and leaves out the struct's last 4 bytes; the strings are read
    // from the answer buffer through their offsets.
    std::memcpy(&descriptor, answer.data(), sizeof descriptor - 4);
    EXPECT_EQ(descriptor.BusType, BusTypeUsb);
    EXPECT_EQ(descriptor.RemovableMedia, 1);
    EXPECT_EQ(DescriptorText(answer, descriptor.VendorIdOffset), "SanDisk");
    EXPECT_EQ(DescriptorText(answer, descriptor.ProductIdOffset), "Cruzer Blade");
    EXPECT_EQ(DescriptorText(answer, descriptor.SerialNumberOffset), "4C530001230423116293");

    VOLUME_DISK_EXTENTS extents{};
    ASSERT_EQ(handle->IoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                sizeof extents, &returned),
              ERROR_SUCCESS);
    EXPECT_EQ(extents.NumberOfDiskExtents, 1u);
    EXPECT_EQ(extents.Extents[0].DiskNumber, 1u);
    // The volume is a single extent of 16'008'609'792 bytes on disk 1.
    EXPECT_EQ(extents.Extents[0].ExtentLength, 16008609792);
    // A 16-byte buffer is smaller than sizeof extents, so the call must fail with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(handle->IoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, 16,
                                &returned),
              ERROR_INSUFFICIENT_BUFFER);
    // A control code the volume does not handle must fail with ERROR_INVALID_FUNCTION.
    EXPECT_EQ(handle->IoControl(0x00070000, nullptr, 0, &extents, sizeof extents, &returned),
              ERROR_INVALID_FUNCTION);

    devices::Change change;
    std::string message;
    ASSERT_EQ(devices::Unplug(stick.instanceId, change, message), ERROR_SUCCESS) << message;
    EXPECT_EQ(AllVolumes().size(), kBuiltInVolumes);
    EXPECT_EQ(GetDriveType(u"E:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(VolumeOf(u"E:\\"), u"error 2");
    DWORD length = 0;
    EXPECT_EQ(GetVolumePathNamesForVolumeName(name, dos, 64, &length), ERROR_FILE_NOT_FOUND);
    STORAGE_DEVICE_NUMBER number{};
    // The handle opened before the unplug stays usable as an object, but every query through it
    // now fails with ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_EQ(handle->IoControl(IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                &returned),
              ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(DeviceHandle::Open(u"\\\\.\\E:", error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumeTest, TwoPartitionsShareTheirDisk) {
    PlugTemplate("usb-disk-2part");
    const STORAGE_DEVICE_NUMBER first = Number(u"\\\\.\\E:");
    const STORAGE_DEVICE_NUMBER second = Number(u"\\\\.\\F:");
    // Both partitions report the same disk number, differ only in partition number, and get
    // distinct volume names and device names.
    EXPECT_EQ(first.DeviceNumber, second.DeviceNumber);
    EXPECT_EQ(first.PartitionNumber, 1u);
    EXPECT_EQ(second.PartitionNumber, 2u);
    EXPECT_EQ(GetDriveType(u"F:\\"), DRIVE_FIXED);
    EXPECT_NE(VolumeOf(u"E:\\"), VolumeOf(u"F:\\"));
    char16_t e[64], f[64];
    DWORD written = 0;
    ASSERT_EQ(QueryDosDevice(u"E:", e, 64, &written), ERROR_SUCCESS);
    ASSERT_EQ(QueryDosDevice(u"F:", f, 64, &written), ERROR_SUCCESS);
    EXPECT_NE(std::u16string(e), std::u16string(f));
}

// Returns only the first extent. On an open failure it records the failure and returns a zeroed
// extent, so the offsets compared afterwards also fail.
DISK_EXTENT ExtentOf(std::u16string_view volumePath) {
    DISK_EXTENT extent{};
    WinError error = ERROR_SUCCESS;
    auto handle = DeviceHandle::Open(volumePath, error);
    EXPECT_TRUE(handle) << "error " << error;
    if (!handle) return extent;
    VOLUME_DISK_EXTENTS extents{};
    DWORD returned = 0;
    EXPECT_EQ(handle->IoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                sizeof extents, &returned),
              ERROR_SUCCESS);
    return extents.Extents[0];
}

// --size is the disk's; --content and --letter go to the first volume.
TEST_F(VolumeTest, PlugOptionsOfATwoPartitionDisk) {
    const std::filesystem::path content = machine_.root() / "import";
    std::filesystem::create_directories(content / "docs");
    std::ofstream(content / "docs" / "a.txt") << "hello";
    devices::PlugOptions options;
    options.size = 1000000000;
    options.content = content;
    options.letter = "G";
    const devices::Change disk = PlugTemplate("usb-disk-2part", options);
    // The requested letter G goes to the first volume, and the second volume takes the next free
    // letter, E.
    ASSERT_EQ(disk.letters, (std::vector<std::string>{"G:", "E:"}));

    std::uint64_t first = 0, second = 0, ignored = 0;
    ASSERT_EQ(GetDiskFreeSpaceEx(u"G:\\", &ignored, &first, &ignored), ERROR_SUCCESS);
    ASSERT_EQ(GetDiskFreeSpaceEx(u"E:\\", &ignored, &second, &ignored), ERROR_SUCCESS);
    // The 1'000'000'000 bytes given by --size are split between the two volumes, so their totals
    // add up to it.
    EXPECT_EQ(first + second, 1000000000u);
    EXPECT_GT(first, second);  // the template's first partition is the larger one
    // The partitions still follow each other on the disk without overlapping.
    const DISK_EXTENT g = ExtentOf(u"\\\\.\\G:");
    const DISK_EXTENT e = ExtentOf(u"\\\\.\\E:");
    // The first partition starts 1'048'576 bytes (1 MiB) into the disk.
    EXPECT_EQ(g.StartingOffset, 1048576);
    EXPECT_EQ(g.ExtentLength, static_cast<std::int64_t>(first));
    EXPECT_EQ(e.StartingOffset, g.StartingOffset + g.ExtentLength);
    EXPECT_EQ(e.ExtentLength, static_cast<std::int64_t>(second));

    const std::filesystem::path drives = machine_.root() / "dosdevices";
    // The imported tree lands only in the first volume's folder; the second volume's folder stays
    // empty.
    EXPECT_TRUE(std::filesystem::is_regular_file(drives / "g:" / "docs" / "a.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(drives / "e:"));
}

TEST_F(VolumeTest, SizeTooSmallToShareAddsNothing) {
    devices::DeviceTemplate device;
    std::string message;
    ASSERT_TRUE(
        devices::LoadTemplate(BinDir() / "devices" / "usb-disk-2part.json", device, message))
        << message;
    devices::PlugOptions options;
    options.size = 1;
    devices::Change change;
    // Calls Plug directly instead of PlugTemplate, so the failure code and message can be checked.
    EXPECT_EQ(devices::Plug(device, options, change, message), ERROR_INVALID_PARAMETER);
    EXPECT_NE(message.find("--size 1 is too small"), std::string::npos) << message;
    EXPECT_EQ(AllVolumes().size(), kBuiltInVolumes);
    // An empty media folder shows that the failed plug created no volume folder.
    EXPECT_TRUE(std::filesystem::is_empty(machine_.root() / "media"));
}

TEST_F(VolumeTest, UsbCdRomIsFoundThroughItsVolumeInterface) {
    const devices::Change cd = PlugTemplate("usb-cdrom");
    ASSERT_EQ(cd.letters, std::vector<std::string>{"E:"});
    // As the volume map builds it from the CD-ROM node's instance id.
    std::u16string path = u"\\\\?\\";
    for (const char c :
         std::string("USBSTOR\\CDROM&VEN_HL-DT-ST&PROD_DVDRAM_GP65NB60&REV_RF01\\KZ8E4FA5512&0"))
        path += c == '\\' ? u'#' : static_cast<char16_t>(c);
    path += u"#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}\\";
    EXPECT_EQ(VolumeOf(path), VolumeOf(u"E:\\"));
    EXPECT_EQ(GetDriveType(u"E:\\"), DRIVE_CDROM);
    // The same device's CD-ROM interface is no volume.
    std::u16string cdromInterface =
        path.substr(0, path.size() - 39) + u"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}\\";
    EXPECT_EQ(VolumeOf(cdromInterface), u"error 1");
    const STORAGE_DEVICE_NUMBER number = Number(u"\\\\.\\E:");
    EXPECT_EQ(number.DeviceType, FILE_DEVICE_CD_ROM);
    EXPECT_EQ(number.DeviceNumber, 1u);  // the DVD drive of the workstation is CdRom0
    char16_t dos[64];
    DWORD written = 0;
    ASSERT_EQ(QueryDosDevice(u"E:", dos, 64, &written), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(dos), u"\\Device\\CdRom1");
    WinError error = ERROR_SUCCESS;
    auto handle = DeviceHandle::Open(u"\\\\.\\E:", error);
    ASSERT_TRUE(handle);
    VOLUME_DISK_EXTENTS extents{};
    DWORD returned = 0;
    // A CD volume has no disk extents, so this ioctl is refused.
    EXPECT_EQ(handle->IoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                sizeof extents, &returned),
              ERROR_INVALID_FUNCTION);
}

TEST_F(VolumeTest, ShortBuffersAndMalformedNames) {
    char16_t tiny[10];
    WinError error = ERROR_SUCCESS;
    // Ten characters cannot hold any volume name, so the calls that return one fail with
    // ERROR_FILENAME_EXCED_RANGE.
    EXPECT_FALSE(VolumeFind::First(tiny, 10, error));
    EXPECT_EQ(error, ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(GetVolumeNameForVolumeMountPoint(u"C:\\", tiny, 10), ERROR_FILENAME_EXCED_RANGE);
    // A mount point needs its trailing backslash; "C:" without it is a malformed name, and so is a
    // volume name whose final backslash is removed.
    EXPECT_EQ(GetVolumeNameForVolumeMountPoint(u"C:", tiny, 10), ERROR_INVALID_NAME);
    const std::u16string c = VolumeOf(u"C:\\");
    EXPECT_EQ(GetVolumePathNamesForVolumeName(c.substr(0, c.size() - 1), tiny, 10, nullptr),
              ERROR_INVALID_NAME);
    DWORD written = 0;
    // C:'s device name does not fit in 10 characters, while Q: has no device name at all.
    EXPECT_EQ(QueryDosDevice(u"C:", tiny, 10, &written), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(QueryDosDevice(u"Q:", tiny, 10, &written), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeviceHandle::Open(u"C:", error));
    EXPECT_EQ(error, ERROR_INVALID_NAME);
    EXPECT_FALSE(DeviceHandle::Open(u"\\\\?\\USB#nothing#here", error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumeTest, DisabledStorageDeviceLosesItsVolumes) {
    PlugTemplate("usb-stick");
    ASSERT_EQ(model::WithDb(true,
                            [](sqlite3* db) {
                                // SQLite treats a backslash in LIKE as a literal character unless
                                // an ESCAPE clause is given, so the pattern marks every node whose
                                // instance id starts with USBSTOR\.
                                return sqlite3_exec(db,
                                                    "UPDATE dev_nodes SET disabled=1 WHERE "
                                                    "instance_id LIKE 'USBSTOR\\%'",
                                                    nullptr, nullptr, nullptr)
                                           ? ERROR_DATABASE_FAILURE
                                           : ERROR_SUCCESS;
                            }),
              ERROR_SUCCESS);
    // Changing only the disabled flag in the database is enough for the stick's volume and its
    // letter to disappear.
    EXPECT_EQ(AllVolumes().size(), kBuiltInVolumes);
    EXPECT_EQ(GetDriveType(u"E:\\"), DRIVE_NO_ROOT_DIR);
}

// A template whose second volume cannot be placed adds nothing at all.
TEST_F(VolumeTest, FailedPlugLeavesTheModelAsItWas) {
    devices::DeviceTemplate device;
    std::string message;
    ASSERT_TRUE(
        devices::LoadTemplate(BinDir() / "devices" / "usb-disk-2part.json", device, message))
        << message;
    // The second volume asks for C:, which the system disk already uses, so placing that volume
    // fails.
    device.volumes[1].letter = "C";
    std::vector<model::NodeRow> before, after;
    auto nodes = [](std::vector<model::NodeRow>& rows) {
        return model::WithDb(false, [&](sqlite3* db) { return model::ReadNodes(db, rows); });
    };
    ASSERT_EQ(nodes(before), ERROR_SUCCESS);
    devices::Change change;
    EXPECT_EQ(devices::Plug(device, {}, change, message), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(message, "drive letter C: is in use");
    ASSERT_EQ(nodes(after), ERROR_SUCCESS);
    // The same node count, with no E: link and an empty media folder, shows that the first volume
    // added before the failure was not kept.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(AllVolumes().size(), kBuiltInVolumes);
    EXPECT_TRUE(std::filesystem::is_empty(machine_.root() / "media"));
    EXPECT_FALSE(std::filesystem::exists(machine_.root() / "dosdevices" / "e:"));
}

// While the filter driver filters a volume its letter leads to the driver's mount; a stick that
// takes over the letter of another one must get its own folder, not the old stick's mount.
TEST_F(VolumeTest, LetterKeepsOnlyItsOwnVolumesFilterMount) {
    PlugTemplate("usb-stick");
    const std::string volume = text::ToUtf8(VolumeOf(u"E:\\"));
    const std::filesystem::path ownMount = model::FilterMountPoint(volume);
    ASSERT_FALSE(ownMount.empty()) << volume;
    // The mount point is kavflt/volumes under the machine root, followed by the 36 characters
    // inside the braces of the volume name.
    EXPECT_EQ(ownMount,
              machine_.root() / "kavflt" / "volumes" / volume.substr(volume.find('{') + 1, 36));
    const std::filesystem::path link = machine_.root() / "dosdevices" / "e:";
    // The link's target before the cases tamper with it; SyncDriveLinks must restore it whenever
    // the link leads elsewhere.
    const std::filesystem::path backing = std::filesystem::read_symlink(link);

    struct Case {
        const char* name;
        std::filesystem::path target;
        std::filesystem::path expected;
    };
    const std::filesystem::path otherMount =
        "../kavflt/volumes/00000000-1111-2222-3333-444444444444";
    const std::filesystem::path ownRelative =
        std::filesystem::path("../kavflt/volumes") / ownMount.filename();
    // A link into the volume's own filter mount is kept. A link into another volume's mount, or
    // into the kavflt folder itself, is reset to the backing folder.
    for (const Case& c : {Case{"own mount", ownRelative, ownRelative},
                          Case{"another volume's mount", otherMount, backing},
                          Case{"the kavflt folder itself", "../kavflt", backing}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink(c.target, link);
        ASSERT_EQ(model::SyncDriveLinks(), ERROR_SUCCESS);
        EXPECT_EQ(std::filesystem::read_symlink(link), c.expected);
    }
    // A name whose braces hold something other than such an id, and a name with no braces, give an
    // empty path instead of one built from them.
    EXPECT_TRUE(model::FilterMountPoint("\\\\?\\Volume{../x}\\").empty());
    EXPECT_TRUE(model::FilterMountPoint("\\\\?\\Volume\\").empty());
}

}  // namespace
