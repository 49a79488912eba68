// The device-type catalogue: the numbers every stored row, right, event and message uses for a
// kind of device, and their display names.
#pragma once

#include <cstdint>

using DeviceType = std::uint32_t;

namespace device_type {
inline constexpr DeviceType kUsbStorage = 1;
inline constexpr DeviceType kDigitalCamera = 2;
inline constexpr DeviceType kSmartPhoneUsbSync = 3;
inline constexpr DeviceType kSmartPhoneWindowsCe = 4;
inline constexpr DeviceType kSmartPhoneSymbian = 5;
inline constexpr DeviceType kInternalCardReader = 6;
inline constexpr DeviceType kPcmcia = 7;
inline constexpr DeviceType kFireWire = 8;
inline constexpr DeviceType kZipDrive = 9;
inline constexpr DeviceType kInternalCdDvd = 10;
inline constexpr DeviceType kInternalFloppy = 11;
inline constexpr DeviceType kCardReaderMtd = 12;
inline constexpr DeviceType kCardReaderScsi = 13;
inline constexpr DeviceType kWindowsPortable = 14;
inline constexpr DeviceType kMobilePhone = 15;
inline constexpr DeviceType kLocalPrinter = 16;
inline constexpr DeviceType kBluetooth = 17;
inline constexpr DeviceType kWiFi = 18;
inline constexpr DeviceType kBlackBerry = 19;
inline constexpr DeviceType kWebcam = 20;
inline constexpr DeviceType kSerialPort = 21;
inline constexpr DeviceType kIPhone = 22;
inline constexpr DeviceType kIPad = 23;
inline constexpr DeviceType kIPod = 24;
inline constexpr DeviceType kSataController = 25;
inline constexpr DeviceType kTeensy = 26;
inline constexpr DeviceType kLinuxUnknown = 27;
inline constexpr DeviceType kThunderboltStorage = 28;
inline constexpr DeviceType kNetworkShare = 29;
inline constexpr DeviceType kInfrared = 30;
inline constexpr DeviceType kParallelPort = 31;
inline constexpr DeviceType kThinClientStorage = 32;
inline constexpr DeviceType kKeyboard = 33;
inline constexpr DeviceType kUsbNetworkCard = 34;
}  // namespace device_type

// The display name of a type; "Unknown device" for a number outside the catalogue.
const char* DeviceTypeName(DeviceType type);
