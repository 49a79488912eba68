// Which volumes the driver filters without being asked: those on external or removable
// storage, never a system partition.
#include <gtest/gtest.h>

#include "kavservicedll/kavfilter/sys/StorageFacts.h"
#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {
namespace {

// busType is the value the test expects PassesExternalStorageTest to write back. It is 0 in the
// cases decided without looking at the bus.
struct StorageCase {
    const char* what;
    StorageFacts facts;
    bool passes;
    std::uint32_t busType;
};

// Builds a disk with the given bus and removable-media flag; every other field keeps its default.
StorageFacts Disk(std::uint32_t bus, bool removable) {
    StorageFacts facts;
    facts.deviceType = FILE_DEVICE_DISK;
    facts.busType = bus;
    facts.removableMedia = removable;
    return facts;
}

// Takes a copy of facts, applies one change to it and returns it, so a case can alter a single
// field inline.
template <typename Change>
StorageFacts With(StorageFacts facts, Change change) {
    change(facts);
    return facts;
}

TEST(ExternalStorageTest, DecidesByDeviceTypeCharacteristicsAndBus) {
    // Removable media lets a bus such as SCSI or SD through, while USB, 1394 and SATA pass even
    // when the media is fixed. Bus 17 is refused even when removable. A DVD passes on USB but not
    // on removable SCSI.
    const StorageCase cases[] = {
        {"USB disk", Disk(BusTypeUsb, false), true, BusTypeUsb},
        {"1394 disk", Disk(BusType1394, false), true, BusType1394},
        {"SATA disk", Disk(BusTypeSata, false), true, BusTypeSata},
        {"SCSI removable", Disk(BusTypeScsi, true), true, BusTypeScsi},
        {"SCSI fixed", Disk(BusTypeScsi, false), false, BusTypeScsi},
        {"unknown bus removable", Disk(BusTypeUnknown, true), true, BusTypeUnknown},
        {"SD removable", Disk(BusTypeSd, true), true, BusTypeSd},
        {"MMC fixed", Disk(BusTypeMmc, false), false, BusTypeMmc},
        {"NVMe-like bus", Disk(17, true), false, 17},
        {"DVD on SCSI removable",
         With(Disk(BusTypeScsi, true), [](auto& f) { f.deviceType = FILE_DEVICE_DVD; }), false,
         BusTypeScsi},
        {"DVD on USB",
         With(Disk(BusTypeUsb, false), [](auto& f) { f.deviceType = FILE_DEVICE_DVD; }), true,
         BusTypeUsb},
        {"system partition on USB",
         With(Disk(BusTypeUsb, true), [](auto& f) { f.systemPartition = true; }), false, 0},
        {"tape device", With(Disk(BusTypeUsb, true), [](auto& f) { f.deviceType = 0x1F; }), false,
         0},
        {"CD-ROM with removable media",
         With(Disk(BusTypeScsi, false),
              [](auto& f) {
                  // A CD-ROM whose removable-media characteristic is set passes on a fixed SCSI
                  // disk, and its bus is reported as 0.
                  f.deviceType = FILE_DEVICE_CD_ROM;
                  f.removableMediaCharacteristic = true;
              }),
         true, 0},
        {"bus-enumerated removable disk",
         With(Disk(BusTypeScsi, false),
              [](auto& f) {
                  // Bus enumeration together with the removable characteristic overrides a fixed
                  // SCSI bus.
                  f.busEnumerated = true;
                  f.removableMediaCharacteristic = true;
              }),
         true, 0},
        {"floppy without descriptor",
         With(Disk(BusTypeUsb, false),
              [](auto& f) {
                  // Without an answered property query, only the floppy characteristic lets a
                  // volume pass. The next case shows that a removable USB disk without it is
                  // refused.
                  f.propertyQueryAnswered = false;
                  f.floppyCharacteristic = true;
              }),
         true, 0},
        {"disk without descriptor",
         With(Disk(BusTypeUsb, true), [](auto& f) { f.propertyQueryAnswered = false; }), false, 0},
    };
    for (const StorageCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded with 99 so that each case shows the function writes busType, including 0, on
        // every path.
        std::uint32_t busType = 99;
        EXPECT_EQ(PassesExternalStorageTest(c.facts, busType), c.passes);
        EXPECT_EQ(busType, c.busType);
    }
}

}  // namespace
}  // namespace kavflt
