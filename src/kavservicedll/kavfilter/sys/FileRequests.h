// The file requests a filtered volume hands to its filter, in the driver's own terms: what the
// FUSE adapter translates every file-system operation into, and what the filter answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

// Who issued a request. The logon id stands for the caller's security context: it is kept
// with an open file so that the record made at its cleanup names the user who opened it.
struct Caller {
    std::uint32_t processId = 0;
    std::uint32_t userId = 0;
    std::uint64_t logonId = 0;
};

// An open or create. `fileKey` identifies the open file (the file object) until its cleanup;
// `name` is the path from the volume root ("\dir\a.txt"), empty for an open of the volume.
struct CreateRequest {
    std::uint64_t fileKey = 0;
    std::u16string name;
    std::uint32_t desiredAccess = 0;
    std::uint32_t disposition = FILE_OPEN;
    std::uint32_t options = 0;
    Caller caller;
};

// What the filter says before the request goes to the file system below.
struct CreateAdmission {
    NTSTATUS status = STATUS_SUCCESS;  // STATUS_ACCESS_DENIED: fail the open, nothing below
    bool track = false;                // call Opened() once the open below has succeeded
};

enum class SetInformationKind { Rename, Delete };

// A rename or a delete, by the current name of the file (FUSE names them by path).
struct SetInformationRequest {
    SetInformationKind kind = SetInformationKind::Rename;
    std::u16string name;  // current name from the volume root
    Caller caller;
};

// What the driver asks of the file system below about a file it is about to record.
struct FileStandardInformation {
    std::uint64_t endOfFile = 0;
    bool directory = false;
};

class LowerFile {
public:
    virtual ~LowerFile() = default;
    // False when the file system below cannot answer (the record is then skipped).
    virtual bool QueryStandardInformation(FileStandardInformation& info) = 0;
};

// The decisions of one filtered volume. Every call may come from any thread at once.
class FileRequestFilter {
public:
    virtual ~FileRequestFilter() = default;

    virtual CreateAdmission AdmitCreate(const CreateRequest& request) = 0;
    // The open below succeeded: start tracking the file.
    virtual void Opened(const CreateRequest& request) = 0;

    // Before data is read through `fileKey`.
    virtual void Read(std::uint64_t fileKey) = 0;
    // Before `size` bytes at `offset` are written through `fileKey`; STATUS_ACCESS_DENIED
    // fails the write with nothing written.
    virtual NTSTATUS Write(std::uint64_t fileKey, const Caller& caller, const std::uint8_t* data,
                           std::size_t size, std::uint64_t offset) = 0;

    // The last handle of `fileKey` was closed; `file` still reaches the file below.
    virtual void Cleanup(std::uint64_t fileKey, LowerFile& file) = 0;

    // Before a rename or delete goes below. STATUS_ACCESS_DENIED refuses it.
    virtual NTSTATUS SetInformation(const SetInformationRequest& request, LowerFile& file) = 0;
};

}  // namespace kavflt
