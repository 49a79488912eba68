#include "kavservicedll/core/KAVService.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kavservicedll/TrustedDevices/TrustedDevicesManager.h"
#include "kavservicedll/console/ServerCommandDispatcher.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/core/MessageWindow.h"
#include "kavservicedll/core/SecurityInfo.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/devices/Enumerator.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/NotificationsGenerator.h"
#include "kavservicedll/events/QuickLogsManager.h"
#include "kavservicedll/kavfilter/user/FileTracing.h"
#include "kavservicedll/kavfilter/user/FileTracingThread.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/policy/FileRightsList.h"
#include "kavservicedll/policy/SuspectBehaviourWatcher.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/os_version.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/text.h"
#include "qor/ProductInfo.h"
#include "qor/pipes/QORNamedPipesClient.h"
#include "qor/watch/ServiceWatch.h"

using namespace plat;

namespace {

constexpr DWORD kGuardWatchStopWaitMs = 15000;
constexpr const char16_t* kProtectedServices[] = {product::kServiceName,
                                                  product::kGuardServiceName};
// Beside the host executable: held open while the service runs, so that none can be deleted,
// moved or replaced.
constexpr const char16_t* kProtectedFiles[] = {
    u"fenwatch.exe",   u"QORNamedPipesClient.dll", u"QorZuvirNotifier.exe", u"QORService.dll",
    u"QORService.exe", u"Setupmate.dll",           u"hwnames.s3db",         u"WardlineZuvir.exe"};
constexpr char16_t kStopMessageName[] = u"Kav.Stop.Main.MessageProcessing";
constexpr char16_t kKeyboardParametersKey[] =
    u"SYSTEM\\CurrentControlSet\\services\\kbdclass\\Parameters";

// "AllowDisable" as a DWORD or as a text holding a decimal number; anything else counts as 0.
DWORD ReadAllowDisable() {
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, kKeyboardParametersKey, key)) return 0;
    reg::Value value;
    if (key.QueryValue(u"AllowDisable", value)) return 0;
    if (value.type == reg::REG_DWORD && value.data.size() == sizeof(DWORD)) {
        DWORD number;
        std::memcpy(&number, value.data.data(), sizeof number);
        return number;
    }
    if (value.type == reg::REG_SZ || value.type == reg::REG_EXPAND_SZ)
        return static_cast<DWORD>(
            std::strtoul(text::ToUtf8(reg::StringFromData(value.data)).c_str(), nullptr, 10));
    return 0;
}

bool WriteAllowDisable() {
    reg::Key key;
    if (reg::Key::Create(reg::Hive::LocalMachine, kKeyboardParametersKey, key)) return false;
    const DWORD one = 1;
    return key.SetValue(u"AllowDisable", reg::REG_DWORD, &one, sizeof one) == ERROR_SUCCESS;
}

// The file rights are loaded in any case; the driver gets them when it was opened.
void SendFileWhiteList(bool filterOpened) {
    FileRightsList& fileRights = FileRightsList::Instance();
    fileRights.LoadList();
    if (!filterOpened) return;
    const std::vector<std::uint8_t> list = fileRights.BuildWhiteList();
    KavFilter::Instance().SendFileWhiteList(
        std::span<const std::uint8_t>(list).subspan(sizeof(ListChangedHeader)));
}

}  // namespace

CKAVService& CKAVService::Instance() {
    static CKAVService service;
    return service;
}

// OpenSSL already allocates with the C run-time's malloc, realloc and free here, which is what
// the service wants of it. Installing wrappers of them would leave OpenSSL, which outlives this
// library in the host process, calling into unmapped code at exit once the host unloads us.
CKAVService::CKAVService()
    : messageLink_(msgloop::RegisterWindowMessage(kStopMessageName), stopping_) {
    curl_global_init(CURL_GLOBAL_ALL);
}

CKAVService::~CKAVService() {
    if (msgloop::HDEVNOTIFY notification = messageLink_.deviceNotification.exchange(nullptr))
        msgloop::UnregisterDeviceNotification(notification);
    curl_global_cleanup();
    // Only a library unloaded without a stop gets here with the thread running; joining it
    // now would run its clean-up against managers already destroyed.
    if (messageThread_.joinable()) messageThread_.detach();
    // A guard watch still running here outlived its bounded stop wait; it must not run on
    // into a destroyed object.
    if (guardWatchThread_.joinable()) guardWatchThread_.detach();
}

bool CKAVService::KavStartService() {
    OsVersion version;
    GetOsVersion(version);
    KLOG_INFO("Starting the QOR service. Version: %s, WinVer: %u.%u.%u %s", product::kVersionNarrow,
              version.major, version.minor, version.build, "x64");

    servicesProtect(true);

    CreateOrUpgradeTables(CSQLManager::Instance());
    // Read once so that the identity is cached and logged before any manager needs it.
    ApplicationSettings& settings = ApplicationSettings::Instance();
    std::string computerName, mac, ip;
    settings.GetComputerNameW(computerName);
    settings.GetMacAndIp(mac, ip);
    CEvtMan::Instance();
    CQuickLogsManager::Instance();
    TrustedDevicesManager::Instance().Start();
    CNotificationsGenerator::Instance();
    CFileTracing::Instance();
    SuspectBehaviourWatcher::Instance();
    // A damaged database replaced by a new one is reported once the event manager can number
    // the report in the new database's log and the quick logs manager can record it.
    if (const std::int32_t damage = CSQLManager::Instance().ReplacedDamage())
        CEvtMan::Instance().SendMessageW(event::kIntegrityReport, &damage, sizeof damage);

    DWORD installDebug = 0;
    if (!settings.GetDword(u"InstallDebug", installDebug) || installDebug != 1)
        settings.Remove(u"InstallPhase");

    settings.ComputeComputerIdentifier();
    DevicesStorageList::Instance().LoadList();

    DWORD enableDrivers = 0;
    if (settings.GetDword(u"enable_drivers", enableDrivers)) {
        if (enableDrivers == 1) ReleaseDeviceControl(false);
        settings.Remove(u"enable_drivers");
    }

    const DWORD allowDisable = ReadAllowDisable();
    if (allowDisable == 0) {
        if (WriteAllowDisable()) {
            KLOG_INFO(
                "Registry value AllowDisable = 1 added under HKEY_LOCAL_MACHINE\\SYSTEM\\"
                "CurrentControlSet\\services\\kbdclass\\Parameters ... keyboard "
                "enable/disable is allowed.");
        } else {
            KLOG_ERROR(
                "Allowing enable/disable for keyboard devices failed -->> writing to "
                "registry failed.");
        }
    }
    KLOG_INFO(
        "Registry key value AllowDisable under HKEY_LOCAL_MACHINE\\SYSTEM\\"
        "CurrentControlSet\\services\\kbdclass\\Parameters for keyboard control is %ld",
        allowDisable);

    KavFilter& filter = KavFilter::Instance();
    filter.SetVolumesListener([](std::string_view instanceId, std::uint64_t capacity,
                                 std::vector<std::u16string> volumes) {
        DevicesStorageList::Instance().SetCapacityAndVolumes(instanceId, capacity,
                                                             std::move(volumes));
    });
    const bool filterOpened = filter.Open();
    if (filterOpened) {
        filter.MakeSureInternalSystemDiskIsAlowed();
        FileTracingThread::Instance().Start();
    } else {
        KLOG_ERROR("KavServiceDll.KavStartService, failed to open FSFilter device !");
        // The next start gives every device its driver back before it opens the driver again.
        settings.PutDword(u"enable_drivers", 1);
    }
    SendFileWhiteList(filterOpened);
    KavStartPipeServer(u"service", &ServerCommandDispatcher::RequestCallback, nullptr);
    KavSendPipeRequest(u"notifier", u"kav_no_network\t1", nullptr, nullptr);
    const bool messageWindowStarted = StartMessageWindow();

    StartGuardWatch();

    KLOG_INFO("The QOR service was started.");
    return messageWindowStarted;
}

bool CKAVService::KavStopService(int preserve) {
    KLOG_INFO("Stopping the service ...");
    if (preserve == 0) servicesProtect(false);
    stopping_ = 1;
    KavStopPipeServer();
    TrustedDevicesManager::StopIfCreated();
    if (preserve == 0) ReleaseDeviceControl(true);
    StopMessageWindow();
    // Queued events name devices by pointer and the device list dies with the library: the
    // events raised up to here (the re-enabled devices) are delivered now, and none after.
    CEvtMan::Instance().Stop();
    StopGuardWatch();
    KLOG_INFO("Service successfully stopped.");
    return true;
}

DWORD CKAVService::servicesProtect(bool protect) {
    scm::Manager manager;
    if (const WinError e = scm::Manager::Open(scm::SC_MANAGER_ALL_ACCESS, manager)) {
        KLOG_ERROR("Failed to connect to the service manager! Error: %u", e);
        return 0;
    }
    PermissionsChanger changer;
    changer.accessBits = scm::SERVICE_CHANGE_CONFIG;
    changer.mode = protect ? PermissionsChanger::kRevoke : PermissionsChanger::kGrant;
    changer.trustees = {security::WinBuiltinAdministratorsSid};
    changer.match = PermissionsChanger::kListed;
    DWORD updated = 0;
    for (const char16_t* name : kProtectedServices) {
        scm::Service service;
        if (const WinError e = scm::Service::Open(
                manager, name, security::READ_CONTROL | security::WRITE_DAC | security::WRITE_OWNER,
                service)) {
            KLOG_ERROR("Failed to open service: %ws, code: %d", name, e);
            continue;
        }
        if (const DWORD e =
                SecurityInfo().UpdatePermissions(&service, security::SE_SERVICE, changer)) {
            KLOG_ERROR("Failed to update permissions. Error: %u", e);
        } else {
            ++updated;
        }
    }

    if (protect) {
        std::u16string hostPath;
        process::CurrentExecutablePath(hostPath);
        const std::u16string folder(paths::Folder(hostPath));
        for (const char16_t* name : kProtectedFiles) {
            if (folder.empty()) break;  // no folder to find the files in
            const std::u16string path = folder + name;
            fs::File& file = protectedFiles_.emplace_back();
            if (const WinError e =
                    file.Open(path, fs::GENERIC_READ, fs::FILE_SHARE_READ | fs::FILE_SHARE_WRITE,
                              fs::OPEN_EXISTING))
                KLOG_WARN("File %ws could not be opened, code: %u", path, e);
        }
    } else {
        protectedFiles_.clear();
    }
    return updated;
}

void CKAVService::ReleaseDeviceControl(bool stopping) {
    Enumerator::Instance().ReEnableAll(stopping);
    // Nothing is sent while the driver is not open; a refused request is printed by the client.
    KavFilter::Instance().SetDefaultAction(kavflt::kAccessAllow);
}

bool CKAVService::StartMessageWindow() {
    try {
        messageThread_ = std::thread([this] { MessageWindow::ThreadProc(messageLink_); });
    } catch (const std::system_error& error) {
        KLOG_ERROR("The message-window thread cannot be created: %s", error.what());
    }
    return messageThread_.joinable();
}

void CKAVService::StopMessageWindow() {
    // stopping_ is set before the post, so the loop sees it once the post wakes it. Without a
    // window (not created, or not yet) the thread's queue takes the message; a thread that has
    // no queue yet has not reached its loop and sees the flag when it does.
    const msgloop::HWND window = messageLink_.window.load();
    if (!window || !msgloop::PostMessage(window, messageLink_.stopMessage, 0, 0)) {
        if (const DWORD threadId = messageLink_.threadId.load())
            msgloop::PostThreadMessage(threadId, messageLink_.stopMessage, 0, 0);
    }
    if (messageThread_.joinable()) messageThread_.join();
}

void CKAVService::StartGuardWatch() {
    // The event is opened before the thread runs, so a stop that comes right after the start
    // still finds a handle to signal.
    WinError error = ERROR_SUCCESS;
    std::shared_ptr<sync::NamedEvent> stopEvent =
        sync::NamedEvent::CreateOrOpen(product::kServiceWatchStopEvent, false, false, error);
    guardWatchDone_ = std::make_unique<sync::Event>(true, false);
    guardWatchThread_ = std::thread([this, stopEvent] {
        if (stopEvent) GuardWatchThread(*stopEvent);
        guardWatchDone_->Set();
    });
}

void CKAVService::StopGuardWatch() {
    WinError error = ERROR_SUCCESS;
    if (auto stop =
            sync::NamedEvent::CreateOrOpen(product::kServiceWatchStopEvent, false, false, error))
        stop->Set();
    if (!guardWatchThread_.joinable()) return;
    if (sync::WaitForOne(*guardWatchDone_, kGuardWatchStopWaitMs) == sync::WAIT_OBJECT_0) {
        guardWatchThread_.join();
    } else {
        guardWatchThread_.detach();
    }
}

DWORD CKAVService::GuardWatchThread(sync::NamedEvent& stopEvent) {
    std::u16string hostPath, guardPath;
    if (WinError e = process::CurrentExecutablePath(hostPath)) return e;
    if (!watch::SiblingPath(hostPath, product::kGuardExecutable, guardPath))
        return ERROR_BAD_PATHNAME;
    watch::WatchTarget target;
    target.executablePath = guardPath;
    target.serviceName = product::kGuardServiceName;
    target.removalMarked = [] {
        DWORD phase = 0;
        return ApplicationSettings::Instance().GetDword(u"InstallPhase", phase) && phase == 2;
    };
    target.stopEvent = &stopEvent;
    return watch::RunWatch(target);
}
