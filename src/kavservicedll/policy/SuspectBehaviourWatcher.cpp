#include "kavservicedll/policy/SuspectBehaviourWatcher.h"

#include <ctime>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/EvtMan.h"
#include "platform/time.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace {

constexpr plat::DWORD kNormalRules = 2;

}  // namespace

void SuspectBehaviourWatcher::SendToNotifier(std::u16string_view message) {
    KavSendPipeRequest(u"notifier", std::u16string(message).c_str(), nullptr, nullptr);
}

SuspectBehaviourWatcher& SuspectBehaviourWatcher::Instance() {
    static SuspectBehaviourWatcher watcher(ApplicationSettings::Instance(), CEvtMan::Instance(),
                                           Logger::Instance(), &SendToNotifier);
    return watcher;
}

SuspectBehaviourWatcher::SuspectBehaviourWatcher(const ApplicationSettings& settings,
                                                 CEvtMan& events, Logger& log, NotifierSend notify)
    : settings_(settings), events_(events), log_(log), notify_(std::move(notify)) {
    plat::DWORD mode = 0;
    if (settings_.GetDword(setting::kPanicRestoreMode, mode)) restoreMode_ = mode;
    plat::DWORD connected = 0;
    if (settings_.GetDword(setting::kLastConnected, connected)) lastConnected_ = connected;
}

SuspectBehaviourWatcher::~SuspectBehaviourWatcher() {
    StoreLastConnected();
}

void SuspectBehaviourWatcher::CheckRestorePreviousMode() {
    // A panic the console entered while the service runs is watched from the next tick on,
    // not only one found at start: a timed lock-down must end on time without a restart.
    plat::DWORD mode = 0;
    if (restoreMode_ == -1 && settings_.GetDword(setting::kPanicRestoreMode, mode))
        restoreMode_ = mode;
    if (restoreMode_ == -1) return;

    std::uint64_t expire = 0;
    if (!settings_.GetQword(setting::kPanicExpire, expire)) expire = 0;
    const std::int64_t now = plat::time::UnixNow();
    // Compared as the unsigned number the console stored: an end past 2^63 is far off, not a
    // negative time long gone. The log keeps the low 32 bits of the difference.
    const auto unsignedNow = static_cast<std::uint64_t>(now);
    if (expire == 0 || now < 0 || unsignedNow < expire) {
        KLOG_TO(log_, LogLevel::Info, "Elapsed seconds: %d",
                static_cast<int>(static_cast<std::uint32_t>(expire - unsignedNow)));
        return;
    }

    KLOG_TO(log_, LogLevel::Info, "Restoring previous mode ...");
    plat::DWORD restore = kNormalRules;
    if (!settings_.GetDword(setting::kPanicRestoreMode, restore)) restore = kNormalRules;
    settings_.PutDword(setting::kModeFunctionality, restore);
    settings_.Remove(setting::kPanicExpire);
    settings_.Remove(setting::kPanicRestoreMode);
    const std::uint32_t zero = 0;
    events_.SendMessageW(event::kRightsListChanged, &zero, sizeof zero);
    restoreMode_ = -1;
    notify_(u"mode_panic:0");
}

std::string SuspectBehaviourWatcher::LastConnectedText() const {
    if (lastConnected_ == 0) return "Never";
    const std::time_t when = lastConnected_;
    char text[32] = {};
    std::tm local{};
    if (!localtime_r(&when, &local) ||
        !std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local))
        return "Never";
    return text;
}

void SuspectBehaviourWatcher::StoreLastConnected() const {
    settings_.PutDword(setting::kLastConnected, lastConnected_);
}
