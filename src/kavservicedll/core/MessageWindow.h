// The service's hidden message window and the thread that runs it: device and session notices,
// the timer that batches device notices into one enumeration, and the periodic checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/msgloop.h"
#include "platform/win_types.h"

// How the service and its message-window thread reach each other: the thread fills in its
// window, notification and thread id as it makes them; the service's stop sets its stopping
// flag, then posts the stop message to the window, or to the thread's queue while there is no
// window, and unregisters a notification the thread left behind.
struct MessageThreadLink {
    MessageThreadLink(plat::msgloop::UINT stopMessage, const std::atomic<std::uint8_t>& stopping)
        : stopMessage(stopMessage), stopping(stopping) {}
    const plat::msgloop::UINT stopMessage;
    const std::atomic<std::uint8_t>& stopping;
    std::atomic<plat::msgloop::HWND> window{nullptr};
    std::atomic<plat::msgloop::HDEVNOTIFY> deviceNotification{nullptr};
    std::atomic<plat::DWORD> threadId{0};
};

class MessageWindow {
public:
    using HWND = plat::msgloop::HWND;
    using UINT = plat::msgloop::UINT;
    using WPARAM = plat::msgloop::WPARAM;
    using LPARAM = plat::msgloop::LPARAM;
    using LRESULT = plat::msgloop::LRESULT;

    static constexpr plat::msgloop::UINT_PTR kEnumerationTimer = 36095;
    static constexpr plat::msgloop::UINT_PTR kPeriodicTimer = 36096;
    static constexpr UINT kPeriodicMs = 60000;
    // Delays of the one-shot enumeration timer after the last notice.
    static constexpr UINT kInterfaceArrivalDelayMs = 450;
    static constexpr UINT kVolumeArrivalDelayMs = 750;
    static constexpr UINT kRemovalDelayMs = 2500;  // also device nodes changed

    static constexpr char16_t kClassName[] = u"Kav";
    static constexpr char16_t kWindowName[] = u"KavServiceDummy";

    // The message-window thread: window and notifications, first enumeration, and the message
    // loop until the link's stopping flag is seen, then the clean-up. Returns 0.
    static plat::DWORD ThreadProc(MessageThreadLink& link);
    // The procedure of the class "Kav": the process's instance handles every message.
    static LRESULT WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static MessageWindow& Instance();

    MessageWindow() = default;
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    // Timer 36095: the batched enumeration, with the volume-arrived flag, which it clears.
    void OnEnumerationTimer(HWND window);
    // Timer 36096: the restore check, the network check and the driver's process clean-up.
    void OnPeriodicTimer();
    // Reads the wired connection's state the network check compares against. The thread does
    // it before its first walk maps any right from that state, so that a cable plugged or
    // pulled before the first tick is still reported by it.
    void ReadNetworkBaseline();

    // Set by a volume arrival, until the next enumeration.
    bool volumeArrived() const { return volumeArrived_; }

    // The notifier message for the setting "mode.tray": "kav_show_notifier:0", ":2" or ":1".
    static std::u16string TrayModeMessage();

private:
    // The hidden window with its periodic timer, registered for session and device notices;
    // null when it cannot be created.
    static HWND CreateWindowAndRegisterNotices(MessageThreadLink& link);
    LRESULT OnDeviceChange(HWND window, WPARAM code, LPARAM header);
    static void OnSessionChange(WPARAM code, LPARAM sessionId);
    // Posts "rights list changed" when the wired connection came or went since the last tick.
    void CheckNetwork();
    // The one place every device enumeration of this thread goes through.
    static void Enumerate(bool volumeArrived);
    static void SendTrayMode();

    // Only the message-window thread touches these.
    bool volumeArrived_ = false;
    bool networkRead_ = false;  // the first tick reads the state it compares against
    bool lastNetworkState_ = false;
};
