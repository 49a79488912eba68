// One recognised device: what Setup reports about it, what the service derived from it and
// what the service decided about it. Concrete device classes derive from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A device type of the catalogue, 1 to 34; the number every stored row, right and message uses.
using DeviceType = std::uint32_t;

namespace device_type {
inline constexpr DeviceType kNetworkShare = 29;
}  // namespace device_type

class DeviceObject {
public:
    virtual ~DeviceObject();
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;

    virtual DeviceType GetDeviceType() const = 0;

    const std::string& GetSerialNo() const { return m_szSerialNo; }
    const std::string& GetVendorName() const { return m_szVendorName; }
    const std::string& GetProductName() const { return m_szProductName; }

    void SetSerialNo(std::string_view serialNo);
    void SetVendorName(std::string_view vendorName);
    void SetProductName(std::string_view productName);

protected:
    DeviceObject() = default;

    // UTF-8, as stored in the devices table's columns of the same names.
    std::string m_szSerialNo;
    std::string m_szVendorName;
    std::string m_szProductName;
};
