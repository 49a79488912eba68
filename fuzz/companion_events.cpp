// The companion application's offline events file, as the service reads it from a drive that
// anybody may have prepared: its bytes decrypted (whole blocks, padding checked) and its text
// cut into reports. Every report taken carries an operation 0, 1 or 2 and two paths that are
// not empty, and the reading always moves on, whatever the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/CompanionCipher.h"
#include "kavservicedll/events/CompanionReport.h"
#include "platform/text.h"

namespace {

void ReadReports(std::string_view text, Logger& log) {
    const std::u16string wide = plat::text::ToUtf16(text);
    size_t position = 0;
    while (position < wide.size()) {
        const size_t before = position;
        companion_report::Report report;
        const bool taken = companion_report::ParseVaultane2Command(wide, position, report, log);
        if (position <= before) std::abort();  // no progress: the service would spin
        if (!taken) continue;
        if (report.operation < u'0' || report.operation > u'2') std::abort();
        if (report.fileName1.empty() || report.fileName2.empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A program path outside any model drive: no switch file, so the logger writes nothing.
    static const std::unique_ptr<Logger> log = Logger::Create(u"Z:\\fuzz\\companion_events.exe");
    const std::optional<std::string> plain = DecryptCompanionEvents(std::span(data, size));
    if (plain) {
        if (plain->find('\0') != std::string::npos) std::abort();
        ReadReports(*plain, *log);
    }
    // The input as the decrypted text itself, which reaches the reports far more often.
    ReadReports(std::string_view(reinterpret_cast<const char*>(data), size), *log);
    return 0;
}
