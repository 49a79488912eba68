#include "kavservicedll/kavfilter/sys/VolumeFilter.h"

#include <array>

#include "kavservicedll/kavfilter/sys/DriverShared.h"
#include "kavservicedll/kavfilter/sys/TraceRecord.h"
#include "kavservicedll/kavfilter/sys/VolumeSettings.h"

namespace kavflt {

namespace {

bool MayCreate(std::uint32_t disposition) {
    return disposition == FILE_CREATE || disposition == FILE_OPEN_IF;
}

bool ReplacesContent(std::uint32_t disposition) {
    return disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
           disposition == FILE_OVERWRITE_IF;
}

// Nothing may be written to a read-only volume: no new file or directory, no replaced
// content, and no open that could write, append, change attributes or delete.
bool ReadOnlyRefuses(const CreateRequest& request) {
    constexpr std::uint32_t kWritingAccess = kReadOnlyDeniedAccess | FILE_APPEND_DATA;
    return MayCreate(request.disposition) || ReplacesContent(request.disposition) ||
           (request.desiredAccess & kWritingAccess) != 0;
}

// A volume that refuses writes to untrusted processes.
bool RefusesWrites(KavAction action) {
    KavAction mode = action & kAccessModeMask;
    return mode == kAccessReadOnly || mode == kAccessDeny;
}

}  // namespace

VolumeFilter::VolumeFilter(std::shared_ptr<DriverShared> shared, std::u16string volumeName,
                           std::uint32_t busType, KavAction action)
    : shared_(std::move(shared)),
      volumeName_(std::move(volumeName)),
      busType_(busType),
      action_(action) {}

bool VolumeFilter::Trusted(const Caller& caller) const {
    return shared_->trusted.Contains(caller.processId);
}

CreateAdmission VolumeFilter::AdmitCreate(const CreateRequest& request) {
    const KavAction action = Action();
    if (!shared_->enforcing.load() || action == 0) return {};
    const bool volumeOpen = request.name.empty();
    if (volumeOpen && DosName().empty()) return {};
    const bool trusted = Trusted(request.caller);
    if (!trusted) {
        const KavAction mode = action & kAccessModeMask;
        if (mode == kAccessDeny) return {STATUS_ACCESS_DENIED, false};
        if (mode == kAccessReadOnly && ReadOnlyRefuses(request)) {
            return {STATUS_ACCESS_DENIED, false};
        }
    }
    if ((request.options & FILE_DIRECTORY_FILE) != 0) return {};
    return {STATUS_SUCCESS, !trusted && !volumeOpen};
}

void VolumeFilter::Opened(const CreateRequest& request) {
    const KavAction action = Action();
    if (!shared_->enforcing.load() || action == 0 || request.name.empty() ||
        (request.options & FILE_DIRECTORY_FILE) != 0 || Trusted(request.caller)) {
        return;
    }
    // Every name is checked: on this host a colon is an ordinary character of a file name, not
    // the mark of a stream that the listed file would carry.
    std::uint16_t operations = 0;
    if ((action & kActionWhiteList) != 0 && shared_->whiteList.Current() != nullptr) {
        operations |= kOpWhiteListPending;
    }
    tracked_.Insert(
        TrackedFile::Make(request.fileKey, request.name, operations, request.caller.logonId));
}

void VolumeFilter::Read(std::uint64_t fileKey) {
    if (!shared_->enforcing.load() || (Action() & kActionTrace) == 0) return;
    tracked_.Visit(fileKey, [](TrackedFile& file) { file.operations |= kOpRead; });
}

NTSTATUS VolumeFilter::Write(std::uint64_t fileKey, const Caller& caller, const std::uint8_t* data,
                             std::size_t size, std::uint64_t offset) {
    const KavAction action = Action();
    if (!shared_->enforcing.load() || action == 0) return STATUS_SUCCESS;
    // The open already refused writing access; this holds even for a handle that got past it
    // (opened before the volume was made read-only, or by a path that skipped the open).
    if (RefusesWrites(action) && !Trusted(caller)) return STATUS_ACCESS_DENIED;

    // The white list is the volume's rule at the time of the write, not at the open: a file
    // opened before the volume was put under the list is held to it from then on, and one
    // opened under the list writes freely once the volume is allowed.
    std::shared_ptr<const WhiteList> list;
    if ((action & kActionWhiteList) != 0 && !Trusted(caller)) list = shared_->whiteList.Current();

    NTSTATUS status = STATUS_SUCCESS;
    const bool tracked = tracked_.Visit(fileKey, [&](TrackedFile& file) {
        if (list != nullptr && !file.whiteListPassed) {
            // Only the start of the file can be compared with the listed digest, so a first
            // write elsewhere cannot be shown to be the listed file.
            if (offset != 0 || !list->PermitsFirstWrite(file.name(), data, size)) {
                status = STATUS_ACCESS_DENIED;
                return;
            }
            file.whiteListPassed = true;
            file.operations &= ~kOpWhiteListPending;
        }
        if ((action & kActionTrace) != 0) file.operations |= kOpWritten;
    });
    // An untracked file was opened while the volume passed everything through: nothing shows
    // that its content is a listed file's.
    if (!tracked && list != nullptr) return STATUS_ACCESS_DENIED;
    return status;
}

void VolumeFilter::Cleanup(std::uint64_t fileKey, LowerFile& file) {
    // The entry goes in any case: one left behind while the service is away would never be
    // freed, as its file object does not come back.
    TrackedFile::Ptr entry = tracked_.Remove(fileKey);
    if (entry == nullptr || !shared_->enforcing.load() || Action() == 0) return;
    if ((entry->operations & kOpRecorded) != 0) {
        Record(entry->operations, entry->name(), entry->logonId(), file);
    }
}

NTSTATUS VolumeFilter::SetInformation(const SetInformationRequest& request, LowerFile& file) {
    const KavAction action = Action();
    const bool trusted = Trusted(request.caller);
    // A rename or delete changes the volume, which an untrusted process may not do on a
    // read-only or denied volume.
    if (shared_->enforcing.load() && RefusesWrites(action) && !trusted) {
        return STATUS_ACCESS_DENIED;
    }
    if ((action & kActionTrace) == 0 || trusted) return STATUS_SUCCESS;
    // Recorded before the change goes below, whether or not it then succeeds.
    const std::uint16_t operation =
        request.kind == SetInformationKind::Rename ? kOpRenamed : kOpDeleted;
    Record(operation, request.name, request.caller.logonId, file);
    return STATUS_SUCCESS;
}

void VolumeFilter::Record(std::uint16_t operations, std::u16string_view name, std::uint64_t logonId,
                          LowerFile& file) {
    FileStandardInformation information;
    if (!file.QueryStandardInformation(information) || information.directory) return;
    UserInformation user;
    const bool hasUser = shared_->host.LookupUser(logonId, user);
    const std::uint64_t now = shared_->host.LocalFileTime();

    std::array<std::uint8_t, kMaxTraceRecordSize> record;
    std::size_t size = 0;
    {
        std::lock_guard lock(identityMutex_);
        TraceRecordTexts texts;
        texts.volumeName = dosName_;
        texts.fileName = name;
        texts.user = hasUser ? &user : nullptr;
        texts.deviceId = deviceId_ ? &*deviceId_ : nullptr;
        size = TraceRecordSize(texts);
        if (size > record.size()) return;
        TraceRecordNumbers numbers;
        numbers.sequence = shared_->lastSequence.fetch_add(1) + 1;
        numbers.fileSize = information.endOfFile;
        numbers.localTime = now;
        numbers.operations = operations;
        WriteTraceRecord(texts, numbers, record.data());
    }
    shared_->trace.Append(record.data(), size);
}

std::u16string VolumeFilter::DosName() const {
    std::lock_guard lock(identityMutex_);
    return dosName_;
}

void VolumeFilter::SetDosName(std::u16string_view dosName) {
    std::lock_guard lock(identityMutex_);
    dosName_ = dosName.substr(0, kMaxVolumeNameChars);
}

std::optional<std::u16string> VolumeFilter::DeviceId() const {
    std::lock_guard lock(identityMutex_);
    return deviceId_;
}

void VolumeFilter::SetDeviceId(std::u16string_view deviceId) {
    std::lock_guard lock(identityMutex_);
    deviceId_ = std::u16string(deviceId);
}

void VolumeFilter::StopTracing() {
    action_.fetch_and(static_cast<KavAction>(~kActionTrace));
    tracked_.Clear();
}

void VolumeFilter::Discard() {
    tracked_.Clear();
}

}  // namespace kavflt
