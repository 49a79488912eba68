// A file request filter for the FUSE adapter's tests: it records every request it is given and
// refuses those its rules name, so a test can see what a program's operations turned into.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/FileRequests.h"

namespace kavflt {

// One record per filter callback. Fields a kind does not fill keep their defaults; a Read, for
// example, carries only its key.
struct FilterCall {
    enum Kind { Admit, Opened, Read, Write, Cleanup, Rename, Delete } kind = Admit;
    // The file key from the request. It ties together the Admit, Opened, Read, Write and Cleanup
    // records of one open.
    std::uint64_t key = 0;
    std::u16string name;
    std::uint32_t access = 0;
    std::uint32_t disposition = 0;
    std::uint32_t options = 0;
    std::uint32_t processId = 0;
    std::string data;             // Write
    std::uint64_t offset = 0;     // Write
    std::uint64_t endOfFile = 0;  // Cleanup, Rename, Delete: what the file below reported
    bool lowerAnswered = false;
};

// The three refusal rules are public std::function members that a test replaces before mounting;
// by default they refuse nothing. Record, Calls and Clear all lock mutex_, so a test can read the
// log while requests are still being recorded.
class RecordingFilter : public FileRequestFilter {
public:
    // Refusals: of an open or create by name, of a rename or delete by name, of a write by
    // its data.
    std::function<bool(const std::u16string&)> refuseName = [](const std::u16string&) {
        return false;
    };
    std::function<bool(const std::u16string&)> refuseChange = [](const std::u16string&) {
        return false;
    };
    std::function<bool(const std::string&)> refuseData = [](const std::string&) { return false; };

    // The request is recorded before refuseName is consulted, so a refused admission still shows
    // up in the log. The second value is true unless the request has FILE_DIRECTORY_FILE in its
    // options.
    CreateAdmission AdmitCreate(const CreateRequest& request) override {
        FilterCall call = FromRequest(FilterCall::Admit, request);
        Record(call);
        if (refuseName(request.name)) return {STATUS_ACCESS_DENIED, false};
        return {STATUS_SUCCESS, (request.options & FILE_DIRECTORY_FILE) == 0};
    }
    void Opened(const CreateRequest& request) override {
        Record(FromRequest(FilterCall::Opened, request));
    }
    void Read(std::uint64_t fileKey) override {
        FilterCall call;
        call.kind = FilterCall::Read;
        call.key = fileKey;
        Record(call);
    }
    NTSTATUS Write(std::uint64_t fileKey, const Caller& caller, const std::uint8_t* data,
                   std::size_t size, std::uint64_t offset) override {
        FilterCall call;
        call.kind = FilterCall::Write;
        call.key = fileKey;
        call.processId = caller.processId;
        call.data.assign(reinterpret_cast<const char*>(data), size);
        call.offset = offset;
        // refuseData sees the buffer of this single write only. A prefix rule therefore matches a
        // write whose own buffer starts with that prefix, not a prefix of the whole file.
        const bool refused = refuseData(call.data);
        Record(call);
        return refused ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
    }
    void Cleanup(std::uint64_t fileKey, LowerFile& file) override {
        FilterCall call;
        call.kind = FilterCall::Cleanup;
        call.key = fileKey;
        // Asks the lower file for its size at cleanup. Tests compare that size with the length of
        // what was written.
        Describe(call, file);
        Record(call);
    }
    NTSTATUS SetInformation(const SetInformationRequest& request, LowerFile& file) override {
        FilterCall call;
        // Any kind other than Rename is recorded as Delete.
        call.kind =
            request.kind == SetInformationKind::Rename ? FilterCall::Rename : FilterCall::Delete;
        call.name = request.name;
        call.processId = request.caller.processId;
        Describe(call, file);
        Record(call);
        // The record is made before the refusal, so a refused rename or delete still appears in
        // the log.
        return refuseChange(request.name) ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
    }

    // Returns a copy taken under the lock, so the caller can iterate over it while new calls keep
    // arriving.
    std::vector<FilterCall> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    static FilterCall FromRequest(FilterCall::Kind kind, const CreateRequest& request) {
        FilterCall call;
        call.kind = kind;
        call.key = request.fileKey;
        call.name = request.name;
        call.access = request.desiredAccess;
        call.disposition = request.disposition;
        call.options = request.options;
        call.processId = request.caller.processId;
        return call;
    }
    // lowerAnswered keeps the result of the query, so a test can tell a size of 0 the file
    // reported apart from a query that failed.
    static void Describe(FilterCall& call, LowerFile& file) {
        FileStandardInformation info;
        call.lowerAnswered = file.QueryStandardInformation(info);
        call.endOfFile = info.endOfFile;
    }
    void Record(const FilterCall& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }

    mutable std::mutex mutex_;
    std::vector<FilterCall> calls_;
};

}  // namespace kavflt
