// Replaced at integration by the filter client's request.
#include "kavservicedll/devices/DeviceObject.h"

bool DeviceObject::RequestRights(RightWord, bool) {
    return false;
}
