// The factory of every device class the registry knows, one object per way of building a class.
#pragma once

#include "kavservicedll/devices/DeviceClassFactory.h"

namespace device_classes {
// Declared extern const so that each factory has a single definition, in DeviceClassFactories.cpp,
// shared by every file that includes this header.
extern const DeviceClassFactory kBlackBerryDevice;
extern const DeviceClassFactory kBluetoothDevice;
extern const DeviceClassFactory kFireWireStorageDevice;
extern const DeviceClassFactory kFloppyDevice;
// Builds the image class without the preset its webcam neighbour sets.
extern const DeviceClassFactory kImageDeviceCamera;
extern const DeviceClassFactory kImageDeviceWebcam;  // presets the webcam flag
extern const DeviceClassFactory kInfraredDevice;
extern const DeviceClassFactory kInternalCardReaderDevice;
extern const DeviceClassFactory kInternalCdRomDevice;
extern const DeviceClassFactory kMtdCardReaderDevice;
extern const DeviceClassFactory kNetDevice;
extern const DeviceClassFactory kPcmciaDevice;
extern const DeviceClassFactory kPortDevice;
extern const DeviceClassFactory kPrinterDevice;
extern const DeviceClassFactory kSataControllerDevice;
// Builds the SCSI adapter class with the USB flag cleared.
extern const DeviceClassFactory kScsiAdapterDeviceCardReader;
extern const DeviceClassFactory kScsiAdapterDeviceUsb;  // presets the USB flag
extern const DeviceClassFactory kSmartCardReaderDevice;
extern const DeviceClassFactory kSonyEricssonPhoneDevice;
extern const DeviceClassFactory kSymbianPhoneDevice;
extern const DeviceClassFactory kTeensyDevice;
extern const DeviceClassFactory kUsbMassStorageDevice;
extern const DeviceClassFactory kUsbStorageVariantDevice;
extern const DeviceClassFactory kWibukeyDevice;
extern const DeviceClassFactory kWindowsCeDevice;
extern const DeviceClassFactory kWpdDevice;
// Unlike the other entries, builds its object without the registration's class GUID.
extern const DeviceClassFactory kZipDriveDevice;
}  // namespace device_classes
