// What the driver learns of the storage device under a volume, and the test that decides
// whether a volume lives on external or removable storage and is filtered without being asked.
#pragma once

#include <cstdint>
#include <string>

namespace kavflt {

struct StorageFacts {
    std::uint32_t deviceType = 0;  // FILE_DEVICE_CD_ROM, FILE_DEVICE_DISK, FILE_DEVICE_DVD
    bool systemPartition = false;  // boot, system or critical partition
    bool removableMediaCharacteristic = false;
    bool floppyCharacteristic = false;
    bool busEnumerated = false;
    bool propertyQueryAnswered = true;  // false: the device rejects the storage property query
    std::uint32_t busType = 0;          // from the storage device descriptor
    bool removableMedia = false;        // from the storage device descriptor
    bool cdromFileSystem = false;       // the volume is mounted by a CD-ROM file system
};

// True when the volume is on external storage. `busType` receives the bus type the test found
// (0 when the descriptor was not asked or not answered).
bool PassesExternalStorageTest(const StorageFacts& facts, std::uint32_t& busType);

}  // namespace kavflt
