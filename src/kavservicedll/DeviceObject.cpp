/*
 * Out-of-line destructor and setters that copy each given view into the device's own UTF-8
 * strings.
 */
#include "kavservicedll/DeviceObject.h"

DeviceObject::~DeviceObject() = default;

void DeviceObject::SetSerialNo(std::string_view serialNo) { m_szSerialNo = serialNo; }

void DeviceObject::SetVendorName(std::string_view vendorName) { m_szVendorName = vendorName; }

void DeviceObject::SetProductName(std::string_view productName) { m_szProductName = productName; }
