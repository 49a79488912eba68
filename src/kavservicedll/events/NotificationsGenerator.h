// Turns device events into messages for the people around the computer: short texts to the
// tray notifier and the administrator console, an e-mail to the administrator when a blocked
// device is connected, and, for the companion application Vaultane on a trusted device, its
// file-tracing settings and the file operations it recorded while offline.
#pragma once

#include <string>
#include <string_view>

#include "kavservicedll/events/CompanionReport.h"

class ApplicationSettings;
class CEvtMan;
class DeviceObject;
class Logger;
struct EventRecord;

class CNotificationsGenerator {
public:
    // On the process's event manager, settings and log, and its device list once a companion's
    // report needs it; created on first use, before the rights list subscribes.
    static CNotificationsGenerator& Instance();

    // Subscribes its handlers of 101, 102, 105 and 201, in that order. `mountedDevice` finds
    // the listed device of a drive. The others must outlive the generator, and the event manager
    // must stop delivering before it goes.
    CNotificationsGenerator(CEvtMan& events, companion_report::MountedDevice mountedDevice,
                            ApplicationSettings& settings, Logger& log);
    CNotificationsGenerator(const CNotificationsGenerator&) = delete;
    CNotificationsGenerator& operator=(const CNotificationsGenerator&) = delete;

    void GetMessageDeviceStatusChanged(const EventRecord& event);
    void GetMessageDeviceModeChanged(const EventRecord& event);
    void GetMessageTrustedAppFound(const EventRecord& event);
    void GetMessageRightsListChanged(const EventRecord& event);

    // The alert e-mail for `device` when alerts are on; whether it was sent.
    bool SendNotificationEmail(const DeviceObject& device);
    // Posts the operations of the companion's offline events file on the device's drive as file
    // events, and consumes the file and its signature whatever they hold.
    void HandleVaultane2LocalFileOperationsEvents(DeviceObject& device);
    // Whether the signature file beside `path` holds the SHA-256 digest of the file's bytes.
    bool VerifyVn2LocalFileOpEventsSignature(std::u16string_view path);
    // The decrypted text of the events file; empty on any failure.
    std::u16string ReadVn2LocalFileOpEvents(std::u16string_view path);

private:
    static void OnDeviceStatusChanged(const EventRecord& event, void* context);
    static void OnDeviceModeChanged(const EventRecord& event, void* context);
    static void OnTrustedAppFound(const EventRecord& event, void* context);
    static void OnRightsListChanged(const EventRecord& event, void* context);

    // Fire and forget: a notifier or console that is not there changes nothing.
    void SendPipeMessage(std::u16string_view pipe, const std::u16string& text);
    // Writes the companion's file-tracing switches into its settings file beside `appPath`.
    void UpdateCompanionSettings(std::u16string_view appPath);

    CEvtMan& events_;
    companion_report::MountedDevice mountedDevice_;
    ApplicationSettings& settings_;
    Logger& log_;
};
