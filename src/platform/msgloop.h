// Window messages as a Windows thread sees them: a message queue per thread, hidden windows with
// their window procedures, window timers, registered message numbers, and the device and session
// broadcasts of the workstation (platform/notify.h) delivered to the windows registered for them.
//
// The queue of a thread is made by its first call that needs one (GetMessage, PeekMessage,
// CreateWindow, PostQuitMessage) and ends with the thread, destroying the thread's windows.
// Failures set the thread's last error (plat::GetLastError) as on Windows.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/guid.h"
#include "platform/win_types.h"

namespace plat::msgloop {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using ATOM = std::uint16_t;

struct WindowHandle;
using HWND = WindowHandle*;
struct DeviceNotifyHandle;
using HDEVNOTIFY = DeviceNotifyHandle*;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Message numbers.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
// RegisterWindowMessage hands out numbers from here to 0xFFFF.
inline constexpr UINT kFirstRegisteredMessage = 0xC000;

// Class styles and window styles (kept, never acted on: the windows are never shown).
inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr UINT CS_OWNDC = 0x0020;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;

inline constexpr int GWLP_USERDATA = -21;

// PeekMessage.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// A timer is never shorter than this.
inline constexpr UINT USER_TIMER_MINIMUM = 10;

// RegisterDeviceNotification.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;
// WTSRegisterSessionNotification.
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
inline constexpr DWORD NOTIFY_FOR_ALL_SESSIONS = 1;

// Errors of this area.
inline constexpr WinError ERROR_INVALID_FLAGS = 1004;
inline constexpr WinError ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr WinError ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr WinError ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr WinError ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr WinError ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr WinError ERROR_INVALID_INDEX = 1413;
inline constexpr WinError ERROR_INVALID_THREAD_ID = 1444;
inline constexpr WinError ERROR_NOT_ENOUGH_QUOTA = 1816;

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;  // GetTickCount when posted
};

// Broadcast headers: the lparam of WM_DEVICECHANGE, valid while the window procedure runs.
struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;  // notify::DBT_DEVTYP_*
    DWORD dbch_reserved;
};

struct DEV_BROADCAST_VOLUME {
    DWORD dbcv_size;
    DWORD dbcv_devicetype;
    DWORD dbcv_reserved;
    DWORD dbcv_unitmask;  // bit 0 = A:
    std::uint16_t dbcv_flags;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;  // up to and including the name's terminator
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char16_t dbcc_name[1];  // NUL-terminated, extends past the struct
};

struct WindowClass {
    UINT style = 0;
    WNDPROC procedure = nullptr;
    std::u16string_view className;
};

// Classes are process-wide; names compare without regard to case.
ATOM RegisterClass(const WindowClass& windowClass);
bool UnregisterClass(std::u16string_view className);

// A top-level hidden window of the calling thread. Windows of this layer have no position, size,
// menu or parent, and receive no WM_CREATE or WM_DESTROY.
HWND CreateWindow(std::u16string_view className, std::u16string_view windowName, DWORD style);
// From the window's own thread; its timers, posted messages and notifications go with it.
bool DestroyWindow(HWND window);
bool IsWindow(HWND window);

// GWLP_USERDATA only; from any thread. Get returns 0 and Set the previous value.
LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND window, int index);

// Default processing: nothing a hidden window receives here needs any; returns 0.
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Waits for the next message of the calling thread (any of its windows, or a thread message):
// > 0 for a message, 0 for WM_QUIT. Broadcasts are handed to the window procedures while it
// waits, as the system's sent messages are. Posted messages come first, then a pending quit,
// then WM_TIMER of a due timer (one per timer, however many periods went by).
int GetMessage(MSG& msg);
// The same without waiting: false when nothing is there. PM_NOREMOVE leaves the message (and a
// due timer) in place.
bool PeekMessage(MSG& msg, UINT removeFlags);
// No keyboard input reaches these windows: nothing to translate, always false.
bool TranslateMessage(const MSG& msg);
// Calls the procedure of msg.hwnd (of the calling thread) and returns its result; a thread
// message (no window) is not dispatched and gives 0.
LRESULT DispatchMessage(const MSG& msg);

// From any thread. A null window posts to the calling thread's queue. A queue holds at most
// 10 000 messages (ERROR_NOT_ENOUGH_QUOTA past that).
bool PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// ERROR_INVALID_THREAD_ID when the thread has no queue.
bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exitCode);

// Window timers, from the window's thread: WM_TIMER with wparam = id every `elapseMs` (at
// least USER_TIMER_MINIMUM). Setting an armed timer again starts its period anew. Returns the
// id, or 0 on failure.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs);
bool KillTimer(HWND window, UINT_PTR id);
// Not in Windows: whether the timer is armed and with which period (from the window's thread).
bool QueryTimer(HWND window, UINT_PTR id, UINT& elapseMs);

// A process-wide number for `name` (case-insensitive), the same for every call in this process.
// Unlike Windows, the numbers are not shared with other processes of the model.
UINT RegisterWindowMessage(std::u16string_view name);

// Device broadcasts for `window`: WM_DEVICECHANGE with wparam = notify::DBT_* and lparam a
// DEV_BROADCAST_* header (0 for DBT_DEVNODES_CHANGED). `filter` is a device interface header;
// with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES every interface class is reported, otherwise only
// its dbcc_classguid. Volume and device-node broadcasts reach every registered window. Only
// window recipients exist here.
HDEVNOTIFY RegisterDeviceNotification(HWND window, const DEV_BROADCAST_HDR* filter, DWORD flags);
bool UnregisterDeviceNotification(HDEVNOTIFY handle);

// Session broadcasts for `window`: WM_WTSSESSION_CHANGE with wparam = notify::WTS_* and lparam
// = the session id. Only NOTIFY_FOR_ALL_SESSIONS: the model has no session of the process.
bool WTSRegisterSessionNotification(HWND window, DWORD flags);
bool WTSUnRegisterSessionNotification(HWND window);

}  // namespace plat::msgloop
