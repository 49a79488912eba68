// The filter driver's trace records as `wardline driver trace` reads them: a byte stream in
// which each record says its own size, read record by record and printed one line each, as a
// row or as JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "driver_trace.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"
#include "kavservicedll/kavfilter/sys/interface/TraceRecordLayout.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kIncomplete = 0;
constexpr std::size_t kInvalid = SIZE_MAX;

// One printed record is one line of eight fields, whatever its texts hold: a file name must not
// be able to forge a second record or shift the columns.
void CheckLine(const std::string& line) {
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();
    if (std::count(line.begin(), line.end(), '\t') != 7) std::abort();
}

// The JSON form is one line too, and gives back the texts as the driver wrote them.
void CheckJson(const std::string& line, const kavflt::TraceRecordView& record) {
    if (line.find('\n') != std::string::npos) std::abort();
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object() || parsed.size() != 9) std::abort();
    if (parsed["FILE"] != plat::text::ToUtf8(record.fileName)) std::abort();
    if (parsed["DEVICE"] != plat::text::ToUtf8(record.deviceId)) std::abort();
    if (parsed["OPERATION FLAGS"] != record.operations) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        kavflt::TraceRecordView record;
        const std::size_t left = size - at;
        const std::size_t taken = kavflt::ReadTraceRecord(data + at, left, record);
        if (taken == kIncomplete || taken == kInvalid) break;
        if (taken < kavflt::record::kHeaderSize || taken > left) std::abort();
        CheckLine(wardline::FormatTraceRecord(record));
        CheckJson(wardline::TraceRecordJson(record), record);
        // The same record cut short is waited for, never read as something else.
        kavflt::TraceRecordView partial;
        if (kavflt::ReadTraceRecord(data + at, taken - 1, partial) != kIncomplete) std::abort();
        at += taken;
    }
    return 0;
}
