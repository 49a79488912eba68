// Volumes, mount points and the storage queries of an opened volume or disk, from the model's
// volume table and the backing folder of each volume: what the volume functions and the storage
// device-control codes answer on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace plat::volume {

inline constexpr WinError ERROR_NO_MORE_FILES = 18;
inline constexpr WinError ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr WinError ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr WinError ERROR_NOT_A_REPARSE_POINT = 4390;

// GetDriveType results.
inline constexpr DWORD DRIVE_UNKNOWN = 0;
inline constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
inline constexpr DWORD DRIVE_REMOVABLE = 2;
inline constexpr DWORD DRIVE_FIXED = 3;
inline constexpr DWORD DRIVE_REMOTE = 4;
inline constexpr DWORD DRIVE_CDROM = 5;
inline constexpr DWORD DRIVE_RAMDISK = 6;

// Device-control codes.
inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;

// DEVICE_TYPE values of STORAGE_DEVICE_NUMBER.
inline constexpr DWORD FILE_DEVICE_CD_ROM = 0x02;
inline constexpr DWORD FILE_DEVICE_DISK = 0x07;

// STORAGE_BUS_TYPE values.
inline constexpr DWORD BusTypeScsi = 1;
inline constexpr DWORD BusTypeAtapi = 2;
inline constexpr DWORD BusTypeAta = 3;
inline constexpr DWORD BusTypeUsb = 7;
inline constexpr DWORD BusTypeSata = 11;
inline constexpr DWORD BusTypeSd = 12;
inline constexpr DWORD BusTypeNvme = 17;

// STORAGE_PROPERTY_QUERY: property id and query type.
inline constexpr DWORD StorageDeviceProperty = 0;
inline constexpr DWORD PropertyStandardQuery = 0;

// Record layouts of the control codes, as Windows lays them out on x64.
struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;  // 0 for a whole disk, 0xFFFFFFFF where there are no partitions
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

struct DISK_EXTENT {
    DWORD DiskNumber;
    std::int64_t StartingOffset;
    std::int64_t ExtentLength;
};
struct VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);

struct STORAGE_PROPERTY_QUERY {
    DWORD PropertyId;
    DWORD QueryType;
    std::uint8_t AdditionalParameters[1];
};

struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    std::uint8_t DeviceType;  // SCSI peripheral type: 0 direct access, 5 CD-ROM
    std::uint8_t DeviceTypeModifier;
    std::uint8_t RemovableMedia;
    std::uint8_t CommandQueueing;
    DWORD VendorIdOffset;  // offsets of NUL-terminated ASCII texts, 0 when absent
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    DWORD BusType;
    DWORD RawPropertiesLength;
    std::uint8_t RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

// FindFirstVolume / FindNextVolume over the volumes present when the search began. Names are
// "\\?\Volume{GUID}\"; a buffer too small fails with ERROR_FILENAME_EXCED_RANGE.
class VolumeFind {
public:
    // ERROR_NO_MORE_FILES when the workstation has no volume.
    static std::unique_ptr<VolumeFind> First(char16_t* name, DWORD chars, WinError& error);
    // ERROR_NO_MORE_FILES past the last one.
    WinError Next(char16_t* name, DWORD chars);

private:
    explicit VolumeFind(std::vector<std::u16string> names) : names_(std::move(names)) {}
    WinError Take(char16_t* name, DWORD chars);
    std::vector<std::u16string> names_;
    size_t next_ = 0;
};

// The mount paths of a volume as a multi-string ("E:\" NUL NUL, or a lone NUL for a volume
// without one). ERROR_MORE_DATA with *returnLength (characters) set when it does not fit.
WinError GetVolumePathNamesForVolumeName(std::u16string_view volumeName, char16_t* buffer,
                                         DWORD chars, DWORD* returnLength);

// The volume name of a mount point ending in a backslash: a drive root "E:\", a volume name,
// or a volume interface path followed by a backslash. ERROR_INVALID_FUNCTION for the path of a
// device that is not a volume.
WinError GetVolumeNameForVolumeMountPoint(std::u16string_view mountPoint, char16_t* buffer,
                                          DWORD chars);

DWORD GetDriveType(std::u16string_view rootPath);

// The target of a DOS device name such as "E:" as a multi-string; *written counts the
// characters stored, both terminators included.
WinError QueryDosDevice(std::u16string_view deviceName, char16_t* buffer, DWORD chars,
                        DWORD* written);

struct VolumeInformation {
    std::u16string label;
    DWORD serialNumber = 0;
    DWORD maximumComponentLength = 255;
    DWORD fileSystemFlags = 0;
    std::u16string fileSystemName;  // "NTFS", "FAT32", "CDFS", "UDF"
};
// ERROR_NOT_READY for a drive without a medium.
WinError GetVolumeInformation(std::u16string_view rootPath, VolumeInformation& info);

// Bytes of the volume that holds `path`: the total is the volume's declared size, the free
// bytes those of its backing folder, never more than the total.
WinError GetDiskFreeSpaceEx(std::u16string_view path, std::uint64_t* freeBytesAvailable,
                            std::uint64_t* totalBytes, std::uint64_t* totalFreeBytes);

// An opened volume ("\\.\E:", "\\?\Volume{GUID}") or storage device (a disk, CD-ROM or floppy
// interface path, "\\.\PhysicalDriveN", "\\.\CdRomN"), for the storage control codes.
class DeviceHandle {
public:
    // ERROR_FILE_NOT_FOUND for what the workstation does not have (or has disabled).
    static std::unique_ptr<DeviceHandle> Open(std::u16string_view path, WinError& error);

    // DeviceIoControl. ERROR_INVALID_FUNCTION for a code the device does not answer,
    // ERROR_INSUFFICIENT_BUFFER when the answer's fixed part does not fit.
    WinError IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned) const;

private:
    DeviceHandle(std::string volumeName, DWORD storageNode, DWORD node)
        : volumeName_(std::move(volumeName)), storageNode_(storageNode), node_(node) {}
    std::string volumeName_;  // empty when a device, not a volume, was opened
    DWORD storageNode_;       // 0 when the device has no storage function
    DWORD node_;
};

}  // namespace plat::volume
