/*
 * Hands the filter client this device's rights, naming the device by its id in UTF-16, together
 * with its control mode, type and trust level.
 */
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "platform/text.h"

bool DeviceObject::RequestRights(RightWord right, bool childrenOnly) {
    return KavFilter::Instance().SetDeviceRights(plat::text::ToUtf16(m_szDeviceId), right,
                                                 GetControlMode(), childrenOnly, GetDeviceType(),
                                                 GetTrustLevel());
}
