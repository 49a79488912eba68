// The console's command text as the service's pipe "service" hands it to the dispatcher: the
// input is the bytes of one request (UTF-16LE, any shape), sent by an administrator (this
// process owns the workstation model) to the service's own pipe server with the service's own
// request callback, on a service without a driver whose storage lives in a temporary model.
// Every request gets exactly one reply text, in a form its command allows (one of its fixed
// replies, or a text of its shape), never a pipe failure, never a refusal; a command that only
// reads leaves the service database exactly as it was, rows and schema; and no input crashes,
// leaks or hangs the service.
//
// Nothing reaches outside the temporary model: e-mail (the test mail and the alerts) is
// switched off and the offline codes' certificate named inside the model around every
// request, whatever the requests write into the settings.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "kavservicedll/console/CommandKey.h"
#include "kavservicedll/console/ServerCommandDispatcher.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/devices/Enumerator.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/NotificationsGenerator.h"
#include "kavservicedll/events/QuickLogsManager.h"
#include "kavservicedll/storage/DevicesLog.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/model/model.h"
#include "platform/sim/machine_init.h"
#include "platform/text.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace {

[[noreturn]] void Fail(const char* what, std::u16string_view request = {},
                       std::u16string_view reply = {}) {
    std::fprintf(stderr, "console_commands fuzz target: %s\n  request: %s\n  reply: %s\n", what,
                 plat::text::ToUtf8(request).c_str(), plat::text::ToUtf8(reply).c_str());
    std::abort();
}

// ---- The forms of the replies, per command ----

bool IsOneOf(std::u16string_view reply, std::initializer_list<std::u16string_view> texts) {
    for (std::u16string_view text : texts)
        if (reply == text) return true;
    return false;
}

bool AllDigits(std::u16string_view text) {
    for (char16_t c : text)
        if (c < u'0' || c > u'9') return false;
    return true;
}

// Rows of a report or a log page: nothing, or lines each ended by a line feed.
bool IsRows(std::u16string_view reply) {
    return reply.empty() || reply.back() == u'\n';
}

bool IsBase64(std::u16string_view text) {
    for (char16_t c : text)
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
              c == u'+' || c == u'/' || c == u'='))
            return false;
    return true;
}

bool IsLogReply(std::u16string_view reply) {
    return (!reply.empty() && AllDigits(reply)) || IsRows(reply);
}

bool IsReport(std::u16string_view reply) {
    return reply == u"FAILED" || IsRows(reply);
}

bool IsSettingValue(std::u16string_view reply) {
    if (reply.empty() || reply.starts_with(u"10:")) return true;
    if (reply.starts_with(u"3:") || reply.starts_with(u"5:")) return AllDigits(reply.substr(2));
    return reply.starts_with(u"12:") && IsBase64(reply.substr(3));
}

bool IsSystemInfo(std::u16string_view reply) {
    return reply.starts_with(u"last_connected\t") &&
           reply.find(u"\nadmin_phone\t") != std::u16string_view::npos &&
           reply.find(u"\nadmin_email\t") != std::u16string_view::npos && reply.back() == u'\n';
}

bool IsAnyText(std::u16string_view) {
    return true;
}

bool IsOkOrRebootOk(std::u16string_view reply) {
    return IsOneOf(reply, {u"OK", u"OK|REBOOT"});
}
bool IsOk(std::u16string_view reply) {
    return reply == u"OK";
}
bool IsOkOrNo(std::u16string_view reply) {
    return IsOneOf(reply, {u"OK", u"NO"});
}
bool IsOkOrFailed(std::u16string_view reply) {
    return IsOneOf(reply, {u"OK", u"FAILED"});
}
bool IsFileTracingSet(std::u16string_view reply) {
    return IsOneOf(reply, {u"OK", u"FAILED:INVALIDPARAM"});
}
bool IsYesOrNo(std::u16string_view reply) {
    return IsOneOf(reply, {u"YES", u"NO"});
}
bool IsRightsSet(std::u16string_view reply) {
    return IsOneOf(reply, {u"OK", u"ERROR:Invalid parameter!"});
}
// E-mail is kept switched off by this target.
bool IsMailRefused(std::u16string_view reply) {
    return reply == u"ERROR:EMAIL NOT ENABLED";
}
bool IsOneOrNothing(std::u16string_view reply) {
    return IsOneOf(reply, {u"1", u""});
}

struct ReplyForm {
    std::u16string_view key;  // as the command table names it
    bool onlyReads;           // the service database must stay as it was
    bool (*allowed)(std::u16string_view reply);
};

constexpr ReplyForm kForms[] = {
    {u"GET:LOG:*", true, &IsLogReply},
    {u"GET:CLEARLOG", false, &IsOk},
    {u"PUT:ENABLE:*", false, &IsOkOrRebootOk},
    {u"PUT:DISABLE:*", false, &IsOkOrRebootOk},
    {u"PUT:DESCRIPTION:*", false, &IsOkOrNo},
    {u"PUT:DELETE:*", false, &IsOkOrFailed},
    {u"PUT:FILETRACING:*", false, &IsFileTracingSet},
    {u"GET:FILETRACING", true, &IsYesOrNo},
    {u"GET:LAST10DEVICES", true, &IsReport},
    {u"GET:MOST10DEVICES:*", true, &IsReport},
    {u"GET:LAST10FILES", true, &IsReport},
    {u"GET:MOST10FILES:*", true, &IsReport},
    {u"GET:LISTALL", true, &IsAnyText},
    {u"GET:SYSTEMINFO", true, &IsSystemInfo},
    {u"PUT:TRUSTED:*", false, &IsOkOrFailed},
    {u"PUT:OTP:*", false, &IsOkOrFailed},
    {u"PUT:RIGHTS:*", false, &IsRightsSet},
    {u"GET:RIGHTS:*", true, &IsAnyText},
    {u"PUT:TESTMAIL", true, &IsMailRefused},
    {u"GET:SETTING", true, &IsSettingValue},
    {u"PUT:SETTING", false, &IsOneOrNothing},
    {u"REMOVE:SETTING", false, &IsOneOrNothing},
    {u"HAS:SETTING", true, &IsOneOrNothing},
};

constexpr std::u16string_view kNotImplemented = u"ERROR: CMD NOT IMPLEMENTED";

// The form the reply to `request` must have: the companion's agents first, then the table.
ReplyForm FormOf(std::u16string_view request) {
    if (request.starts_with(u"\nappName: ")) {
        const std::u16string_view agent = request.substr(10);
        if (agent.starts_with(u"Vaultane2"))
            return {u"", false, [](std::u16string_view r) {
                        return IsOneOf(r, {u"OK", u"ERROR"});
                    }};
        if (agent.starts_with(u"QORCbAgent") || agent.starts_with(u"QORMailAgent"))
            return {u"", true, [](std::u16string_view r) { return r == kNotImplemented; }};
    }
    for (const ReplyForm& form : kForms)
        if (!CommandKeyLess()(request, form.key) && !CommandKeyLess()(form.key, request))
            return form;
    return {u"", true, [](std::u16string_view r) { return r == kNotImplemented; }};
}

// The request text the dispatcher reads: the bytes as UTF-16LE units up to the first zero
// unit, an odd last byte being the low half of a unit.
std::u16string RequestText(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i < size; i += 2) {
        const char16_t unit =
            static_cast<char16_t>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0));
        if (unit == u'\0') break;
        text += unit;
    }
    return text;
}

// ---- The service under test ----

constexpr int kBarrierEvent = 0x7FFF0001;  // a kind no component posts

class Service {
public:
    Service() {
        char pattern[] = "/tmp/wardline-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Fail("cannot make a temporary folder");
        base_() = pattern;
        // After the service's singletons are gone, which are made below and so end before it.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(base_(), ignored);
        });
        ::setenv(plat::model::kMachineEnv, (base_() / "machine").c_str(), 1);
        std::string message;
        if (plat::model::InitDefaultMachine(false, message) != 0)
            Fail(("cannot make the workstation model: " + message).c_str());

        // What the service makes at its start, without the driver and its trace (there is
        // none here), the guard, the message window or self-protection.
        CreateOrUpgradeTables(CSQLManager::Instance());
        // Else every check of the database below would hold for nothing.
        if (DatabaseContent().find("devices_log") == std::string::npos)
            Fail("the service database has no tables");
        CEvtMan& events = CEvtMan::Instance();
        events.Subscribe(kBarrierEvent, &ReachBarrier, this);
        CQuickLogsManager::Instance();
        CNotificationsGenerator::Instance();
        DevicesStorageList::Instance().LoadList();
        Enumerator::Instance().Enumerate(false);
        if (KavStartPipeServer(u"service", &ServerCommandDispatcher::RequestCallback, nullptr) !=
            qorpipes::kOk)
            Fail("cannot start the pipe server");
        // The server thread makes its pipe on its own time.
        std::u16string reply;
        for (int attempt = 0; attempt < 2000 && reply.empty(); ++attempt) {
            const char16_t probe[] = u"GET:FILETRACING";
            if (KavSendPipeRequest3(u"service", probe, sizeof probe, reply) < 0) ::usleep(5000);
        }
        if (reply.empty()) Fail("the service's pipe never answered");
        WaitUntilTheDatabaseSettles();
    }
    ~Service() { KavStopPipeServer(); }

    // Settings no request may leave pointing outside the model.
    void KeepInsideTheModel() {
        const ApplicationSettings& settings = ApplicationSettings::Instance();
        plat::DWORD mail = 1;
        if (!settings.GetDword(setting::kNotificationsEnabled, mail) || mail != 0)
            settings.PutDword(setting::kNotificationsEnabled, 0);
        constexpr std::u16string_view kCertificate = u"C:\\fuzz\\no-certificate.pem";
        std::u16string certificate;
        if (!settings.GetString(setting::kCertificatePath, certificate) ||
            certificate != kCertificate)
            settings.PutString(setting::kCertificatePath, kCertificate);
    }

    // Waits until the event worker has handled every event posted so far, and has given the
    // devices log rows again if a request cleared it: a condition of the console is only
    // evaluated on rows.
    void WaitForEvents() {
        CEvtMan::Instance().SendMessageW(kBarrierEvent, nullptr, 0);
        barrier_.acquire();
    }

    // The enumeration gives each device its right on a thread of its own, which writes the
    // device's row when done: until those rows are written, a database that changed under a
    // request says nothing about the request.
    void WaitUntilTheDatabaseSettles() {
        constexpr int kQuietRounds = 3;
        int quiet = 0;
        WaitForEvents();
        std::string last = DatabaseContent();
        for (int round = 0; round < 300 && quiet < kQuietRounds; ++round) {
            ::usleep(200'000);
            WaitForEvents();
            std::string now = DatabaseContent();
            quiet = now == last ? quiet + 1 : 0;
            last = std::move(now);
        }
        if (quiet < kQuietRounds) Fail("the service database never stopped changing");
    }

    // Every table's schema and rows, as text.
    std::string DatabaseContent() {
        CSQLManager::Locked connection = CSQLManager::Instance().LockedConnection();
        std::string content;
        std::vector<std::string> tables;
        Each(connection.db(), "SELECT type, name, sql FROM sqlite_master ORDER BY name", content,
             &tables);
        for (const std::string& table : tables)
            Each(connection.db(), "SELECT * FROM \"" + table + "\" ORDER BY rowid", content,
                 nullptr);
        return content;
    }

private:
    static std::filesystem::path& base_() {
        static std::filesystem::path base;
        return base;
    }

    // On the event worker, the devices log's one writer.
    static void ReachBarrier(const EventRecord&, void* context) {
        auto& self = *static_cast<Service*>(context);
        if (self.LogIsEmpty()) {
            DevicesLog& log = CQuickLogsManager::Instance().devicesLog();
            log.AddRecord(LogRow(1, "USB Mass Storage Device", ""));
            log.AddRecord(LogRow(5, "USB Mass Storage Device", "E:\\report.txt"));
        }
        self.barrier_.release();
    }

    static DevicesLogRow LogRow(std::uint32_t type, const char* description, const char* file) {
        DevicesLogRow row;
        row.m_dwVid = 0x0781;
        row.m_dwPid = 0x5567;
        row.m_szSerialNo = "4C530001230423116293";
        row.m_sysTime = "2026-12-01 09:30:00";
        row.evtType = type;
        row.m_szDescription = description;
        row.m_szFileName = file;
        return row;
    }

    bool LogIsEmpty() {
        CSQLManager::Locked connection = CSQLManager::Instance().LockedConnection();
        sqlite3_stmt* statement = nullptr;
        bool empty = false;
        if (sqlite3_prepare_v2(connection.db(), "SELECT 1 FROM devices_log LIMIT 1", -1, &statement,
                               nullptr) == SQLITE_OK)
            empty = sqlite3_step(statement) != SQLITE_ROW;
        sqlite3_finalize(statement);
        return empty;
    }

    // Appends every row of `sql`; names of tables (column 1 of rows whose column 0 is
    // "table") go to `tables`.
    static void Each(sqlite3* db, const std::string& sql, std::string& content,
                     std::vector<std::string>* tables) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            Fail(("cannot read the service database: " + sql).c_str());
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto* text = sqlite3_column_text(statement, c);
                content.append(text ? reinterpret_cast<const char*>(text) : "<null>");
                content += '\x1f';
            }
            content += '\n';
            if (tables && std::string_view(reinterpret_cast<const char*>(
                              sqlite3_column_text(statement, 0))) == "table")
                tables->emplace_back(
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        }
        sqlite3_finalize(statement);
    }

    std::binary_semaphore barrier_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty message ends a conversation; it is no request.
    if (size == 0 || size > qorpipes::kMaxRequestBytes) return 0;
    static Service service;
    // No event is left to handle while a request may switch e-mail on, and it is switched off
    // again before the events of any later request are handled.
    service.WaitForEvents();
    service.KeepInsideTheModel();

    const std::u16string request = RequestText(data, size);
    const ReplyForm form = FormOf(request);
    const std::string before = form.onlyReads ? service.DatabaseContent() : std::string();

    std::u16string reply;
    const qorpipes::HRESULT sent =
        KavSendPipeRequest3(u"service", data, static_cast<std::uint32_t>(size), reply);
    service.KeepInsideTheModel();
    if (sent < 0 && reply.empty()) Fail("the service gave no reply", request);
    // The reply message carries its terminator, and only that one.
    if (reply.empty() || reply.back() != u'\0') Fail("a reply without its terminator", request);
    reply.pop_back();
    if (reply.find(u'\0') != std::u16string::npos) Fail("a reply with a zero inside", request);

    if (!form.allowed(reply)) Fail("a reply its command does not give", request, reply);
    if (form.onlyReads) {
        service.WaitForEvents();
        if (service.DatabaseContent() != before)
            Fail("a command that only reads changed the service database", request, reply);
    }
    return 0;
}
