// One trace record: the header of offsets and numbers, then the file name (drive and tracked
// name), the user texts and the device id, all NUL-terminated UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kavservicedll/kavfilter/sys/Driver.h"

namespace kavflt {

struct TraceRecordTexts {
    std::u16string_view volumeName;  // "E:\"; only its first two characters are written
    std::u16string_view fileName;    // the tracked name, "\dir\a.txt"
    const UserInformation* user = nullptr;
    const std::u16string* deviceId = nullptr;
};

struct TraceRecordNumbers {
    std::uint32_t sequence = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t localTime = 0;
    std::uint16_t operations = 0;
};

// The size the record of these texts takes; above kMaxTraceRecordSize no record is made.
std::size_t TraceRecordSize(const TraceRecordTexts& texts);

// Writes the record into `out`, which holds at least TraceRecordSize(texts) bytes.
void WriteTraceRecord(const TraceRecordTexts& texts, const TraceRecordNumbers& numbers,
                      std::uint8_t* out);

}  // namespace kavflt
