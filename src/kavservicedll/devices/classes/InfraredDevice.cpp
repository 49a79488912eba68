#include "kavservicedll/devices/classes/InfraredDevice.h"

#include "kavservicedll/devices/DeviceIdParsing.h"
#include "platform/text.h"

// Every transceiver driver installs under the Infrared class; the identity then comes from the
// standard parse.
bool InfraredDevice::IsDeviceOfClass() const {
    return m_szDeviceId.size() > 4 && CountOf(m_szDeviceId, '\\') >= 2 &&
           plat::text::EqualsNoCaseAscii(m_szClass, "Infrared");
}
