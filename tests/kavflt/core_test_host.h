// What the filter core's tests stand on: a host that knows a few volumes and users, a file
// below that answers a fixed size, and a connected driver with a filter above drive E:.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/VolumeFilter.h"
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"

namespace kavflt::testing {

// The daemon's part, played from tables: volumes by the names a request may use, users by
// logon id, and a clock the test sets.
class TableHost : public DriverHost {
public:
    NTSTATUS OpenVolume(const std::u16string& name, VolumeIdentity& volume) override {
        if (auto missing = openFailures.find(name); missing != openFailures.end()) {
            return missing->second;
        }
        auto found = volumes.find(name);
        if (found == volumes.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        volume = found->second;
        return STATUS_SUCCESS;
    }
    NTSTATUS AttachFilter(const VolumeIdentity& volume,
                          const std::shared_ptr<VolumeFilter>& filter) override {
        attached.push_back({volume.volumeName, filter});
        return attachStatus;
    }
    bool LookupUser(std::uint64_t logonId, UserInformation& user) override {
        auto found = users.find(logonId);
        if (found == users.end()) return false;
        user = found->second;
        return true;
    }
    std::uint64_t LocalFileTime() override { return now; }
    void Report(const std::string& line) override {
        std::lock_guard lock(reportsMutex);
        reports.push_back(line);
    }
    // The lines reported so far that contain `text`.
    std::vector<std::string> ReportsWith(const std::string& text) {
        std::lock_guard lock(reportsMutex);
        std::vector<std::string> found;
        for (const std::string& line : reports)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    struct Attachment {
        std::u16string volumeName;
        std::shared_ptr<VolumeFilter> filter;
    };
    std::map<std::u16string, VolumeIdentity> volumes;
    std::map<std::u16string, NTSTATUS> openFailures;
    std::mutex reportsMutex;  // filters report from their own threads
    std::vector<std::string> reports;
    std::map<std::uint64_t, UserInformation> users;
    std::vector<Attachment> attached;
    NTSTATUS attachStatus = STATUS_SUCCESS;
    std::uint64_t now = 133'000'000'000'000'000ull;
};

// The file system below, for the records: a regular file of a given size, a directory, or a
// file it cannot answer about.
class FileBelow : public LowerFile {
public:
    explicit FileBelow(std::uint64_t size = 0, bool directory = false, bool answers = true)
        : size_(size), directory_(directory), answers_(answers) {}
    bool QueryStandardInformation(FileStandardInformation& info) override {
        if (!answers_) return false;
        info.endOfFile = size_;
        info.directory = directory_;
        return true;
    }

private:
    std::uint64_t size_;
    bool directory_;
    bool answers_;
};

inline VolumeIdentity UsbVolume(const std::u16string& guid, const std::u16string& dosName) {
    VolumeIdentity volume;
    volume.volumeName = u"\\\\?\\Volume{" + guid + u"}\\";
    volume.dosName = dosName;
    volume.storageDeviceName = u"\\Device\\Harddisk2\\DR2";
    volume.storage.deviceType = FILE_DEVICE_DISK;
    volume.storage.busType = BusTypeUsb;
    volume.storage.removableMedia = true;
    return volume;
}

inline NTSTATUS SendControl(Driver& driver, std::uint32_t code,
                            const std::vector<std::uint8_t>& input) {
    std::size_t returned = 0;
    return driver.Control(code, input.data(), input.size(), nullptr, 0, returned);
}

// Every whole record the buffer holds now.
inline std::vector<TraceRecordView> TakeRecords(Driver& driver) {
    std::vector<std::uint8_t> bytes(kTraceBufferSize);
    bytes.resize(driver.ReadTrace(bytes.data(), bytes.size()));
    std::vector<TraceRecordView> records;
    std::size_t at = 0;
    while (at < bytes.size()) {
        TraceRecordView record;
        std::size_t size = ReadTraceRecord(bytes.data() + at, bytes.size() - at, record);
        EXPECT_TRUE(size != 0 && size != SIZE_MAX) << "bad record at " << at;
        if (size == 0 || size == SIZE_MAX) break;
        records.push_back(record);
        at += size;
    }
    return records;
}

// A connected driver with a filter above the USB stick E:, whose action the test sets.
class ConnectedVolume : public ::testing::Test {
protected:
    static constexpr std::uint32_t kUserProcess = 4100;
    static constexpr std::uint32_t kTrustedProcess = 4200;
    static constexpr std::uint64_t kLogon = 0x3e7;

    void SetUp() override {
        host.volumes[u"E:\\"] = UsbVolume(u"e", u"E:");
        host.users[kLogon] = {u"CORP", u"WS-7", u"alice"};
        ASSERT_EQ(driver.OpenControl(), STATUS_SUCCESS);
        filter = driver.VolumeMounted(host.volumes[u"E:\\"]);
        ASSERT_NE(filter, nullptr);
        ASSERT_EQ(SendControl(driver, IOCTL_FILTER_PROCESS_LIST,
                              EncodeProcessListChange(kTrustedProcess, true)),
                  STATUS_SUCCESS);
    }

    void SetAction(KavAction action) {
        ASSERT_EQ(
            SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                        EncodeSetVolumeAction(u"E:\\", action, u"USB\\VID_1&PID_2\\7", false)),
            STATUS_SUCCESS);
    }

    static Caller User() { return {kUserProcess, 1000, kLogon}; }
    static Caller TrustedUser() { return {kTrustedProcess, 1000, kLogon}; }

    // Opens `name` for `access` as `caller`, as the adapter does: admit, then report the
    // open. Returns the admission.
    CreateAdmission Open(std::uint64_t key, const std::u16string& name, std::uint32_t access,
                         const Caller& caller = User(), std::uint32_t disposition = FILE_OPEN) {
        CreateRequest request;
        request.fileKey = key;
        request.name = name;
        request.desiredAccess = access;
        request.disposition = disposition;
        request.options = FILE_NON_DIRECTORY_FILE;
        request.caller = caller;
        CreateAdmission admission = filter->AdmitCreate(request);
        if (admission.track) filter->Opened(request);
        return admission;
    }

    TableHost host;
    Driver driver{host};
    std::shared_ptr<VolumeFilter> filter;
};

}  // namespace kavflt::testing
