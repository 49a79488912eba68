// Reading a device node's texts from Setup and the Configuration Manager as UTF-8.
#pragma once

#include <string>

#include "platform/setup.h"

// A Setup property (SPDRP_*): read into 256 bytes, and once more with the size Setup asks for
// (plus room for a terminator) when a text property does not fit. A multi-string gives its
// first string. False with an empty text when the property cannot be read or is not a text.
bool ReadDeviceProperty(const plat::setup::DeviceInfoSet& set,
                        const plat::setup::DeviceInfoData& device, plat::DWORD property,
                        std::string& value);

// The device instance id: room for 128 characters, enlarged to the size Setup reports. False
// with an empty text when it cannot be read.
bool ReadDeviceInstanceId(const plat::setup::DeviceInfoSet& set,
                          const plat::setup::DeviceInfoData& device, std::string& id);

// The device id of a node, whatever its length; the CONFIGRET of the failing call.
plat::setup::CONFIGRET ReadDevNodeId(plat::setup::DEVINST devInst, std::string& id);

// A node's text property (CM_DRP_*) read into a buffer of `bufferBytes`; a text that does not
// fit is a failure (CR_BUFFER_SMALL), as is a value that is not a text.
plat::setup::CONFIGRET ReadDevNodeText(plat::setup::DEVINST devInst, plat::DWORD property,
                                       plat::DWORD bufferBytes, std::string& value);

// A node's service (CM_DRP_SERVICE read into 256 bytes); empty when it has none.
std::string NodeService(plat::setup::DEVINST devInst);
// Whether the node's setup class is the disk drives'.
bool IsDiskDriveNode(plat::setup::DEVINST devInst);
// Whether some node below `devInst`, walked depth first, is a disk drive.
bool HasDiskBelow(plat::setup::DEVINST devInst);
