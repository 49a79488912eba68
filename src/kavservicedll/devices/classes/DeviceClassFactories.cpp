/*
 * Defines one factory object per way the registry builds a device class; each holds a function
 * that takes the registration's class GUID and device type and returns a new device object that
 * has not yet examined any node. Most factories use Build, which passes only the GUID to the
 * class's constructor. The image, SCSI adapter and ZIP drive factories differ: the first two fix a
 * flag for their class, and the ZIP drive's ignores the GUID. None of the functions here reads the
 * device type argument.
 */
#include "kavservicedll/devices/classes/DeviceClassFactories.h"

#include "kavservicedll/devices/classes/BlackBerryDevice.h"
#include "kavservicedll/devices/classes/BluetoothDevice.h"
#include "kavservicedll/devices/classes/FireWireStorageDevice.h"
#include "kavservicedll/devices/classes/FloppyDevice.h"
#include "kavservicedll/devices/classes/ImageDevice.h"
#include "kavservicedll/devices/classes/InfraredDevice.h"
#include "kavservicedll/devices/classes/InternalCardReaderDevice.h"
#include "kavservicedll/devices/classes/InternalCdRomDevice.h"
#include "kavservicedll/devices/classes/MtdCardReaderDevice.h"
#include "kavservicedll/devices/classes/NetDevice.h"
#include "kavservicedll/devices/classes/PcmciaDevice.h"
#include "kavservicedll/devices/classes/PortDevice.h"
#include "kavservicedll/devices/classes/PrinterDevice.h"
#include "kavservicedll/devices/classes/SataControllerDevice.h"
#include "kavservicedll/devices/classes/ScsiAdapterDevice.h"
#include "kavservicedll/devices/classes/SmartCardReaderDevice.h"
#include "kavservicedll/devices/classes/SonyEricssonPhoneDevice.h"
#include "kavservicedll/devices/classes/SymbianPhoneDevice.h"
#include "kavservicedll/devices/classes/TeensyDevice.h"
#include "kavservicedll/devices/classes/UsbMassStorageDevice.h"
#include "kavservicedll/devices/classes/UsbStorageVariantDevice.h"
#include "kavservicedll/devices/classes/WibukeyDevice.h"
#include "kavservicedll/devices/classes/WindowsCeDevice.h"
#include "kavservicedll/devices/classes/WpdDevice.h"
#include "kavservicedll/devices/classes/ZipDriveDevice.h"

namespace {

// The object of a class made for the registration's setup class.
template <typename Class>
std::unique_ptr<DeviceObject> Build(const plat::GUID& classGuid, DeviceType) {
    // Needs Class to have a constructor taking only the class GUID.
    return std::make_unique<Class>(classGuid);
}

// The two image factories differ in the preset webcam flag.
std::unique_ptr<DeviceObject> BuildWebcam(const plat::GUID&, DeviceType) {
    // Both arguments are ignored; the object comes entirely from MakeWebcamDevice.
    return MakeWebcamDevice();
}
std::unique_ptr<DeviceObject> BuildCamera(const plat::GUID&, DeviceType) {
    // Both arguments are ignored; the object comes entirely from MakeCameraDevice.
    return MakeCameraDevice();
}

// The two SCSI adapter factories differ in the preset USB flag.
std::unique_ptr<DeviceObject> BuildUsbScsiAdapter(const plat::GUID& classGuid, DeviceType) {
    // The second constructor argument true presets the USB flag.
    return std::make_unique<ScsiAdapterDevice>(classGuid, true);
}
std::unique_ptr<DeviceObject> BuildCardReaderScsiAdapter(const plat::GUID& classGuid, DeviceType) {
    // The same class with the USB flag preset to false.
    return std::make_unique<ScsiAdapterDevice>(classGuid, false);
}

// A ZIP drive takes its class GUID when it finds its disk.
std::unique_ptr<DeviceObject> BuildZipDrive(const plat::GUID&, DeviceType) {
    return std::make_unique<ZipDriveDevice>();
}

}  // namespace

namespace device_classes {

const DeviceClassFactory kBlackBerryDevice{&Build<BlackBerryDevice>};
const DeviceClassFactory kBluetoothDevice{&Build<BluetoothDevice>};
const DeviceClassFactory kFireWireStorageDevice{&Build<FireWireStorageDevice>};
const DeviceClassFactory kFloppyDevice{&Build<FloppyDevice>};
// Camera and webcam entries build the same image class through different helpers.
const DeviceClassFactory kImageDeviceCamera{&BuildCamera};
const DeviceClassFactory kImageDeviceWebcam{&BuildWebcam};
const DeviceClassFactory kInfraredDevice{&Build<InfraredDevice>};
const DeviceClassFactory kInternalCardReaderDevice{&Build<InternalCardReaderDevice>};
const DeviceClassFactory kInternalCdRomDevice{&Build<InternalCdRomDevice>};
const DeviceClassFactory kMtdCardReaderDevice{&Build<MtdCardReaderDevice>};
const DeviceClassFactory kNetDevice{&Build<NetDevice>};
const DeviceClassFactory kPcmciaDevice{&Build<PcmciaDevice>};
const DeviceClassFactory kPortDevice{&Build<PortDevice>};
const DeviceClassFactory kPrinterDevice{&Build<PrinterDevice>};
const DeviceClassFactory kSataControllerDevice{&Build<SataControllerDevice>};
// The two SCSI adapter entries share a class and differ only in the USB preset.
const DeviceClassFactory kScsiAdapterDeviceCardReader{&BuildCardReaderScsiAdapter};
const DeviceClassFactory kScsiAdapterDeviceUsb{&BuildUsbScsiAdapter};
const DeviceClassFactory kSmartCardReaderDevice{&Build<SmartCardReaderDevice>};
const DeviceClassFactory kSonyEricssonPhoneDevice{&Build<SonyEricssonPhoneDevice>};
const DeviceClassFactory kSymbianPhoneDevice{&Build<SymbianPhoneDevice>};
const DeviceClassFactory kTeensyDevice{&Build<TeensyDevice>};
const DeviceClassFactory kUsbMassStorageDevice{&Build<UsbMassStorageDevice>};
const DeviceClassFactory kUsbStorageVariantDevice{&Build<UsbStorageVariantDevice>};
const DeviceClassFactory kWibukeyDevice{&Build<WibukeyDevice>};
const DeviceClassFactory kWindowsCeDevice{&Build<WindowsCeDevice>};
const DeviceClassFactory kWpdDevice{&Build<WpdDevice>};
// The only entry whose object is built without the registration's class GUID.
const DeviceClassFactory kZipDriveDevice{&BuildZipDrive};

}  // namespace device_classes
