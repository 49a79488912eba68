// A driver behind its real control socket on a fresh workstation model, for the tests that
// reach it as a user-mode caller does: through plat::device or the wardline tool.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core_test_host.h"
#include "kavservicedll/kavfilter/sys/daemon/ControlServer.h"
#include "platform/control_device.h"
#include "platform/time.h"
#include "support/temp_machine.h"

namespace kavflt::testing {

class ServedDriver : public ::testing::Test {
protected:
    static constexpr std::uint64_t kLogon = 0x3e7;
    static constexpr char16_t kDevicePath[] = u"\\\\.\\KavFlt";

    void SetUp() override {
        host.volumes[u"E:\\"] = UsbVolume(u"e", u"E:");
        host.volumes[u"E:"] = host.volumes[u"E:\\"];
        host.openFailures[u"F:\\"] = STATUS_NO_MEDIA_IN_DEVICE;
        host.users[kLogon] = {u"CORP", u"WS-7", u"alice"};
        plat::time::SYSTEMTIME noon;
        noon.wYear = 2026;
        noon.wMonth = 12;
        noon.wDay = 12;
        noon.wHour = 10;
        noon.wMinute = 20;
        noon.wSecond = 30;
        plat::time::FILETIME time;
        ASSERT_TRUE(plat::time::SystemTimeToFileTime(noon, time));
        host.now = plat::time::ToUint64(time);
        StartServer();
    }

    void StartServer() {
        std::string error;
        server = ControlServer::Start(driver, error);
        ASSERT_NE(server, nullptr) << error;
    }

    std::unique_ptr<plat::device::ControlDevice> Open(plat::WinError* error = nullptr,
                                                      std::uint32_t* status = nullptr) {
        plat::WinError ignored = 0;
        return plat::device::ControlDevice::Open(kDevicePath, error ? *error : ignored, status);
    }

    // The filter the daemon puts above E: when the stick is mounted.
    std::shared_ptr<VolumeFilter> MountE() { return driver.VolumeMounted(host.volumes[u"E:\\"]); }

    // Opens `name` on `filter`, reads it and closes it, as a program of user kLogon would: a
    // record with the read flag when the volume is traced and the service connected.
    static void ReadThrough(VolumeFilter& filter, std::uint64_t key, const std::u16string& name,
                            std::uint64_t size) {
        CreateRequest request;
        request.fileKey = key;
        request.name = name;
        request.desiredAccess = FILE_READ_DATA;
        request.options = FILE_NON_DIRECTORY_FILE;
        request.caller = {4100, 1000, kLogon};
        if (filter.AdmitCreate(request).track) filter.Opened(request);
        filter.Read(key);
        FileBelow file(size);
        filter.Cleanup(key, file);
    }

    TempMachine machine;
    TableHost host;
    Driver driver{host};
    std::unique_ptr<ControlServer> server;  // declared last: stops before the driver goes
};

}  // namespace kavflt::testing
