/*
 * Drains the driver's trace buffer through the control device and prints each record, either as a
 * tab-separated row or as a JSON line. PrintTrace reads chunks into a pending buffer and lets
 * ReadTraceRecord cut whole records off its front; a tail that is cut short waits for the next
 * read. The formatters turn a decoded record into text with a readable time and operation words. A
 * read of zero bytes ends the loop.
 */
#include "driver_trace.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "errors.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"
#include "kavservicedll/kavfilter/sys/interface/FlagWords.h"
#include "platform/control_device.h"
#include "platform/text.h"
#include "platform/time.h"

namespace wardline {

namespace {

// The driver's whole trace buffer fits in one read.
constexpr plat::DWORD kReadSize = static_cast<plat::DWORD>(kavflt::kTraceBufferSize);

// Header and FormatTraceRecord must list the fields in this same order.
constexpr const char* kColumns[] = {"SEQ",  "TIME", "OPERATIONS", "SIZE",
                                    "FILE", "USER", "SERVER",     "DEVICE"};

// Bytes below 0x20 and DEL become '?', so "a\nb" prints as "a?b". UTF-8 continuation bytes are
// 0x80 or above and stay untouched.
std::string Printable(const std::u16string& text) {
    std::string narrow = plat::text::ToUtf8(text);
    for (char& c : narrow)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return narrow;
}

// The value is shown as it is, with no time zone conversion; if it cannot be converted, the raw
// number is printed instead.
std::string LocalTimeText(std::uint64_t localTime) {
    plat::time::SYSTEMTIME st;
    if (!plat::time::FileTimeToSystemTime(plat::time::FromUint64(localTime), st))
        return std::to_string(localTime);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return text;
}

// Domain "CORP" and user "ann" give "CORP\ann"; an empty domain gives just "ann", and an empty
// user gives "".
std::string UserText(const std::string& domain, const std::string& user) {
    return user.empty() || domain.empty() ? user : domain + "\\" + user;
}

VerbResult TraceFailure(const std::string& message) {
    ReportFailure("trace: " + message);
    return {kExitFailure, kavflt::STATUS_INVALID_PARAMETER};
}

std::string Header() {
    std::string header;
    for (const char* column : kColumns)
        header += (header.empty() ? "" : "\t") + std::string(column);
    return header;
}

}  // namespace

std::string FormatTraceRecord(const kavflt::TraceRecordView& record) {
    return std::to_string(record.sequence) + '\t' + LocalTimeText(record.localTime) + '\t' +
           kavflt::OperationWords(record.operations) + '\t' + std::to_string(record.fileSize) +
           '\t' + Printable(record.fileName) + '\t' +
           UserText(Printable(record.logonDomain), Printable(record.userName)) + '\t' +
           Printable(record.logonServer) + '\t' + Printable(record.deviceId);
}

// Texts go in without Printable, because the JSON writer escapes control characters itself.
std::string TraceRecordJson(const kavflt::TraceRecordView& record) {
    using plat::text::ToUtf8;
    const nlohmann::json line = {
        {"SEQ", record.sequence},
        {"TIME", LocalTimeText(record.localTime)},
        {"OPERATIONS", kavflt::OperationWords(record.operations)},
        {"OPERATION FLAGS", record.operations},
        {"SIZE", record.fileSize},
        {"FILE", ToUtf8(record.fileName)},
        {"USER", UserText(ToUtf8(record.logonDomain), ToUtf8(record.userName))},
        {"SERVER", ToUtf8(record.logonServer)},
        {"DEVICE", ToUtf8(record.deviceId)},
    };
    return line.dump();
}

VerbResult PrintTrace(plat::device::ControlDevice& device, bool json) {
    // JSON output has no header line, so it starts out as already headed.
    bool headed = json;
    // A read may end inside a record; its start waits here for the rest.
    std::vector<std::uint8_t> pending;
    const auto chunk = std::make_unique<std::uint8_t[]>(kReadSize);
    for (;;) {
        plat::DWORD read = 0;
        // A failed read ends the verb with the driver's status, even after some records have been
        // printed.
        if (device.Read(chunk.get(), kReadSize, &read) != plat::ERROR_SUCCESS)
            return ReportNtStatus("trace", device.lastStatus());
        // The header is printed only after the first read succeeds, so a failing first read prints
        // nothing on stdout.
        if (!headed) std::cout << Header() << '\n';
        headed = true;
        if (read == 0) break;
        pending.insert(pending.end(), chunk.get(), chunk.get() + read);
        std::size_t used = 0;
        kavflt::TraceRecordView record;
        for (;;) {
            // ReadTraceRecord returns 0 when the rest is too short for a whole record, SIZE_MAX
            // for a malformed one, and otherwise the bytes it consumed.
            const std::size_t size =
                kavflt::ReadTraceRecord(pending.data() + used, pending.size() - used, record);
            if (size == 0) break;
            if (size == SIZE_MAX) return TraceFailure("the driver sent a record that is not valid");
            std::cout << (json ? TraceRecordJson(record) : FormatTraceRecord(record)) << '\n';
            used += size;
        }
        // Example: 300 pending bytes holding records of 120 and 100 bytes leave the last 80 bytes
        // to be joined with the next chunk.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    std::cout.flush();
    // The driver adds whole records only, so an emptied buffer leaves no part of one behind.
    if (!pending.empty()) return TraceFailure("the driver's trace data ends inside a record");
    return {};
}

}  // namespace wardline
