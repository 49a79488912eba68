/*
 * Builds the device-class tables once from a fixed registration list and answers lookups from
 * them. Each registration goes into two vectors kept sorted by insertion at the upper bound:
 * byGuid_ by the GUID's in-memory bytes and byType_ by device type, so equal keys stay in
 * registration order. Candidates reads a GUID's run of byGuid_, drops repeated factories and
 * reorders them by a fixed ranking for each GUID. CreateForRow reads a type's run of byType_ and
 * picks the first entry with the GUID. BuildDeviceInfoSet walks every registered setup class, with
 * three moved to the end, and merges their present devices into one set.
 */
#include "kavservicedll/devices/DeviceClassRegistry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceProperties.h"
#include "kavservicedll/devices/VendorSetupClasses.h"
#include "kavservicedll/devices/classes/DeviceClassFactories.h"
#include "platform/text.h"

namespace setup = plat::setup;
using namespace plat::guids;
using namespace vendor_setup_class;
using namespace device_classes;
namespace type = device_type;

namespace {

// The registration order decides which class rebuilds a stored device of a type and GUID that
// several classes register (a stored USB storage device of type 1 is UsbMassStorageDevice, not
// UsbStorageVariantDevice).
const DeviceClassRegistration kRegistrations[] = {
    {GUID_DEVCLASS_HIDCLASS, type::kTeensy, &kTeensyDevice},
    {kLibUsbClass, type::kTeensy, &kTeensyDevice},
    {kAndroidUsbClass, type::kTeensy, &kTeensyDevice},
    {GUID_DEVCLASS_USB, type::kBlackBerry, &kBlackBerryDevice},
    {kBlackBerryClass, type::kBlackBerry, &kBlackBerryDevice},
    {GUID_DEVCLASS_BLUETOOTH, type::kBluetooth, &kBluetoothDevice},
    {kBtwBluetoothClass, type::kBluetooth, &kBluetoothDevice},
    {kOtherBluetoothClass, type::kBluetooth, &kBluetoothDevice},
    {kWibukeyClass, type::kUsbStorage, &kWibukeyDevice},
    {GUID_DEVCLASS_FLOPPYDISK, type::kInternalFloppy, &kFloppyDevice},
    {GUID_DEVCLASS_SBP2, type::kFireWire, &kFireWireStorageDevice},
    {GUID_DEVCLASS_IMAGE, type::kDigitalCamera, &kImageDeviceCamera},
    {GUID_DEVCLASS_IMAGE, type::kWebcam, &kImageDeviceWebcam},
    {GUID_DEVCLASS_CDROM, type::kInternalCdDvd, &kInternalCdRomDevice},
    {GUID_DEVCLASS_INFRARED, type::kInfrared, &kInfraredDevice},
    {GUID_DEVCLASS_MTD, type::kCardReaderMtd, &kMtdCardReaderDevice},
    {GUID_DEVCLASS_NET, type::kWiFi, &kNetDevice},
    {GUID_DEVCLASS_MODEM, type::kWiFi, &kNetDevice},
    {GUID_DEVCLASS_NET, type::kUsbNetworkCard, &kNetDevice},
    {GUID_DEVCLASS_MODEM, type::kUsbNetworkCard, &kNetDevice},
    {kWirelessCommunicationClass, type::kSmartPhoneSymbian, &kSymbianPhoneDevice},
    {GUID_DEVCLASS_PORTS, type::kZipDrive, &kZipDriveDevice},
    {GUID_DEVCLASS_PCMCIA, type::kPcmcia, &kPcmciaDevice},
    {GUID_DEVCLASS_PRINTER, type::kLocalPrinter, &kPrinterDevice},
    {GUID_DEVCLASS_HDC, type::kSataController, &kSataControllerDevice},
    {GUID_DEVCLASS_SCSIADAPTER, type::kCardReaderScsi, &kScsiAdapterDeviceCardReader},
    {GUID_DEVCLASS_SCSIADAPTER, type::kUsbStorage, &kScsiAdapterDeviceUsb},
    {GUID_DEVCLASS_SDHOST, type::kInternalCardReader, &kInternalCardReaderDevice},
    {GUID_DEVCLASS_HDC, type::kInternalCardReader, &kInternalCardReaderDevice},
    {GUID_DEVCLASS_PORTS, type::kSerialPort, &kPortDevice},
    {GUID_DEVCLASS_PORTS, type::kParallelPort, &kPortDevice},
    {GUID_DEVCLASS_SMARTCARDREADER, type::kCardReaderScsi, &kSmartCardReaderDevice},
    {GUID_DEVCLASS_USB, type::kMobilePhone, &kSonyEricssonPhoneDevice},
    {GUID_DEVCLASS_USB, type::kUsbStorage, &kUsbMassStorageDevice},
    {GUID_DEVCLASS_USB, type::kIPod, &kUsbMassStorageDevice},
    {GUID_DEVCLASS_USB, type::kIPhone, &kUsbMassStorageDevice},
    {GUID_DEVCLASS_USB, type::kIPad, &kUsbMassStorageDevice},
    {kVnUsbClass, type::kUsbStorage, &kUsbStorageVariantDevice},
    {kUsbStorageVariantClass, type::kUsbStorage, &kUsbStorageVariantDevice},
    {GUID_DEVCLASS_USB, type::kUsbStorage, &kUsbStorageVariantDevice},
    {GUID_DEVCLASS_WCEUSBS, type::kSmartPhoneUsbSync, &kWindowsCeDevice},
    {GUID_DEVCLASS_WPD, type::kWindowsPortable, &kWpdDevice},
    {GUID_DEVCLASS_WPD, type::kIPod, &kWpdDevice},
    {GUID_DEVCLASS_WPD, type::kIPhone, &kWpdDevice},
    {GUID_DEVCLASS_WPD, type::kIPad, &kWpdDevice},
};

// The setup classes whose devices several classes claim: their classes try an element in this
// order, and the first that recognises it takes it.
struct CandidateOrder {
    plat::GUID classGuid;
    std::array<const DeviceClassFactory*, 4> factories;  // null past the last
};

// Each row gives the ranks for Candidates: a factory's rank is its index in the row. For
// GUID_DEVCLASS_USB the registrations give BlackBerry, Sony Ericsson phone, mass storage and
// variant, in that order, and this row turns that into variant, mass storage, Sony Ericsson,
// BlackBerry.
const CandidateOrder kCandidateOrders[] = {
    {GUID_DEVCLASS_USB,
     {&kUsbStorageVariantDevice, &kUsbMassStorageDevice, &kSonyEricssonPhoneDevice,
      &kBlackBerryDevice}},
    {GUID_DEVCLASS_IMAGE, {&kImageDeviceWebcam, &kImageDeviceCamera}},
    {GUID_DEVCLASS_PORTS, {&kPortDevice, &kZipDriveDevice}},
    {GUID_DEVCLASS_HDC, {&kInternalCardReaderDevice, &kSataControllerDevice}},
    {GUID_DEVCLASS_SCSIADAPTER, {&kScsiAdapterDeviceUsb, &kScsiAdapterDeviceCardReader}},
};

// Listed after every other class, once each however often they are registered.
const plat::GUID kQueriedLast[] = {GUID_DEVCLASS_USB, GUID_DEVCLASS_CDROM,
                                   GUID_DEVCLASS_FLOPPYDISK};

// A GUID as it lies in memory: the first three fields little-endian, then the last eight bytes.
std::array<std::uint8_t, 16> MemoryBytes(const plat::GUID& guid) {
    std::array<std::uint8_t, 16> bytes{};
    // For example, Data1 0x12345678 gives the bytes 78 56 34 12, so the lowest byte of Data1 is
    // compared first.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        bytes[4 + i] = static_cast<std::uint8_t>(guid.Data2 >> (8 * i));
        bytes[6 + i] = static_cast<std::uint8_t>(guid.Data3 >> (8 * i));
    }
    // Data4 is already a byte array and is copied over unchanged.
    std::copy(std::begin(guid.Data4), std::end(guid.Data4), bytes.begin() + 8);
    return bytes;
}

bool GuidLess(const DeviceClassRegistration& a, const DeviceClassRegistration& b) {
    // std::array's operator< compares the 16 bytes lexicographically, front to back, as a
    // byte-wise comparison of the GUIDs' memory would.
    return MemoryBytes(a.classGuid) < MemoryBytes(b.classGuid);
}

bool TypeLess(const DeviceClassRegistration& a, const DeviceClassRegistration& b) {
    // Only the type is compared, so registrations of one type with different GUIDs are equal here;
    // CreateForRow tells them apart afterwards.
    return a.type < b.type;
}

// Where `factory` stands in the fixed order of its GUID; past the listed ones when unlisted.
size_t CandidateRank(const plat::GUID& classGuid, const DeviceClassFactory* factory) {
    for (const CandidateOrder& order : kCandidateOrders) {
        if (order.classGuid != classGuid) continue;
        const auto found = std::find(order.factories.begin(), order.factories.end(), factory);
        // A factory missing from the row makes find reach end(), which gives rank 4, after every
        // listed factory. The null slots never equal a registered factory's address.
        return static_cast<size_t>(found - order.factories.begin());
    }
    // A GUID without a row ranks every factory 0, so the stable sort in Candidates leaves
    // registration order unchanged.
    return 0;
}

// Adds the present devices of one setup class to `set`; a device already in it stays where it
// is.
void AddPresentDevices(setup::DeviceInfoSet& set, const plat::GUID& classGuid) {
    // Setup takes the class as GUID text, and the same text goes into the warning.
    const std::u16string guidText = plat::GuidToString(classGuid);
    plat::WinError error = plat::ERROR_SUCCESS;
    const auto classSet = setup::DeviceInfoSet::GetClassDevs(guidText, setup::DIGCF_PRESENT, error);
    // A class that cannot be listed is skipped after the warning, and the other classes still fill
    // the set.
    if (!classSet) {
        KLOG_WARN("Can't list the devices of class %ws, error: %lu", guidText, error);
        return;
    }
    setup::DeviceInfoData element;
    // The enumeration stops at the first index for which EnumDeviceInfo does not return success;
    // the end of the list is reached this way.
    for (plat::DWORD i = 0; classSet->EnumDeviceInfo(i, element) == plat::ERROR_SUCCESS; ++i) {
        std::string instanceId;
        setup::DeviceInfoData added;
        // A device that left between the two calls is not present any more.
        if (ReadDeviceInstanceId(*classSet, element, instanceId)) {
            // Reopening the device by its instance id in `set` is what copies it from the
            // per-class list into the combined one.
            set.OpenDeviceInfo(plat::text::ToUtf16(instanceId), added);
        }
    }
}

}  // namespace

const DeviceClassRegistry& DeviceClassRegistry::Instance() {
    // A function-local static is built on the first call, and C++ guarantees a single construction
    // even when threads reach it at the same time.
    static const DeviceClassRegistry registry;
    return registry;
}

DeviceClassRegistry::DeviceClassRegistry() {
    // Registration order matters here: RegisterDeviceClass keeps it among equal keys. Both the
    // type that Candidates picks and the class that CreateForRow picks follow this order.
    for (const DeviceClassRegistration& registration : kRegistrations) {
        RegisterDeviceClass(registration.classGuid, registration.type, *registration.factory);
    }
}

void DeviceClassRegistry::RegisterDeviceClass(const plat::GUID& classGuid, DeviceType type,
                                              const DeviceClassFactory& factory) {
    const DeviceClassRegistration registration{classGuid, type, &factory};
    // upper_bound places the new registration after every entry with an equal key, so each run of
    // equal keys stays in registration order.
    byGuid_.insert(std::upper_bound(byGuid_.begin(), byGuid_.end(), registration, GuidLess),
                   registration);
    byType_.insert(std::upper_bound(byType_.begin(), byType_.end(), registration, TypeLess),
                   registration);
}

std::vector<DeviceClassRegistration> DeviceClassRegistry::Candidates(
    const plat::GUID& classGuid) const {
    // Only the key's GUID is compared, so its type and factory do not matter.
    const DeviceClassRegistration key{classGuid, 0, nullptr};
    const auto [first, last] = std::equal_range(byGuid_.begin(), byGuid_.end(), key, GuidLess);
    std::vector<DeviceClassRegistration> candidates;
    // The run of equal GUIDs is in registration order, so the first registration of each factory
    // is kept. For example, GUID_DEVCLASS_NET has kNetDevice registered as both kWiFi and
    // kUsbNetworkCard and yields one candidate, of type kWiFi.
    for (auto it = first; it != last; ++it) {
        const bool known = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const auto& c) { return c.factory == it->factory; });
        if (!known) candidates.push_back(*it);
    }
    // stable_sort keeps registration order among factories of equal rank, which covers every
    // factory for a GUID without a row in kCandidateOrders.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
        return CandidateRank(classGuid, a.factory) < CandidateRank(classGuid, b.factory);
    });
    return candidates;
}

std::vector<std::unique_ptr<DeviceObject>> DeviceClassRegistry::CreateCandidates(
    const plat::GUID& classGuid) const {
    std::vector<std::unique_ptr<DeviceObject>> objects;
    // Each object gets the class GUID and the type of the registration that Candidates chose.
    for (const DeviceClassRegistration& candidate : Candidates(classGuid)) {
        objects.push_back(candidate.factory->create(candidate.classGuid, candidate.type));
    }
    return objects;
}

std::unique_ptr<DeviceObject> DeviceClassRegistry::CreateForRow(DeviceType type,
                                                                const plat::GUID& classGuid) const {
    // Only the key's type is compared by the search; the GUID is matched by the find below.
    const DeviceClassRegistration key{classGuid, type, nullptr};
    const auto [first, last] = std::equal_range(byType_.begin(), byType_.end(), key, TypeLess);
    // Within the type's run, which is in registration order, the first entry with the same GUID
    // wins. For example, type kUsbStorage with GUID_DEVCLASS_SCSIADAPTER gives
    // kScsiAdapterDeviceUsb, skipping the Wibukey registration that comes earlier in the run.
    const auto found = std::find_if(
        first, last, [&](const DeviceClassRegistration& r) { return r.classGuid == classGuid; });
    if (found == last) return nullptr;
    return found->factory->create(found->classGuid, found->type);
}

std::vector<plat::GUID> DeviceClassRegistry::DeviceInfoSetQueryOrder() const {
    std::vector<plat::GUID> order;
    // byGuid_ holds one entry per registration, so a GUID registered several times is pushed that
    // many times, with the repeats next to each other.
    for (const DeviceClassRegistration& registration : byGuid_) {
        if (std::find(std::begin(kQueriedLast), std::end(kQueriedLast), registration.classGuid) ==
            std::end(kQueriedLast)) {
            order.push_back(registration.classGuid);
        }
    }
    // The three held-back classes are appended once each, in this fixed order, after every other
    // class.
    order.insert(order.end(), std::begin(kQueriedLast), std::end(kQueriedLast));
    return order;
}

std::unique_ptr<setup::DeviceInfoSet> DeviceClassRegistry::BuildDeviceInfoSet() const {
    // The set starts empty, and the devices of every class are merged into it.
    auto set = setup::DeviceInfoSet::CreateDeviceInfoList();
    // Because a device already in the set keeps its place, a device's position follows the first
    // class in the query order that lists it.
    for (const plat::GUID& classGuid : DeviceInfoSetQueryOrder())
        AddPresentDevices(*set, classGuid);
    return set;
}
