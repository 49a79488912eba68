#include "driver_trace.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "errors.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"
#include "platform/control_device.h"
#include "platform/text.h"
#include "platform/time.h"

namespace wardline {

namespace {

// The driver's whole trace buffer fits in one read.
constexpr plat::DWORD kReadSize = static_cast<plat::DWORD>(kavflt::kTraceBufferSize);

std::string Printable(const std::u16string& text) {
    std::string narrow = plat::text::ToUtf8(text);
    for (char& c : narrow)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return narrow;
}

std::string LocalTimeText(std::uint64_t localTime) {
    plat::time::SYSTEMTIME st;
    if (!plat::time::FileTimeToSystemTime(plat::time::FromUint64(localTime), st))
        return std::to_string(localTime);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

VerbResult TraceFailure(const std::string& message) {
    ReportFailure("trace: " + message);
    return {kExitFailure, kavflt::STATUS_INVALID_PARAMETER};
}

}  // namespace

std::string FormatTraceRecord(const kavflt::TraceRecordView& record) {
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%02X", static_cast<unsigned>(record.operations));
    std::string user = Printable(record.userName);
    if (!user.empty() && !record.logonDomain.empty())
        user = Printable(record.logonDomain) + "\\" + user;
    return std::to_string(record.sequence) + '\t' + LocalTimeText(record.localTime) + '\t' + flags +
           '\t' + std::to_string(record.fileSize) + '\t' + Printable(record.fileName) + '\t' +
           user + '\t' + Printable(record.logonServer) + '\t' + Printable(record.deviceId);
}

VerbResult PrintTrace(plat::device::ControlDevice& device) {
    // A read may end inside a record; its start waits here for the rest.
    std::vector<std::uint8_t> pending;
    const auto chunk = std::make_unique<std::uint8_t[]>(kReadSize);
    for (;;) {
        plat::DWORD read = 0;
        if (device.Read(chunk.get(), kReadSize, &read) != plat::ERROR_SUCCESS)
            return ReportNtStatus("trace", device.lastStatus());
        if (read == 0) break;
        pending.insert(pending.end(), chunk.get(), chunk.get() + read);
        std::size_t used = 0;
        kavflt::TraceRecordView record;
        for (;;) {
            const std::size_t size =
                kavflt::ReadTraceRecord(pending.data() + used, pending.size() - used, record);
            if (size == 0) break;
            if (size == SIZE_MAX) return TraceFailure("the driver sent a record that is not valid");
            std::cout << FormatTraceRecord(record) << '\n';
            used += size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    std::cout.flush();
    // The driver adds whole records only, so an emptied buffer leaves no part of one behind.
    if (!pending.empty()) return TraceFailure("the driver's trace data ends inside a record");
    return {};
}

}  // namespace wardline
