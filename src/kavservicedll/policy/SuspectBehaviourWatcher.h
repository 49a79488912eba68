// Ends a timed lock-down. The console enters panic mode by writing block-all together with the
// time it ends ("panic.expire") and the mode to put back ("panic.restore-mode"); the service's
// periodic tick asks this watcher, which puts the mode back once that time has come, has every
// device's right found again and tells the notifier. It also keeps the time the console last
// connected, for the console's system information.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class ApplicationSettings;
class CEvtMan;
class Logger;

class SuspectBehaviourWatcher {
public:
    // How a message reaches the tray notifier's pipe.
    using NotifierSend = std::function<void(std::u16string_view message)>;

    // One message to the tray notifier's pipe, "notifier"; a notifier that does not listen
    // misses it.
    static void SendToNotifier(std::u16string_view message);

    // The process's watcher, on the process's settings, events and log; it tells the notifier
    // through SendToNotifier.
    static SuspectBehaviourWatcher& Instance();

    // Reads the restore mode and the last-connected time.
    SuspectBehaviourWatcher(const ApplicationSettings& settings, CEvtMan& events, Logger& log,
                            NotifierSend notify);
    // Writes the last-connected time back.
    ~SuspectBehaviourWatcher();
    SuspectBehaviourWatcher(const SuspectBehaviourWatcher&) = delete;
    SuspectBehaviourWatcher& operator=(const SuspectBehaviourWatcher&) = delete;

    // The periodic tick: restores the previous mode when the panic's end has come.
    void CheckRestorePreviousMode();

    // The time of the console's last connection as ctime gives it, without its line end, or
    // "Never".
    std::string LastConnectedText() const;
    void StoreLastConnected() const;

private:
    const ApplicationSettings& settings_;
    CEvtMan& events_;
    Logger& log_;
    NotifierSend notify_;
    std::int64_t restoreMode_ = -1;  // -1: no panic to end
    std::uint32_t lastConnected_ = 0;
};
