#include "kavservicedll/devices/classes/WindowsCeDevice.h"

#include "kavservicedll/devices/DeviceIdParsing.h"

// The sync driver's own node of the phone, by the exact names its driver package installs.
bool WindowsCeDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 22 && m_szService == "wceusbsh" && m_szClass == "WCEUSBS" &&
           StrictUsbId(m_szDeviceId);
}
