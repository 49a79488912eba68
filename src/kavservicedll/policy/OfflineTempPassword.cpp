/*
 * Keeps the accepted offline unlock codes in memory and in the offline_passwords table, and
 * answers whether one of them unlocks a device. The constructor loads the table, drops codes that
 * fail the check or have expired, and rewrites the table only when it dropped some; the destructor
 * rewrites it once more. addPassword turns a typed code into its hex form, checks it against the
 * certificate's common name and, when given, the device key, then adds it to the list and the
 * table. matchDevice, Save and CodesRanOut work from the list under mutex_, and CertificateName
 * reads the certificate file until a name is found and then keeps it.
 */
#include "kavservicedll/policy/OfflineTempPassword.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qor/otp/CertificateName.h"
#include "qor/otp/DeviceKey.h"
#include "qor/otp/OfflineCode.h"

namespace oc = offline_code;

namespace {

// A certificate is a few kilobytes; a file much larger than this is not one.
constexpr plat::DWORD kMaxCertificateBytes = 1 << 20;

// Row callback for the SELECT: columns are matched by name, so their order does not matter, and a
// NULL column keeps the Entry default (empty code, created 0, not global). Every row is appended;
// load filters the rows afterwards.
int ReadPasswordRow(void* context, int columns, char** texts, char** names) {
    OfflineTempPassword::Entry entry;
    for (int i = 0; i < columns; ++i) {
        if (!names[i] || !texts[i]) continue;
        const std::string_view name = names[i];
        if (name == "password")
            entry.code = texts[i];
        else if (name == "time_created")
            entry.created = std::strtoll(texts[i], nullptr, 10);
        else if (name == "is_global")
            entry.global = std::strtol(texts[i], nullptr, 10) == 1;
    }
    static_cast<std::vector<OfflineTempPassword::Entry>*>(context)->push_back(std::move(entry));
    return 0;
}

// What the user typed goes into the log: anything but printable ASCII shows as '?', so that a
// code cannot forge a line of its own.
std::string Printable(std::string_view typed) {
    // Cut to 64 characters first, so a long typed code cannot fill the log.
    std::string shown(typed.substr(0, 64));
    for (char& c : shown)
        if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
    return shown;
}

// The single test of a live code, shared by matchDevice and CodesRanOut: it must pass the check,
// must not be a computer access code, and must not have expired counting from its acceptance time.
bool Running(const OfflineTempPassword::Entry& entry, std::int64_t now) {
    return oc::PassesCheck(entry.code) && !oc::IsComputerAccessCode(entry.code, entry.global) &&
           !oc::IsExpired(entry.code, entry.created, entry.global, now);
}

}  // namespace

OfflineTempPassword::OfflineTempPassword(CSQLManager& database, CEvtMan& events,
                                         const ApplicationSettings& settings, Logger& log)
    : database_(database), events_(events), settings_(settings), log_(log) {
    // load reports whether it dropped codes; only then does the table differ from the list and get
    // rewritten.
    if (load()) Save();
}

OfflineTempPassword::~OfflineTempPassword() {
    // The table is rewritten from the list, so it ends without the codes that have expired by now.
    Save();
}

bool OfflineTempPassword::load() {
    std::vector<Entry> stored;
    if (!database_.ExecWithCallback(
            "SELECT password, time_created, is_global FROM offline_passwords", &ReadPasswordRow,
            &stored)) {
        // Codes are then not honoured until the table can be read at a later start.
        stored.clear();
    }
    // Here expiry is tested without the acceptance time (nullopt), while the access-code test
    // below and Running pass entry.created.
    const std::int64_t now = plat::time::UnixNow();
    bool dropped = false;
    std::vector<Entry> kept;
    for (Entry& entry : stored) {
        if (!oc::PassesCheck(entry.code)) {
            KLOG_TO(log_, LogLevel::Error, "Invalid password: %s", Printable(entry.code));
            dropped = true;
            continue;
        }
        if (oc::IsExpired(entry.code, std::nullopt, entry.global, now)) {
            KLOG_TO(log_, LogLevel::Info, "Removing expired password: %s", entry.code);
            dropped = true;
            continue;
        }
        // A running computer access code is only logged; it is kept like every other code that got
        // past the two tests above.
        if (oc::IsComputerAccessCode(entry.code, entry.global) &&
            !oc::IsExpired(entry.code, entry.created, entry.global, now))
            KLOG_TO(log_, LogLevel::Debug, "Found global CAP password %s", entry.code);
        kept.push_back(std::move(entry));
    }
    {
        // The list is replaced in one step under the lock, so a matchDevice on another thread sees
        // either the old list or the new one, never a mix.
        std::lock_guard hold(mutex_);
        entries_ = std::move(kept);
    }
    if (dropped) {
        // Every device's right is found again without the codes that went.
        const std::uint32_t zero = 0;
        // Sent after the lock is released, with a 4-byte zero as its payload.
        events_.SendMessageW(event::kRightsListChanged, &zero, sizeof zero);
    }
    return dropped;
}

void OfflineTempPassword::Save() {
    // Works on a copy taken under the lock, so the database is written without holding mutex_.
    const std::vector<Entry> entries = Entries();
    const std::int64_t now = plat::time::UnixNow();
    // The delete and the inserts form one transaction, so the table is never seen empty between
    // them.
    database_.beginTransaction();
    database_.ExecQuery("DELETE FROM offline_passwords");
    for (const Entry& entry : entries) {
        // Invalid and expired codes are skipped, so Save also prunes the table.
        if (!oc::PassesCheck(entry.code) ||
            oc::IsExpired(entry.code, std::nullopt, entry.global, now))
            continue;
        COfflinePasswordsTable row;
        row.password = entry.code;
        row.time_created = entry.created;
        row.is_global = entry.global;
        database_.ExecQuery(row.RowSql());
    }
    database_.commitTransaction();
}

bool OfflineTempPassword::addPassword(std::string_view typed, std::string_view keyText) {
    // Whether the code is global is read from what was typed, before it is turned into its hex
    // form.
    const bool global = oc::LooksGlobal(typed);
    const std::optional<std::string> hex = oc::ToHexForm(typed);
    if (!hex) {
        KLOG_TO(log_, LogLevel::Warn, "Password: %s is invalid (not a base-36 code)",
                Printable(typed));
        return false;
    }
    const std::string certificate = CertificateName();
    // Without a certificate name no code can be tied to this computer, so every code is refused;
    // CertificateName has already logged why.
    if (certificate.empty()) {
        KLOG_TO(log_, LogLevel::Warn,
                "Password: %s is refused: there is no certificate name to check it against", *hex);
        return false;
    }
    // The binding is compared only when a key is given; with an empty key a code that passes the
    // check is stored, and its binding is first tested against the device's or the global binding
    // in matchDevice.
    if (!oc::PassesCheck(*hex) || (!keyText.empty() && oc::Binding(keyText, certificate) !=
                                                           oc::BindingDigits(*hex, global))) {
        KLOG_TO(log_, LogLevel::Warn, "Password: %s is invalid", *hex);
        return false;
    }
    const std::int64_t now = plat::time::UnixNow();
    // Tested without an acceptance time, as in load.
    if (oc::IsExpired(*hex, std::nullopt, global, now)) {
        KLOG_TO(log_, LogLevel::Warn, "Password: %s has expired", *hex);
        return false;
    }
    {
        std::lock_guard hold(mutex_);
        // A code already in the list is refused silently and keeps its first acceptance time, so
        // typing it again does not lengthen it.
        const bool known = std::any_of(entries_.begin(), entries_.end(),
                                       [&](const Entry& entry) { return entry.code == *hex; });
        if (known) return false;
        // The acceptance time is now, so the code's duration counts from this moment.
        entries_.push_back({*hex, now, global});
    }
    COfflinePasswordsTable row;
    row.password = *hex;
    row.time_created = now;
    row.is_global = global;
    // The row is written after the lock is released; Save later rewrites the whole table from the
    // list.
    database_.ExecQuery(row.RowSql());

    // An accepted computer access code leaves the devices' rights as they are; any other code asks
    // for them to be found again through a rights-list-changed event with a 4-byte zero payload.
    if (oc::IsComputerAccessCode(*hex, global)) {
        KLOG_TO(log_, LogLevel::Debug, "Password for CAP added to the database");
    } else {
        const std::uint32_t zero = 0;
        events_.SendMessageW(event::kRightsListChanged, &zero, sizeof zero);
    }
    return true;
}

bool OfflineTempPassword::matchDevice(const DeviceObject& device) {
    const std::vector<Entry> entries = Entries();
    if (entries.empty()) return false;
    // Without the certificate name no binding can be shown, so no code is an exception to the
    // policy (the cause is in the log).
    const std::string certificate = CertificateName();
    if (certificate.empty()) return false;
    // Both bindings are worked out once per call: the device's from its type, vendor id, product
    // id and serial number, and the global one from an empty key, each combined with the
    // certificate name.
    const std::string deviceBinding =
        oc::Binding(OfflineDeviceKey(device.GetDeviceType(), device.GetVid(), device.GetPid(),
                                     device.GetSerialNo()),
                    certificate);
    const std::string globalBinding = oc::Binding({}, certificate);
    const std::int64_t now = plat::time::UnixNow();
    // Codes are tried in list order and the first one that binds to the expected form and is still
    // running wins.
    for (const Entry& entry : entries) {
        const std::string& expected = entry.global ? globalBinding : deviceBinding;
        if (oc::BindingDigits(entry.code, entry.global) != expected || !Running(entry, now))
            continue;
        KLOG_TO(log_, LogLevel::Info, "Device: %s was matched with password: %s",
                device.GetDeviceId(), entry.code);
        return true;
    }
    return false;
}

// Compares the running codes now with those of the last call: a code running then but not now
// (expired, or removed by load) has run out. The first call finds runningAtLastLook_ empty and
// returns false. Example: last {A, B}, now {B, C}: A ran out, so true; the new code C counts for
// nothing.
bool OfflineTempPassword::CodesRanOut() {
    const std::int64_t now = plat::time::UnixNow();
    std::lock_guard hold(mutex_);
    std::vector<std::string> running;
    for (const Entry& entry : entries_)
        if (Running(entry, now)) running.push_back(entry.code);
    bool ranOut = false;
    for (const std::string& code : runningAtLastLook_)
        if (std::find(running.begin(), running.end(), code) == running.end()) ranOut = true;
    runningAtLastLook_ = std::move(running);
    return ranOut;
}

std::vector<OfflineTempPassword::Entry> OfflineTempPassword::Entries() const {
    std::lock_guard hold(mutex_);
    return entries_;
}

// mutex_ is held through the file read, so callers arriving at the same time wait and then get the
// same result.
std::string OfflineTempPassword::CertificateName() {
    std::lock_guard hold(mutex_);
    // While no name is found every call tries again, so a certificate put in place later is picked
    // up without a restart.
    if (!certificateName_.empty()) return certificateName_;

    std::string problem;
    std::u16string path;
    if (!settings_.GetString(setting::kCertificatePath, path) || path.empty()) {
        problem = "the setting ws_certpath names no certificate";
    } else {
        plat::fs::File file;
        // One read of at most 1 MiB; a larger file gives only its first MiB to the PEM parser.
        std::vector<std::uint8_t> pem(kMaxCertificateBytes);
        plat::DWORD read = 0;
        if (const plat::WinError e = file.Open(
                path, plat::fs::GENERIC_READ, plat::fs::FILE_SHARE_READ, plat::fs::OPEN_EXISTING)) {
            problem = "the certificate " + plat::text::ToUtf8(path) + " cannot be opened (error " +
                      std::to_string(e) + ")";
        } else if (const plat::WinError readError =
                       file.Read(pem.data(), kMaxCertificateBytes, read)) {
            problem = "the certificate " + plat::text::ToUtf8(path) + " cannot be read (error " +
                      std::to_string(readError) + ")";
        } else {
            // Trimmed to the bytes actually read before the common name is looked for.
            pem.resize(read);
            oc::CertificateName found = oc::CommonNameOfPem(pem);
            certificateName_ = std::move(found.name);
            if (certificateName_.empty())
                problem = "the certificate " + plat::text::ToUtf8(path) + ": " + found.reason;
        }
    }
    // Logged only when the cause differs from the one last logged: repeated calls with the same
    // failure log once, and a new cause logs again.
    if (certificateName_.empty() && problem != certificateProblem_) {
        KLOG_TO(log_, LogLevel::Error,
                "Offline unlock codes cannot be checked: %s; no code is honoured.", problem);
    }
    // Stored even when it is empty, so that a failure after a success is logged again.
    certificateProblem_ = problem;
    return certificateName_;
}
