// What the rights-list tests share: a small device class, a rights list on a fresh workstation
// with its own database, settings and event manager, and a recorder of the events it posts.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/policy/RightsList.h"
#include "kavservicedll/storage/Tables.h"
#include "support/command.h"

namespace rightstest {

using namespace std::chrono_literals;

inline std::ostream& operator<<(std::ostream& out, const RightResult& r) {
    return out << "{" << r.code << ", wl " << r.useWhiteList << ", trace " << r.trace << "}";
}

// A device of any type with the identity FindRight reads.
class TestDevice final : public DeviceObject {
public:
    TestDevice(DeviceType type, std::uint32_t vid = 0, std::uint32_t pid = 0,
               std::string_view serial = {}, bool trusted = false)
        : type_(type) {
        SetVid(vid);
        SetPid(pid);
        SetSerialNo(serial);
        SetTrusted(trusted);
    }

    DeviceType GetDeviceType() const override { return type_; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord) override { return true; }
    bool IsDeviceOfClass() const override { return true; }

private:
    DeviceType type_;
};

inline RightEntry Entry(std::int32_t type, std::uint32_t vid, std::uint32_t pid, std::string serial,
                        std::int32_t right, bool whiteList = false, std::string fileTypes = {},
                        std::int32_t ftRule = 1) {
    return RightEntry{type,  pid, vid, std::move(serial), right, whiteList, std::move(fileTypes),
                      ftRule};
}

// One event as a subscriber saw it.
struct Seen {
    int kind = 0;
    std::vector<std::uint8_t> payload;
};

// Records the events of the kinds it is subscribed to, with their payload records.
class Recorder {
public:
    static void Handle(const EventRecord& record, void* context) {
        auto* self = static_cast<Recorder*>(context);
        Seen seen{record.kind, {}};
        if (record.data) {
            const auto* bytes = static_cast<const std::uint8_t*>(record.data);
            seen.payload.assign(bytes, bytes + PayloadSize(record.kind));
        }
        std::lock_guard hold(self->lock_);
        self->seen_.push_back(std::move(seen));
    }

    std::vector<Seen> OfKind(int kind) const {
        std::lock_guard hold(lock_);
        std::vector<Seen> found;
        for (const Seen& seen : seen_)
            if (seen.kind == kind) found.push_back(seen);
        return found;
    }
    bool WaitFor(int kind, size_t count) const {
        return WaitUntil([&] { return OfKind(kind).size() >= count; }, 10s, 2ms);
    }

private:
    static size_t PayloadSize(int kind) {
        switch (kind) {
            case event::kDeviceStatusChanged:
                return sizeof(DeviceStatusPayload);
            case event::kDeviceModeChanged:
            case event::kDeviceRecheck:
            case event::kTrustedAppFound:
                return sizeof(DeviceValuePayload);
            case event::kDeviceRightChanged:
                return sizeof(DeviceRightChangedPayload);
            case event::kRightsListChanged:
                return 4;
            default:
                return 0;
        }
    }

    mutable std::mutex lock_;
    std::vector<Seen> seen_;
};

// A fresh workstation whose database holds a freshly created `thrusted` (with its default rows)
// and the tables the event manager numbers from; a rights list on it, and a recorder that sees
// every 101, 104, 201 and 202 after the rights list did.
class RightsListTest : public dbtest::DatabaseTest {
protected:
    RightsListTest() {
        database = std::make_unique<CSQLManager>(*logger);
        database->CreateOrUpgradeTable(CThrustedTable());
        database->CreateOrUpgradeTable(CDevicesLogTable());
        database->CreateOrUpgradeTable(CEventSequenceTable());
        database->CreateOrUpgradeTable(COfflinePasswordsTable());
        settings = std::make_unique<ApplicationSettings>(*logger);
        events = std::make_unique<CEvtMan>(*database, *logger);
        // A client that never opens the driver: the default action goes nowhere.
        filter = std::make_unique<KavFilter>(*logger);
        list = std::make_unique<CRightsList>(*events, *database, *settings, *filter, *logger);
        for (const int kind :
             {event::kDeviceStatusChanged, event::kDeviceRecheck, event::kRightsListChanged,
              event::kDeviceRightChanged, event::kUserLogoff, event::kOtpUsed})
            events->Subscribe(kind, &Recorder::Handle, &recorder);
    }
    ~RightsListTest() override {
        // The event manager first: once its worker is gone no handler can reach the list.
        events.reset();
        list.reset();
        database.reset();
    }

    void SetUp() override { ASSERT_TRUE(database->IsOpen()); }

    // Replaces the table's rows and reloads the list.
    void SetRows(const std::vector<RightEntry>& rows) {
        ASSERT_TRUE(database->ExecQuery("DELETE FROM thrusted"));
        for (const RightEntry& e : rows) {
            CThrustedTable row;
            row.dwDeviceType = e.dwDeviceType;
            row.dwVid = e.dwVid;
            row.dwPid = e.dwPid;
            row.szSerialNo = e.szSerialNo;
            row.dwRight = e.dwRight;
            row.use_whitelist = e.use_whitelist ? 1 : 0;
            row.file_types = e.file_types;
            row.ft_rule = e.ft_rule;
            ASSERT_TRUE(database->ExecQuery(row.RowSql()));
        }
        list->LoadList();
    }

    // Posts an event of `kind` through the event manager and waits until every handler of it
    // ran and everything they posted was delivered; gives the 202 events that came of it.
    std::vector<Seen> PostAndSettle(int kind, const void* payload, std::uint32_t size) {
        const size_t before = recorder.OfKind(kind).size();
        const size_t rightsBefore = recorder.OfKind(event::kDeviceRightChanged).size();
        const size_t markersBefore = recorder.OfKind(event::kUserLogoff).size();
        events->SendMessageW(kind, payload, size);
        EXPECT_TRUE(recorder.WaitFor(kind, before + 1));
        // Posted after the handlers of `kind` ran, so behind whatever they posted.
        const std::uint8_t marker = 0;
        events->SendMessageW(event::kUserLogoff, &marker, 1);
        EXPECT_TRUE(recorder.WaitFor(event::kUserLogoff, markersBefore + 1));
        std::vector<Seen> rights = recorder.OfKind(event::kDeviceRightChanged);
        rights.erase(rights.begin(), rights.begin() + static_cast<std::ptrdiff_t>(rightsBefore));
        return rights;
    }

    // The rows of `thrusted` in load order, every column as text.
    dbtest::Rows TableRows() {
        return dbtest::Query(*database,
                             "SELECT dwDeviceType, dwVid, dwPid, szSerialNo, dwRight, "
                             "use_whitelist, file_types, ft_rule FROM thrusted ORDER BY "
                             "dwDeviceType, dwVid, dwPid, szSerialNo, dwRight");
    }

    std::unique_ptr<CSQLManager> database;
    std::unique_ptr<ApplicationSettings> settings;
    std::unique_ptr<CEvtMan> events;
    std::unique_ptr<KavFilter> filter;
    std::unique_ptr<CRightsList> list;
    Recorder recorder;
};

inline DeviceRightChangedPayload ReadRightChanged(const Seen& seen) {
    DeviceRightChangedPayload payload;
    std::memcpy(static_cast<void*>(&payload), seen.payload.data(), sizeof payload);
    return payload;
}

}  // namespace rightstest
