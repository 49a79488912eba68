// The filter above one volume: decides, request by request, whether a file may be opened,
// written, renamed or deleted, tracks what was done through each open file and records it for
// the service. It enforces and traces only while the service is connected; rename and delete
// records need only the trace bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavservicedll/kavfilter/sys/FileRequests.h"
#include "kavservicedll/kavfilter/sys/TrackingTable.h"

namespace kavflt {

struct DriverShared;

class VolumeFilter final : public FileRequestFilter {
public:
    // `volumeName` is the key of the volume ("\\?\Volume{GUID}\"); `busType` what the
    // external-storage test found.
    VolumeFilter(std::shared_ptr<DriverShared> shared, std::u16string volumeName,
                 std::uint32_t busType, KavAction action);

    CreateAdmission AdmitCreate(const CreateRequest& request) override;
    void Opened(const CreateRequest& request) override;
    void Read(std::uint64_t fileKey) override;
    NTSTATUS Write(std::uint64_t fileKey, const Caller& caller, const std::uint8_t* data,
                   std::size_t size, std::uint64_t offset) override;
    void Cleanup(std::uint64_t fileKey, LowerFile& file) override;
    NTSTATUS SetInformation(const SetInformationRequest& request, LowerFile& file) override;

    const std::u16string& VolumeName() const { return volumeName_; }
    // The DOS name records take their drive from ("E:\"); empty until it is known.
    std::u16string DosName() const;
    void SetDosName(std::u16string_view dosName);  // keeps at most 255 characters
    std::optional<std::u16string> DeviceId() const;
    void SetDeviceId(std::u16string_view deviceId);
    KavAction Action() const { return action_.load(); }
    void SetAction(KavAction action) { action_.store(action); }
    std::uint32_t BusType() const { return busType_; }
    std::size_t TrackedFileCount() const { return tracked_.Count(); }

    // Clears the trace bit (access mode and white-list bit stay) and forgets the open files.
    void StopTracing();
    // The volume is going away: forget the open files.
    void Discard();

private:
    bool Trusted(const Caller& caller) const;
    // Makes a record of `operations` on `name` unless the file below is a directory or
    // cannot be asked.
    void Record(std::uint16_t operations, std::u16string_view name, std::uint64_t logonId,
                LowerFile& file);

    const std::shared_ptr<DriverShared> shared_;
    const std::u16string volumeName_;
    const std::uint32_t busType_;
    std::atomic<KavAction> action_;
    TrackingTable tracked_;

    mutable std::mutex identityMutex_;  // guards the DOS name and the device id
    std::u16string dosName_;
    std::optional<std::u16string> deviceId_;
};

}  // namespace kavflt
