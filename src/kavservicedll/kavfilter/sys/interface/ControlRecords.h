// The client's side of the control device's records: the inputs of the control requests as the
// driver expects them, and the trace records as the driver writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

// IOCTL_FILTER_SET_VOLUME_ACTION; an empty device id is sent as none (c3 = 0).
std::vector<std::uint8_t> EncodeSetVolumeAction(const std::u16string& volumeName, KavAction action,
                                                const std::u16string& deviceId, bool force);
// IOCTL_FILTER_STOP_VOLUME_TRACING.
std::vector<std::uint8_t> EncodeVolumeName(const std::u16string& volumeName);
// IOCTL_FILTER_PROCESS_LIST.
std::vector<std::uint8_t> EncodeProcessListChange(std::uint32_t processId, bool add);
// IOCTL_FILTER_SET_DEFAULT_ACTION.
std::vector<std::uint8_t> EncodeDefaultAction(KavAction action);

struct WhiteListFile {
    std::u16string name;
    std::array<std::uint8_t, 16> digest{};  // MD5 of the file's first 65536 bytes
};
// IOCTL_FILTER_SET_FILE_WHITE_LIST; no files gives the empty input that clears the list.
std::vector<std::uint8_t> EncodeWhiteList(const std::vector<WhiteListFile>& files);

struct TraceRecordView {
    std::uint32_t sequence = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t localTime = 0;  // 100-ns units since 1601, local time
    std::uint16_t operations = 0;
    std::u16string fileName;
    std::u16string logonDomain;
    std::u16string logonServer;
    std::u16string userName;
    std::u16string deviceId;
};
// Reads the record at the front of `data`. Returns its size, or 0 when `data` holds only part
// of a record (wait for more), or SIZE_MAX when the bytes are not a valid record.
std::size_t ReadTraceRecord(const std::uint8_t* data, std::size_t size, TraceRecordView& record);

}  // namespace kavflt
