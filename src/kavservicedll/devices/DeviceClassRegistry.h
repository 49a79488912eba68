// The device classes by setup-class GUID and device type: which classes are candidates for an
// element of Setup, which class rebuilds a stored device, and the set of present devices that
// enumeration walks. Filled once, on first use, and read-only afterwards, so any thread may use
// it.
#pragma once

#include <memory>
#include <vector>

#include "kavservicedll/devices/DeviceClassFactory.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/devices/DeviceTypes.h"
#include "platform/guid.h"
#include "platform/setup.h"

struct DeviceClassRegistration {
    plat::GUID classGuid;
    DeviceType type;
    const DeviceClassFactory* factory;
};

class DeviceClassRegistry {
public:
    // The product's registry: every device class, registered in the order that decides which
    // class rebuilds a stored device.
    static const DeviceClassRegistry& Instance();

    DeviceClassRegistry(const DeviceClassRegistry&) = delete;
    DeviceClassRegistry& operator=(const DeviceClassRegistry&) = delete;

    // The first registration of each distinct factory registered for `classGuid`, in the order
    // in which the classes are to try an element; none for an unregistered GUID.
    std::vector<DeviceClassRegistration> Candidates(const plat::GUID& classGuid) const;
    // A new object from each of the Candidates, in their order; the first that parses an
    // element is the element's device.
    std::vector<std::unique_ptr<DeviceObject>> CreateCandidates(const plat::GUID& classGuid) const;
    // The object of the first registration, in registration order, with both this type and this
    // GUID; none when there is no such registration (the stored row is not a device any more).
    std::unique_ptr<DeviceObject> CreateForRow(DeviceType type, const plat::GUID& classGuid) const;

    // The setup classes BuildDeviceInfoSet lists, in its order: every registration's GUID by
    // the GUIDs' bytes in memory, then USB, CD-ROM and floppy once each.
    std::vector<plat::GUID> DeviceInfoSetQueryOrder() const;
    // The present devices of the setup classes of DeviceInfoSetQueryOrder, each device once, in
    // the order in which its class is first listed.
    std::unique_ptr<plat::setup::DeviceInfoSet> BuildDeviceInfoSet() const;

private:
    DeviceClassRegistry();
    void RegisterDeviceClass(const plat::GUID& classGuid, DeviceType type,
                             const DeviceClassFactory& factory);

    // Each kept in registration order among equal keys.
    std::vector<DeviceClassRegistration> byGuid_;
    std::vector<DeviceClassRegistration> byType_;
};
