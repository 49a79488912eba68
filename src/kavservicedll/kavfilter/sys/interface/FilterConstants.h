// The numbers that cross the filter driver's interfaces: status codes, control codes, the
// per-volume action word, the access, disposition and option bits of a create request and the
// operation flags of a tracked file. Values are the documented Windows ones.
#pragma once

#include <cstdint>

namespace kavflt {

using NTSTATUS = std::uint32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005;  // a warning: nothing changed
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = 0xC0000013;
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NTSTATUS STATUS_DEVICE_ALREADY_ATTACHED = 0xC0000038;
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;

inline constexpr bool NtSuccess(NTSTATUS status) {
    return status < 0x80000000u;
}

// Control codes of the control device (device type 8, METHOD_BUFFERED, FILE_READ_ACCESS).
inline constexpr std::uint32_t IOCTL_FILTER_GET_VERSION = 0x84004;
inline constexpr std::uint32_t IOCTL_FILTER_SET_VOLUME_ACTION = 0x84008;
inline constexpr std::uint32_t IOCTL_FILTER_STOP_VOLUME_TRACING = 0x8400C;
inline constexpr std::uint32_t IOCTL_FILTER_PROCESS_LIST = 0x84010;
inline constexpr std::uint32_t IOCTL_FILTER_SET_DEFAULT_ACTION = 0x84014;
inline constexpr std::uint32_t IOCTL_FILTER_SET_FILE_WHITE_LIST = 0x84018;

inline constexpr std::uint32_t kInterfaceVersion = 0x00010001;  // major 1, minor 1

// kavAction: bits 0-1 access mode, then the trace and white-list bits.
using KavAction = std::uint8_t;
inline constexpr KavAction kAccessModeMask = 0x03;
inline constexpr KavAction kAccessAllow = 0x00;
inline constexpr KavAction kAccessReadOnly = 0x01;
inline constexpr KavAction kAccessDeny = 0x03;
inline constexpr KavAction kActionTrace = 0x04;
inline constexpr KavAction kActionWhiteList = 0x08;

// Desired-access bits of a create request.
inline constexpr std::uint32_t FILE_READ_DATA = 0x0001;    // FILE_LIST_DIRECTORY on a directory
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x0002;   // FILE_ADD_FILE on a directory
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x0004;  // FILE_ADD_SUBDIRECTORY on a directory
inline constexpr std::uint32_t FILE_READ_EA = 0x0008;
inline constexpr std::uint32_t FILE_WRITE_EA = 0x0010;
inline constexpr std::uint32_t FILE_EXECUTE = 0x0020;  // FILE_TRAVERSE on a directory
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
// What a read-only volume refuses in a create's desired access.
inline constexpr std::uint32_t kReadOnlyDeniedAccess =
    FILE_WRITE_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE;

// Create dispositions.
inline constexpr std::uint32_t FILE_SUPERSEDE = 0;
inline constexpr std::uint32_t FILE_OPEN = 1;
inline constexpr std::uint32_t FILE_CREATE = 2;
inline constexpr std::uint32_t FILE_OPEN_IF = 3;
inline constexpr std::uint32_t FILE_OVERWRITE = 4;
inline constexpr std::uint32_t FILE_OVERWRITE_IF = 5;

// Create options.
inline constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;

// Operation flags of a tracked file and of a trace record.
inline constexpr std::uint16_t kOpRead = 0x01;
inline constexpr std::uint16_t kOpWritten = 0x02;
inline constexpr std::uint16_t kOpRenamed = 0x04;
inline constexpr std::uint16_t kOpDeleted = 0x08;
inline constexpr std::uint16_t kOpWhiteListPending = 0x10;
inline constexpr std::uint16_t kOpRecorded = kOpRead | kOpWritten | kOpRenamed | kOpDeleted;

// Storage bus types and device types the external-storage test reads.
inline constexpr std::uint32_t BusTypeUnknown = 0;
inline constexpr std::uint32_t BusTypeScsi = 1;
inline constexpr std::uint32_t BusType1394 = 4;
inline constexpr std::uint32_t BusTypeUsb = 7;
inline constexpr std::uint32_t BusTypeSata = 11;
inline constexpr std::uint32_t BusTypeSd = 12;
inline constexpr std::uint32_t BusTypeMmc = 13;
inline constexpr std::uint32_t FILE_DEVICE_CD_ROM = 0x02;
inline constexpr std::uint32_t FILE_DEVICE_DISK = 0x07;
inline constexpr std::uint32_t FILE_DEVICE_DVD = 0x33;

inline constexpr std::size_t kTraceBufferSize = 32768;
inline constexpr std::size_t kMaxTraceRecordSize = 2048;
inline constexpr std::size_t kMaxTrustedProcesses = 32;
inline constexpr std::size_t kWhiteListHashedBytes = 65536;

}  // namespace kavflt
