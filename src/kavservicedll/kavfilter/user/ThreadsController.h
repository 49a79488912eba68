// Sequencing of the right requests of one device: only the newest request for a device runs; a
// newer one cancels the running one and waits for its thread to end, an older one gives way.
// Devices are told apart by instance id without regard to case.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win_types.h"

class Logger;

class ThreadsController {
public:
    explicit ThreadsController(Logger& log);

    // Whether the request `sequence`, carried out by the thread `threadId`, may go ahead. A
    // request older than the one registered for the device is refused at once; a newer one
    // cancels it, waits for its thread to end and then takes its place, unless a still newer
    // request took the place while it waited.
    bool Add(std::u16string_view instanceId, plat::DWORD threadId, std::uint32_t sequence);
    // Whether the device's registered request was cancelled; false when none is registered.
    bool IsCancelled(std::u16string_view instanceId);
    void Remove(std::u16string_view instanceId);

private:
    struct Entry {
        plat::DWORD threadId = 0;
        bool cancelled = false;
        std::uint32_t sequence = 0;
    };

    Logger& log_;
    std::mutex mutex_;                         // never held while waiting for a thread
    std::map<std::u16string, Entry> entries_;  // by case-folded instance id
};
