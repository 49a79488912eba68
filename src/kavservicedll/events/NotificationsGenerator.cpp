/*
 * Routes four kinds of event from the event manager to one process-wide generator. Mode, rights
 * and trusted-app events become texts on the notifier pipe; status events go to the console pipe
 * and, when a device whose mode is Blocked connects, to the alert e-mail. The constructor
 * subscribes static handlers with `this` as context, and each one casts it back and calls its
 * GetMessage method. Payloads are copied out of the event record before use. For the companion
 * application, a trusted-app event also rewrites its settings file and, when the device's last
 * right came from it, processes its offline file events.
 */
#include "kavservicedll/events/NotificationsGenerator.h"

#include <cstring>
#include <utility>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/AlertMail.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/MailSender.h"
#include "kavservicedll/events/NotificationMail.h"
#include "kavservicedll/events/NotifierMessages.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace {

// Matched anywhere in the trusted app's path, case included.
constexpr std::u16string_view kCompanionExe = u"Vaultane.exe";
// Relative to the folder holding the companion's executable.
constexpr std::u16string_view kCompanionSettingsFile = u".Vaultane Settings\\Settings.ini";
constexpr char kCompanionSection[] = "Application";
constexpr size_t kIniValueCapacity = 64;
// The right code that marks a right as coming from the companion; trusted-app events with any
// other last right stop after the settings update.
constexpr std::int32_t kRightFromCompanionApp = 101;

// Copies exactly sizeof(Payload) bytes bitwise, so the publisher must attach at least that many
// and Payload must be trivially copyable. It is false when there is no data or no device, and the
// handlers then drop the event.
template <typename Payload>
bool ReadPayload(const EventRecord& event, Payload& payload) {
    if (!event.data) return false;
    std::memcpy(static_cast<void*>(&payload), event.data, sizeof payload);
    return payload.device != nullptr;
}

}  // namespace

// The event manager first: created before the generator, it is destroyed after it. The device
// list is only reached from the event worker, long after the start made it.
CNotificationsGenerator& CNotificationsGenerator::Instance() {
    static CNotificationsGenerator generator(CEvtMan::Instance(),
                                             &companion_report::ListedDeviceMountedAt,
                                             ApplicationSettings::Instance(), Logger::Instance());
    return generator;
}

CNotificationsGenerator::CNotificationsGenerator(CEvtMan& events,
                                                 companion_report::MountedDevice mountedDevice,
                                                 ApplicationSettings& settings, Logger& log)
    : events_(events), mountedDevice_(std::move(mountedDevice)), settings_(settings), log_(log) {
    // The generator must stay at this address while subscribed, since each handler gets this
    // pointer back as its context.
    events_.Subscribe(event::kDeviceStatusChanged, &OnDeviceStatusChanged, this);
    events_.Subscribe(event::kDeviceModeChanged, &OnDeviceModeChanged, this);
    events_.Subscribe(event::kTrustedAppFound, &OnTrustedAppFound, this);
    events_.Subscribe(event::kRightsListChanged, &OnRightsListChanged, this);
}

// The context is the generator passed to Subscribe.
void CNotificationsGenerator::OnDeviceStatusChanged(const EventRecord& event, void* context) {
    static_cast<CNotificationsGenerator*>(context)->GetMessageDeviceStatusChanged(event);
}

void CNotificationsGenerator::OnDeviceModeChanged(const EventRecord& event, void* context) {
    static_cast<CNotificationsGenerator*>(context)->GetMessageDeviceModeChanged(event);
}

void CNotificationsGenerator::OnTrustedAppFound(const EventRecord& event, void* context) {
    static_cast<CNotificationsGenerator*>(context)->GetMessageTrustedAppFound(event);
}

void CNotificationsGenerator::OnRightsListChanged(const EventRecord& event, void* context) {
    static_cast<CNotificationsGenerator*>(context)->GetMessageRightsListChanged(event);
}

// The event's payload is not read; the notifier learns only that the list changed.
void CNotificationsGenerator::GetMessageRightsListChanged(const EventRecord&) {
    SendPipeMessage(notifier_message::kNotifierPipe,
                    std::u16string(notifier_message::kRightsChanged));
}

void CNotificationsGenerator::GetMessageDeviceModeChanged(const EventRecord& event) {
    DeviceValuePayload payload;
    if (!ReadPayload(event, payload)) return;
    SendPipeMessage(notifier_message::kNotifierPipe,
                    notifier_message::DeviceModeChanged(static_cast<std::uint32_t>(payload.value),
                                                        *payload.device));
}

void CNotificationsGenerator::GetMessageDeviceStatusChanged(const EventRecord& event) {
    DeviceStatusPayload payload;
    // An event with reapply set is dropped whole: no console message and no e-mail.
    if (!ReadPayload(event, payload) || payload.reapply != 0) return;
    const DeviceObject& device = *payload.device;
    SendPipeMessage(notifier_message::kConsolePipe,
                    notifier_message::DeviceStatusChanged(payload.status, device));
    // The result is ignored; a failed send is already logged inside.
    if (payload.status == device_status::kConnected && device.GetMode() == DeviceMode::Blocked)
        SendNotificationEmail(device);
}

bool CNotificationsGenerator::SendNotificationEmail(const DeviceObject& device) {
    plat::DWORD enabled = 0;
    // A setting that cannot be read counts as off, and nothing is logged then.
    if (!settings_.GetDword(setting::kNotificationsEnabled, enabled) || enabled == 0) return false;
    // Everything is caught, the mailer's constructor included, so any SMTP or settings failure
    // becomes one error line and false instead of an exception in the event handler.
    try {
        CMailSender mailer;
        ConfigureFromNotificationSettings(mailer, settings_, notification_mail::kAlertSenderName);
        std::string user, computer;
        settings_.GetLogedOnUser(user);
        settings_.GetComputerNameW(computer);
        mailer.AddMsgLine(AlertMailText(user, computer, device));
        mailer.Send();
    } catch (...) {
        KLOG_TO(log_, LogLevel::Error, "Failed to send notification mail!");
        return false;
    }
    return true;
}

void CNotificationsGenerator::GetMessageTrustedAppFound(const EventRecord& event) {
    DeviceValuePayload payload;
    if (!ReadPayload(event, payload)) return;
    DeviceObject& device = *payload.device;
    // The settings file is updated for every trusted-app event that names the companion, before
    // the right is checked.
    const std::u16string path = device.GetTrustedAppPath();
    const bool companion = path.find(kCompanionExe) != std::u16string::npos;
    if (companion) UpdateCompanionSettings(path);

    if (device.GetLastRight().code != kRightFromCompanionApp) return;
    if (companion) {
        KLOG_TO(log_, LogLevel::Debug, "trusted app is Vaultane2");
        HandleVaultane2LocalFileOperationsEvents(device);
    }
    SendPipeMessage(notifier_message::kNotifierPipe, notifier_message::TrustedApp(path));
}

void CNotificationsGenerator::UpdateCompanionSettings(std::u16string_view appPath) {
    const size_t backslash = appPath.rfind(u'\\');
    if (backslash == std::u16string_view::npos) return;
    const std::u16string file =
        std::u16string(appPath.substr(0, backslash + 1)) + std::u16string(kCompanionSettingsFile);
    // Each INI key under the section, paired with the DWORD setting that drives it; `on` starts at
    // 0 before the read.
    const std::pair<const char*, std::u16string_view> switches[] = {
        {"IFTE", setting::kCompanionFileTracing},
        {"FTOD", setting::kCompanionFileTracingOffline},
    };
    for (const auto& [key, name] : switches) {
        plat::DWORD on = 0;
        settings_.GetDword(name, on);
        const char* wanted = on != 0 ? "true" : "false";
        // A key whose text already equals the wanted "true" or "false" is left alone, so an
        // unchanged file is not rewritten; a missing key reads as "" and gets written.
        if (plat::profile::GetPrivateProfileString(kCompanionSection, key, "", kIniValueCapacity,
                                                   file) == wanted)
            continue;
        // A failed write is logged with its error, and the next key is still tried.
        if (const plat::WinError e = plat::profile::WritePrivateProfileString(
                kCompanionSection, key, wanted, file, true))
            KLOG_TO(log_, LogLevel::Error, "cannot write %s to %ws: error %u", key, file, e);
    }
}

void CNotificationsGenerator::SendPipeMessage(std::u16string_view pipe,
                                              const std::u16string& text) {
    // The pipe name is copied into a string so that a null-terminated pointer can be passed.
    KavSendPipeRequest(std::u16string(pipe).c_str(), text.c_str(), nullptr, nullptr);
}
