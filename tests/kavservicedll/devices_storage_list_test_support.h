// What the device-list and enumerator tests share: a device whose type, enforcement and trust
// support the test chooses and which records the right words it is given, and a device list on
// a fresh workstation with its own database, event manager, rights list and a filter client
// that is never opened.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/DevicesStorageList.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/guid.h"
#include "platform/setup.h"
#include "rights_list_test_support.h"

namespace liststest {

using rightstest::Entry;
using rightstest::Seen;

// A USB device of the chosen type and serial number. It keeps every right word handed to it,
// from whichever thread, and can run an action of the test's inside ChangeDeviceStatus and
// SetTrustLevel, so that a test can act while the list or the enumerator is busy with it.
class FixtureDevice final : public DeviceObject {
public:
    FixtureDevice(DeviceType type, std::string_view serial,
                  ControlMode control = ControlMode::VolumeFilter, bool trustLevels = false,
                  std::uint32_t vid = 0x0781, std::uint32_t pid = 0x5567)
        : DeviceObject(plat::guids::GUID_DEVCLASS_USB),
          type_(type),
          control_(control),
          trustLevels_(trustLevels) {
        SetClass("USB");
        SetService("USBSTOR");
        SetVid(vid);
        SetPid(pid);
        SetSerialNo(serial);
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\", vid, pid);
        SetDeviceId(std::string(id) + std::string(serial));
    }
    ~FixtureDevice() override {
        if (destroyed_) *destroyed_ = true;
    }

    DeviceType GetDeviceType() const override {
        ObserveTypeRead();
        return type_;
    }
    ControlMode GetControlMode() const override { return control_; }
    bool ChangeDeviceStatus(RightWord right) override {
        {
            std::lock_guard hold(lock_);
            given_.push_back(right);
        }
        Interrupt();
        return true;
    }
    bool SupportsTrustLevel() const override { return trustLevels_; }
    std::uint32_t GetTrustLevel() const override { return trustLevel_; }
    void SetTrustLevel(std::uint32_t level) override {
        trustLevel_ = level;
        Interrupt();
    }
    bool IsDeviceOfClass() const override { return true; }

    // The same device freshly parsed again, under another instance id.
    std::unique_ptr<FixtureDevice> Twin(std::string_view instanceId) const {
        auto twin = std::make_unique<FixtureDevice>(type_, GetSerialNo(), control_, trustLevels_,
                                                    GetVid(), GetPid());
        twin->SetDeviceId(instanceId);
        return twin;
    }

    std::vector<RightWord> Given() const {
        std::lock_guard hold(lock_);
        return given_;
    }
    void ForgetGiven() {
        std::lock_guard hold(lock_);
        given_.clear();
    }
    void SetInterruption(std::function<void()> action) {
        std::lock_guard hold(lock_);
        interruption_ = std::move(action);
    }
    // Runs `observer` whenever the thread that sets it reads the device type, as building
    // the device's row does; none stops it.
    void ObserveTypeReads(std::function<void()> observer) {
        std::lock_guard hold(lock_);
        typeObserver_ = std::move(observer);
        observingThread_ = std::this_thread::get_id();
    }
    // Set when the object is destroyed.
    std::shared_ptr<std::atomic<bool>> DestroyedFlag() {
        if (!destroyed_) destroyed_ = std::make_shared<std::atomic<bool>>(false);
        return destroyed_;
    }

private:
    void Interrupt() {
        std::function<void()> action;
        {
            std::lock_guard hold(lock_);
            action = interruption_;
        }
        if (action) action();
    }

    void ObserveTypeRead() const {
        std::function<void()> observer;
        {
            std::lock_guard hold(lock_);
            if (std::this_thread::get_id() == observingThread_) observer = typeObserver_;
        }
        if (observer) observer();
    }

    DeviceType type_;
    ControlMode control_;
    bool trustLevels_;
    std::atomic<std::uint32_t> trustLevel_{0};
    mutable std::mutex lock_;
    std::vector<RightWord> given_;
    std::function<void()> interruption_;
    std::function<void()> typeObserver_;
    std::thread::id observingThread_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

// What a status or value event carried, in fields of their natural alignment: the records are
// packed, and a comparison binds references to what it compares, which a packed field's
// address may not take.
struct SeenStatus {
    std::int32_t status;
    DeviceObject* device;
    std::uint8_t reapply;
};
struct SeenValue {
    std::int32_t value;
    DeviceObject* device;
};

inline SeenStatus StatusPayload(const Seen& seen) {
    DeviceStatusPayload payload;
    std::memcpy(static_cast<void*>(&payload), seen.payload.data(), sizeof payload);
    return {payload.status, payload.device, payload.reapply};
}

inline SeenValue ValuePayload(const Seen& seen) {
    DeviceValuePayload payload;
    std::memcpy(static_cast<void*>(&payload), seen.payload.data(), sizeof payload);
    return {payload.value, payload.device};
}

// The rights-list workstation with a `devices` table and a device list on it; the recorder also
// sees 102 and 105.
class DevicesStorageListTest : public rightstest::RightsListTest {
protected:
    // Devices hand their rights to the process's filter client, which logs through the process's
    // logger. Made here, before any workstation exists, that logger finds no switch file and
    // stays off; made later, inside a test's workstation, it would start kav.log afresh under the
    // test's own logger and wipe the lines the test reads.
    static void SetUpTestSuite() { Logger::Instance(); }

    DevicesStorageListTest() {
        database->CreateOrUpgradeTable(CDevicesTable());
        devices = std::make_unique<DevicesStorageList>(
            DevicesStorageEnvironment{*database, *events, *list, *filter, *logger});
        for (const int kind : {event::kDeviceModeChanged, event::kTrustedAppFound})
            events->Subscribe(kind, &rightstest::Recorder::Handle, &recorder);
    }
    ~DevicesStorageListTest() override {
        // No handler may reach the device list once it is gone.
        events.reset();
        devices.reset();
    }

    // Lets every event posted so far, and the events their handlers post in turn (a status
    // change, the right it brings, the mode change that follows), be delivered.
    void Settle() {
        constexpr int kChainDepth = 4;
        for (int round = 0; round < kChainDepth; ++round) {
            const size_t before = recorder.OfKind(event::kUserLogoff).size();
            const std::uint8_t marker = 0;
            events->SendMessageW(event::kUserLogoff, &marker, 1);
            ASSERT_TRUE(recorder.WaitFor(event::kUserLogoff, before + 1));
        }
    }

    // Hands a new device to the list as a walk meets it, lets the events settle and forgets
    // the rights the device was given meanwhile.
    FixtureDevice* Connect(std::unique_ptr<FixtureDevice> device,
                           plat::DWORD nodeStatus = plat::setup::DN_STARTED) {
        FixtureDevice* const listed = device.get();
        std::unique_ptr<DeviceObject> candidate = std::move(device);
        EXPECT_TRUE(devices->SetConnected(candidate, nodeStatus, false));
        Settle();
        listed->ForgetGiven();
        return listed;
    }

    std::vector<SeenStatus> StatusEvents() const {
        std::vector<SeenStatus> found;
        for (const Seen& seen : recorder.OfKind(event::kDeviceStatusChanged))
            found.push_back(StatusPayload(seen));
        return found;
    }
    std::vector<SeenValue> ValueEvents(int kind) const {
        std::vector<SeenValue> found;
        for (const Seen& seen : recorder.OfKind(kind)) found.push_back(ValuePayload(seen));
        return found;
    }

    // Columns of the `devices` rows, ordered by serial number.
    dbtest::Rows DeviceRows(const std::string& columns) {
        return dbtest::Query(
            *database, "SELECT " + columns + " FROM devices ORDER BY m_szSerialNo, m_dwDeviceType");
    }

    static size_t RowWrites(const dbtest::StatementTrace& trace) {
        size_t writes = 0;
        for (const std::string& statement : trace.statements())
            if (statement.rfind("INSERT OR REPLACE INTO devices ", 0) == 0) ++writes;
        return writes;
    }

    std::unique_ptr<DevicesStorageList> devices;
};

}  // namespace liststest
