#include "kavservicedll/core/MessageWindow.h"

#include <cstdint>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/core/WiredNetwork.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/devices/Enumerator.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/kavfilter/user/FileTracingThread.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/policy/RightsList.h"
#include "kavservicedll/policy/SuspectBehaviourWatcher.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "qor/pipes/QORNamedPipesClient.h"

using namespace plat;
using namespace plat::msgloop;

namespace {

// Own device context, redrawn on horizontal and vertical resizing.
constexpr UINT kClassStyle = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;

// Nobody need listen: without a notifier the message is simply not delivered.
void SendToNotifier(const std::u16string& message) {
    KavSendPipeRequest(u"notifier", message.c_str(), nullptr, nullptr);
}

}  // namespace

MessageWindow& MessageWindow::Instance() {
    static MessageWindow instance;
    return instance;
}

HWND MessageWindow::CreateWindowAndRegisterNotices(MessageThreadLink& link) {
    RegisterClass(WindowClass{kClassStyle, &MessageWindow::WindowProc, kClassName});
    const HWND window = CreateWindow(kClassName, kWindowName, WS_OVERLAPPEDWINDOW);
    link.window = window;
    WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS);
    SetWindowLongPtr(window, GWLP_USERDATA, link.stopMessage);
    SetTimer(window, kPeriodicTimer, kPeriodicMs);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = notify::DBT_DEVTYP_DEVICEINTERFACE;
    link.deviceNotification = RegisterDeviceNotification(
        window, reinterpret_cast<const DEV_BROADCAST_HDR*>(&filter),
        DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    return window;
}

DWORD MessageWindow::ThreadProc(MessageThreadLink& link) {
    // The queue exists before the thread is known, so a stop can always post to it.
    MSG msg;
    PeekMessage(msg, PM_NOREMOVE);
    link.threadId = process::CurrentThreadId();

    // The rights list subscribes its handlers when it is created: before the first walk posts
    // the events they answer.
    CRightsList::Instance();
    Instance().ReadNetworkBaseline();

    // The window takes the notices before the first walk looks at the devices: a device that
    // arrives once the walk has looked is then announced by a notice that waits for the loop,
    // and the walk it arms meets the device. A device the first walk met already, and its
    // notice brings up again, is met as a connected one and raises nothing new.
    // Failures here are not reported: without a window no notice and no timer arrives, and the
    // stop wakes the loop through the thread's queue instead.
    const HWND window = CreateWindowAndRegisterNotices(link);
    Enumerate(false);
    DevicesStorageList::Instance().SyncDeviceModesWithRights(false);
    SendTrayMode();

    while (!link.stopping.load()) {
        if (GetMessage(msg) <= 0) break;
        TranslateMessage(msg);
        DispatchMessage(msg);
    }

    KillTimer(window, kPeriodicTimer);
    if (HDEVNOTIFY notification = link.deviceNotification.exchange(nullptr))
        UnregisterDeviceNotification(notification);
    WTSUnRegisterSessionNotification(window);
    // The reader goes first: it must not read from a device that is being closed.
    KLOG_DEBUG("Stopping the file-tracing thread before the filter driver is closed.");
    FileTracingThread::Instance().Stop();
    KavFilter::Instance().Close();
    DevicesStorageList::Instance().SaveAll();
    return 0;
}

LRESULT MessageWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return Instance().Handle(window, message, wparam, lparam);
}

LRESULT MessageWindow::Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The stop message only wakes the loop, which then looks at the stopping flag.
    const LONG_PTR stopMessage = GetWindowLongPtr(window, GWLP_USERDATA);
    if (static_cast<LONG_PTR>(message) == stopMessage) return stopMessage;

    switch (message) {
        case WM_TIMER:
            if (wparam == kEnumerationTimer) {
                OnEnumerationTimer(window);
                return 1;
            }
            if (wparam == kPeriodicTimer) OnPeriodicTimer();
            break;
        case WM_DEVICECHANGE:
            return OnDeviceChange(window, wparam, lparam);
        case WM_WTSSESSION_CHANGE:
            OnSessionChange(wparam, lparam);
            break;
        default:
            break;
    }
    return DefWindowProc(window, message, wparam, lparam);
}

void MessageWindow::OnEnumerationTimer(HWND window) {
    KillTimer(window, kEnumerationTimer);
    Enumerate(volumeArrived_);
    volumeArrived_ = false;
}

void MessageWindow::OnPeriodicTimer() {
    SuspectBehaviourWatcher::Instance().CheckRestorePreviousMode();
    CRightsList::Instance().CheckOfflinePasswords();
    CheckNetwork();
    KavFilter::Instance().RemoveDeadProcesses(false);
}

LRESULT MessageWindow::OnDeviceChange(HWND window, WPARAM code, LPARAM header) {
    UINT delay = 0;
    switch (code) {
        case notify::DBT_DEVNODES_CHANGED:
            // The volume's enumeration is armed already; node changes that follow a volume
            // arrival must not push it back.
            if (volumeArrived_) return 1;
            delay = kRemovalDelayMs;
            break;
        case notify::DBT_DEVICEARRIVAL: {
            delay = kInterfaceArrivalDelayMs;
            const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_HDR*>(header);
            if (broadcast && broadcast->dbch_devicetype == notify::DBT_DEVTYP_VOLUME) {
                KavFilter::Instance().MarkVolumeMapStale();
                volumeArrived_ = true;
                delay = kVolumeArrivalDelayMs;
            }
            break;
        }
        case notify::DBT_DEVICEREMOVECOMPLETE:
            delay = kRemovalDelayMs;
            break;
        default:
            return 1;
    }
    // Re-arming pushes the enumeration back: a burst of notices makes one enumeration.
    SetTimer(window, kEnumerationTimer, delay);
    return 1;
}

void MessageWindow::OnSessionChange(WPARAM code, LPARAM sessionId) {
    KLOG_INFO("Terminal Services session: %d changed, event: %d", static_cast<int>(sessionId),
              static_cast<int>(code));
    // No handler reads the byte; the event's size says that there is one.
    const std::uint8_t payload = 0;
    if (code == notify::WTS_SESSION_LOGON) {
        KLOG_INFO("Somebody logged on to the computer!");
        CEvtMan::Instance().SendMessageW(event::kUserLogin, &payload, sizeof payload);
    } else if (code == notify::WTS_SESSION_LOGOFF) {
        KLOG_INFO("Somebody logged off!");
        CEvtMan::Instance().SendMessageW(event::kUserLogoff, &payload, sizeof payload);
    }
}

void MessageWindow::ReadNetworkBaseline() {
    lastNetworkState_ = HasWiredNetworkConnection();
    networkRead_ = true;
}

void MessageWindow::CheckNetwork() {
    if (!networkRead_) ReadNetworkBaseline();
    if (HasWiredNetworkConnection() == lastNetworkState_) return;
    lastNetworkState_ = !lastNetworkState_;
    const std::uint32_t payload = 0;
    CEvtMan::Instance().SendMessageW(event::kRightsListChanged, &payload, sizeof payload);
}

void MessageWindow::Enumerate(bool volumeArrived) {
    Enumerator::Instance().Enumerate(volumeArrived);
}

std::u16string MessageWindow::TrayModeMessage() {
    DWORD mode = 0;
    if (!ApplicationSettings::Instance().GetDword(setting::kModeTray, mode)) mode = 1;
    return mode == 0   ? u"kav_show_notifier:0"
           : mode == 2 ? u"kav_show_notifier:2"
                       : u"kav_show_notifier:1";
}

void MessageWindow::SendTrayMode() {
    SendToNotifier(TrayModeMessage());
}
