#include "kavservicedll/kavfilter/sys/StorageFacts.h"

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

bool PassesExternalStorageTest(const StorageFacts& facts, std::uint32_t& busType) {
    busType = 0;
    const std::uint32_t type = facts.deviceType;
    if (type != FILE_DEVICE_CD_ROM && type != FILE_DEVICE_DISK && type != FILE_DEVICE_DVD) {
        return false;
    }
    if (facts.systemPartition) return false;
    // Removable media on a CD-ROM or on a bus-enumerated device decide without asking the
    // device anything.
    if (facts.removableMediaCharacteristic && (type == FILE_DEVICE_CD_ROM || facts.busEnumerated)) {
        return true;
    }
    // Devices that do not answer the property query are only trusted to be external when
    // they are floppy drives.
    if (!facts.propertyQueryAnswered) {
        return type == FILE_DEVICE_DISK && facts.floppyCharacteristic;
    }
    busType = facts.busType;
    switch (facts.busType) {
        case BusTypeUsb:
        case BusType1394:
        case BusTypeSata:
            return true;
        case BusTypeScsi:
        case BusTypeUnknown:
        case BusTypeSd:
        case BusTypeMmc:
            return type == FILE_DEVICE_DISK && facts.removableMedia;
        default:
            return false;
    }
}

}  // namespace kavflt
