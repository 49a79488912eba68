// The offline unlock codes accepted on this computer: a code read out by an administrator lets
// one device (or every device) be used for a while, checked here with no one to ask. Accepted
// codes live in `offline_passwords`, so they outlast a restart; each counts its duration from
// the moment it was accepted. The rights list owns the one list; matchDevice runs on any thread
// (FindRight takes no lock), so the list guards its entries itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class ApplicationSettings;
class CEvtMan;
class CSQLManager;
class DeviceObject;
class Logger;

class OfflineTempPassword {
public:
    // Loads the stored codes, dropping (and rewriting the table without) those that can no
    // longer be used.
    OfflineTempPassword(CSQLManager& database, CEvtMan& events, const ApplicationSettings& settings,
                        Logger& log);
    // Saves the list.
    ~OfflineTempPassword();
    OfflineTempPassword(const OfflineTempPassword&) = delete;
    OfflineTempPassword& operator=(const OfflineTempPassword&) = delete;

    // Reloads the stored codes; true when some were dropped (the devices' rights are then
    // found again).
    bool load();
    // A code as the user typed it, with the device key it was given for (empty for a global
    // code, or when the key is not known). True when it was accepted and stored.
    bool addPassword(std::string_view typed, std::string_view keyText);
    // Whether a stored code unlocks `device` now.
    bool matchDevice(const DeviceObject& device);
    // Rewrites the table from the list.
    void Save();

    // Called now and then: true when a code that was still running at the previous call has
    // run out since, so that the devices it unlocked are looked at again.
    bool CodesRanOut();

    struct Entry {
        std::string code;  // hexadecimal form
        std::int64_t created = 0;
        bool global = false;
    };
    std::vector<Entry> Entries() const;

private:
    // The common name of the certificate named by ws_certpath, read when first needed and kept
    // once found. Empty while there is none; the cause is logged once, when it changes.
    std::string CertificateName();

    CSQLManager& database_;
    CEvtMan& events_;
    const ApplicationSettings& settings_;
    Logger& log_;

    // A leaf: held only to read or change the members below, never around the database or an
    // event.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::string certificateName_;
    std::string certificateProblem_;  // the cause last logged
    std::vector<std::string> runningAtLastLook_;
};
