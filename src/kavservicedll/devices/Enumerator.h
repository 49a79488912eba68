// Walks every present device of every registered setup class, turns each into a recognised
// device object, hands it to the device list, and afterwards marks the listed devices that
// were not met as disconnected. Also gives every present driver-controlled device its driver
// back when the service stops.
#pragma once

#include <atomic>
#include <cstdint>

class CRightsList;
class DevicesStorageList;
class Logger;

class Enumerator {
public:
    static Enumerator& Instance();
    Enumerator(DevicesStorageList& devices, const CRightsList& rights, Logger& log);
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    // One walk; false when none was made (another walk or a re-enable runs, or the service
    // stopped enumerating).
    bool Enumerate(bool volumeArrived);
    // Gives every connected device whose right keeps it from its driver the allowed right;
    // when `stopping`, no walk is made afterwards. Always false.
    bool ReEnableAll(bool stopping);

private:
    DevicesStorageList& devices_;
    const CRightsList& rights_;
    Logger& log_;
    // Plain flags, as one byte each: a walk requested while busy is dropped, and the device
    // notice that follows arms the next one.
    std::atomic<std::uint8_t> busy_{0};
    std::atomic<std::uint8_t> stopped_{0};
};
