// The payload of a "file operation" event: one file read, written, renamed or deleted, with the
// device it lives on and who did it. Its byte layout is shared by every producer and reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time.h"

class DeviceObject;

inline constexpr std::size_t kFileRecordTextChars = 260;

#pragma pack(push, 1)
struct FileOperationRecord {
    DeviceObject* device;     // a device of the device list, or a network-share device
    std::uint32_t operation;  // the devices-log event type, 5 to 9
    char16_t fileName[kFileRecordTextChars];
    char16_t userName[kFileRecordTextChars];
    char16_t machineName[kFileRecordTextChars];
    char16_t fileTypeDescription[kFileRecordTextChars];
    std::uint32_t fileSize;       // 0xFFFFFFFF for 4 GiB and more
    plat::time::SYSTEMTIME time;  // local time of the operation
    std::uint8_t companionFlag;   // reported by the companion application
    // When not empty, the name to show (the new name after a rename).
    char16_t secondFileName[kFileRecordTextChars];
    char16_t reserved[kFileRecordTextChars];
    std::uint8_t networkShareFlag;  // the file lies on a network share
};
#pragma pack(pop)

static_assert(sizeof(FileOperationRecord) == 3154);
static_assert(offsetof(FileOperationRecord, operation) == 8);
static_assert(offsetof(FileOperationRecord, fileName) == 12);
static_assert(offsetof(FileOperationRecord, userName) == 532);
static_assert(offsetof(FileOperationRecord, machineName) == 1052);
static_assert(offsetof(FileOperationRecord, fileTypeDescription) == 1572);
static_assert(offsetof(FileOperationRecord, fileSize) == 2092);
static_assert(offsetof(FileOperationRecord, time) == 2096);
static_assert(offsetof(FileOperationRecord, companionFlag) == 2112);
static_assert(offsetof(FileOperationRecord, secondFileName) == 2113);
static_assert(offsetof(FileOperationRecord, reserved) == 2633);
static_assert(offsetof(FileOperationRecord, networkShareFlag) == 3153);

// The text fields sit at unaligned offsets, so they are read and written bytewise through these
// two, never through a char16_t pointer. `field` is one of the record's text fields.
//
// Stores `text` cut to 259 characters, NUL-terminated.
void StoreRecordText(void* field, std::u16string_view text);
// The field's text up to its first NUL (all 260 characters when it has none).
std::u16string LoadRecordText(const void* field);
