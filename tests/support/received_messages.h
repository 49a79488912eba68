// What a pipe server of this test process received, in order: for tests that serve a pipe the
// product writes to (the tray notifier's, the console's). Give `Receive` to the pipe library
// as the request callback and the collector as its context; keep the collector alive for as
// long as the server may run (a namespace-scope one outlives every test of the process).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qor/pipes/QORNamedPipesClient.h"

class ReceivedMessages {
public:
    static qorpipes::HRESULT Receive(const void* request, plat::memory::HGLOBAL*, std::uint32_t*,
                                     void* context) {
        auto* self = static_cast<ReceivedMessages*>(context);
        std::lock_guard guard(self->lock_);
        self->messages_.emplace_back(static_cast<const char16_t*>(request));
        return 0;
    }

    std::vector<std::u16string> All() const {
        std::lock_guard guard(lock_);
        return messages_;
    }

    // Messages of an earlier test of this process are not the next test's.
    void Clear() {
        std::lock_guard guard(lock_);
        messages_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::u16string> messages_;
};
