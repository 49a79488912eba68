/*
 * Maps an Apple USB product id to iPod, iPad or iPhone. A contiguous range and a list give the
 * iPods, a second list gives the iPads, and anything else falls through to iPhone.
 */
#include "kavservicedll/devices/AppleDeviceTypes.h"

#include <algorithm>
#include <iterator>

namespace {

// Both ends are included, so 0x1201 through 0x120A is ten ids.
constexpr std::uint32_t kFirstClassicIPod = 0x1201;
constexpr std::uint32_t kLastClassicIPod = 0x120A;

constexpr std::uint32_t kIPods[] = {0x1223, 0x1224, 0x1225, 0x1231, 0x1240, 0x1242, 0x1243, 0x1255,
                                    0x1260, 0x1261, 0x1262, 0x1263, 0x1265, 0x1266, 0x1291, 0x1293,
                                    0x1296, 0x1299, 0x129E, 0x1300, 0x1301, 0x1302, 0x1303};

constexpr std::uint32_t kIPads[] = {0x129A, 0x129F, 0x12A2, 0x12A3, 0x12A4,
                                    0x12A5, 0x12A6, 0x12A9, 0x12AB};

// A linear search over any array, so the lists need no particular order.
bool Lists(const auto& ids, std::uint32_t productId) {
    return std::find(std::begin(ids), std::end(ids), productId) != std::end(ids);
}

}  // namespace

DeviceType AppleDeviceType(std::uint32_t productId) {
    if ((productId >= kFirstClassicIPod && productId <= kLastClassicIPod) ||
        Lists(kIPods, productId)) {
        return device_type::kIPod;
    }
    if (Lists(kIPads, productId)) return device_type::kIPad;
    // The known iPhones (0x1290, 0x1292, 0x1294, 0x1297, 0x129C, 0x12A0, 0x12A8) and every
    // unknown id.
    return device_type::kIPhone;
}
