#include <cstdio>
#include <string>
#include <vector>

#include "kavservicedll/console/CommandText.h"
#include "kavservicedll/console/ConsoleCommands.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/policy/ListPairs.h"
#include "kavservicedll/policy/RightsList.h"
#include "platform/time.h"

using namespace command_text;

namespace console_commands {

namespace {

constexpr std::int32_t kKeyValueList = 2;

// The console's lines as the rights list reads them: "01", "02" ... with tabs turned into
// commas, and one empty entry after the last line.
std::vector<std::uint8_t> RightsPairs(const std::string& lines) {
    std::vector<std::uint8_t> pairs;
    int number = 0;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(start, end - start);
        for (char& c : line)
            if (c == '\t') c = ',';
        char key[16];
        std::snprintf(key, sizeof key, "%02d", ++number);
        AppendListPair(pairs, key, line);
        start = end + 1;
    }
    char key[16];
    std::snprintf(key, sizeof key, "%02d", ++number);
    AppendListPair(pairs, key, "");
    return pairs;
}

}  // namespace

std::u16string PutRights(std::u16string_view request) {
    if (request.size() <= 10 || request[10] != u':') return u"ERROR:Invalid parameter!";
    const std::vector<std::uint8_t> payload =
        MakeListChangedPayload(kKeyValueList, RightsPairs(Utf8(request.substr(11))));
    // Handed over on this thread, so the reply follows the change.
    EventRecord event{};
    event.kind = event::kListChanged;
    plat::time::GetLocalTime(event.time);
    event.data = const_cast<std::uint8_t*>(payload.data());
    CRightsList::Instance().GetMessageListChanged(event, payload.size());
    return u"OK";
}

std::u16string GetRights(std::u16string_view) {
    return CRightsList::Instance().GetRightsText();
}

}  // namespace console_commands
