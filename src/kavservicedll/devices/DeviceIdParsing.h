// Reading identities out of device instance ids and hardware ids, as every device class does:
// USB\VID_0781&PID_5567\4C530001230423116293, PCI\VEN_8086&DEV_1C3A..., USBSTOR child ids.
// Character positions count from 0.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Characters 4-7 are "VID_" and 12-16 "&PID_" (any case), 8-11 and 17-20 hexadecimal digits
// and, when `requireBackslash`, character 21 a backslash. Shorter ids are refused.
bool VidPidPattern(std::string_view id, bool requireBackslash);
// The same with "VEN_" and "&DEV_", without the backslash test.
bool VenDevPattern(std::string_view id);

struct UsbIdParts {
    std::uint32_t vid = 0;
    std::uint32_t pid = 0;
    std::string serial;
};

// Both read ENUM\VID_vvvv&PID_pppp...: the vendor id after the first '_' past the first
// backslash, up to '&', then the product id after the next '_'. They differ in where the
// product id ends: at the next backslash (ENUM\VID_v&PID_p\serial) or at the next '&'
// (ENUM\VID_v&PID_p&MI_00\serial). The serial runs to the following backslash or the end.
// True when a serial component follows the product id; the parts found are set either way.
bool SplitUsbIdAtBackslash(std::string_view id, UsbIdParts& parts);
bool SplitUsbIdAtAmpersand(std::string_view id, UsbIdParts& parts);

// The number of the hexadecimal digits at the start of `text` (0 when there are none), ending
// at the first other character; saturates at 0xFFFFFFFF.
std::uint32_t LeadingHex(std::string_view text);

// The vendor and product ids an instance id writes at fixed places, ENUM\VID_vvvv&PID_pppp or
// ENUM\VEN_vvvv&DEV_pppp: the hexadecimal digits from characters 8 and 17, each 0 when the id
// is too short to hold it.
void ReadFixedPlaceIds(std::string_view id, std::uint32_t& vendorId, std::uint32_t& productId);

// A serial number with '&' in it is the text after its last '&'; one shorter than 3
// characters is no serial number (a port-generated id such as 6&2A1B3C4D&0&2).
std::string TrimSerial(std::string_view serial);

// The identity the standard parse reads from an instance id by position (product id at 17,
// vendor id at 8, serial from 22 on, trimmed); a device with neither a product id nor a serial
// takes the revision part of its hardware id ("REV_0100") as its serial number.
UsbIdParts IdentityFromInstanceId(std::string_view instanceId, std::string_view hardwareId);

// Vendor and product names from a storage child id, USBSTOR\DISK&VEN_x&PROD_y&REV_z\0001:
// each is set only when it is still empty and its token is present.
void NamesFromChildId(std::string_view childId, std::string& vendorName, std::string& productName);

// Location information as a last product name: a port location ("Port_#0001.Hub_#0004") or
// none names nothing, so the description stands in.
std::string ProductNameFromLocation(std::string_view location, std::string_view description);

// Characters 4-7 are exactly "VID_" and 12-16 exactly "&PID_" (upper case), 8-11 and 17-20
// hexadecimal digits.
bool ExactVidPidPattern(std::string_view id);
// The exact pattern, character 21 a backslash, and the id longer than 22 characters: a USB
// device's own id, not an interface's (USB\VID_v&PID_p&MI_00\...) or another bus's.
bool StrictUsbId(std::string_view id);
// Characters 4-7 exactly "VEN_" and 12-16 exactly "&DEV_", with hexadecimal digits at 8-11 and
// 17-20, as PCI ids are written.
bool StrictVenDevId(std::string_view id);

// Component `index` (from 0) of a backslash-separated id; empty when there are fewer.
std::string_view BackslashComponent(std::string_view id, size_t index);
size_t CountOf(std::string_view text, char ch);
// `text` with every `from` turned into `to`.
std::string Replaced(std::string_view text, char from, char to);

// ENUM\PREFIX_vvvv&PREFIX_pppp\serial read token by token, as network and Bluetooth adapters
// name their identity: the vendor token runs from the '_' after the first backslash to the next
// '&' and must not hold a backslash (an id without such a token, ROOT\NET\0000 or
// BTHENUM\{...}_..., has none). The product id follows the next '_' up to a backslash, and the
// serial number is what follows that, after its last backslash. False when the vendor token is
// missing or holds a backslash; the fields found are set either way.
bool SplitVendorToken(std::string_view id, UsbIdParts& parts);

bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Whether `text` equals one of `names`, without regard to case.
bool EqualsAnyNoCase(std::string_view text, std::initializer_list<std::string_view> names);
std::string UpperCased(std::string_view text);
