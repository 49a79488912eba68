// The payload records of the events that name a device or carry a list: what the
// device list posts as 101 to 105, what the rights list posts as 202, and the header of a 401
// "list changed" record. Each is packed as the event table lays it out; publishers fill a
// zeroed record and pass sizeof, handlers copy the record out of EventRecord::data.
#pragma once

#include <cstdint>

#include "kavservicedll/devices/RightWord.h"

class DeviceObject;

namespace device_status {
inline constexpr std::int32_t kConnected = 1;
inline constexpr std::int32_t kDisconnected = 2;
}  // namespace device_status

namespace list_kind {
inline constexpr std::int32_t kRightsList = 2;     // rows of `thrusted`, as key/value pairs
inline constexpr std::int32_t kFileWhiteList = 5;  // handed to the filter client unchanged
}  // namespace list_kind

#pragma pack(push, 1)
// 101 "device status changed".
struct DeviceStatusPayload {
    std::int32_t status;   // device_status
    DeviceObject* device;  // the live object held by the device list
    std::uint8_t reapply;  // rights are only applied again to a device known as connected
};
static_assert(sizeof(DeviceStatusPayload) == 13);

// A number and a device: 102 "device mode changed" (the mode), 104 "device re-check" and 105
// "trusted app found" (1), 301 "trusted device" (the trust level).
struct DeviceValuePayload {
    std::int32_t value;
    DeviceObject* device;
};
static_assert(sizeof(DeviceValuePayload) == 12);

// 202 "device right changed".
struct DeviceRightChangedPayload {
    DeviceLastRight right;  // the 64-bit right word: code, use-white-list byte, trace byte
    DeviceObject* device;
    std::uint8_t quiet;  // 1: re-apply without a separate mode-change event
};
static_assert(sizeof(DeviceRightChangedPayload) == 17);

// 401 "list changed": this header, then `dataLength` bytes of data from byte 16.
struct ListChangedHeader {
    std::int32_t listKind;  // list_kind
    std::uint32_t dataLength;
    const void* data;  // the publisher's pointer to the data; handlers do not read it
};
static_assert(sizeof(ListChangedHeader) == 16);
#pragma pack(pop)
