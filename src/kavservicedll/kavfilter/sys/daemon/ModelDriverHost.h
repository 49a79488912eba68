// The driver's host on the workstation model: volumes come from the model's volume table,
// filters become FUSE mounts, users and the clock come from the model's sessions and time.
#pragma once

#include "kavservicedll/kavfilter/sys/Driver.h"
#include "kavservicedll/kavfilter/sys/daemon/CallerIdentity.h"
#include "kavservicedll/kavfilter/sys/daemon/VolumeMounts.h"

namespace kavflt {

class ModelDriverHost final : public DriverHost {
public:
    ModelDriverHost(VolumeMounts& mounts, CallerIdentity& callers)
        : mounts_(mounts), callers_(callers) {}

    NTSTATUS OpenVolume(const std::u16string& name, VolumeIdentity& volume) override;
    NTSTATUS AttachFilter(const VolumeIdentity& volume,
                          const std::shared_ptr<VolumeFilter>& filter) override;
    bool LookupUser(std::uint64_t logonId, UserInformation& user) override;
    std::uint64_t LocalFileTime() override;
    void Remember(const RememberedState& state) override;
    void Report(const std::string& line) override;

private:
    VolumeMounts& mounts_;
    CallerIdentity& callers_;
};

}  // namespace kavflt
