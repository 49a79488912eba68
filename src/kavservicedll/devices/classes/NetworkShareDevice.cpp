/*
 * Keeps one device object per pair of serial number and product name in a process-wide map and
 * hands out references to it. Every such object carries the same fixed vendor name.
 */
#include "kavservicedll/devices/classes/NetworkShareDevice.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr char kVendorName[] = "Microsoft";
constexpr char kUnnamedProductName[] = "Network Share";

}  // namespace

NetworkShareDevice::NetworkShareDevice(std::string_view serialNo, std::string_view productName) {
    m_szSerialNo = serialNo;
    m_szVendorName = kVendorName;
    m_szProductName = productName;
}

NetworkShareDevice& NetworkShareDevice::ForShare(std::string_view serialNo,
                                                 std::string_view productName) {
    // Never destroyed: events still queued while the process ends may point at these objects.
    static std::mutex* const lock = new std::mutex;
    // Keyed by both strings, so one server seen under two product names gets two objects.
    static auto* const devices =
        new std::map<std::pair<std::string, std::string>, std::unique_ptr<NetworkShareDevice>>;
    std::lock_guard hold(*lock);
    // operator[] inserts an empty slot on the first lookup. The object is created under the lock,
    // so concurrent callers with the same pair get the same object.
    auto& device = (*devices)[{std::string(serialNo), std::string(productName)}];
    if (!device) device.reset(new NetworkShareDevice(serialNo, productName));
    return *device;
}

NetworkShareDevice& NetworkShareDevice::Unnamed() {
    // An empty serial, so this shares its object with any ForShare call that passes an empty
    // serial and the same product name.
    return ForShare("", kUnnamedProductName);
}
