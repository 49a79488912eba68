// Setup and the Configuration Manager over the workstation model's device tree: device
// information sets by setup class or by interface class, device properties, instance ids,
// the parent/child/sibling walk, node status, device interfaces, and the class installer's
// property changes that enable and disable a node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace plat::setup {

using DEVINST = DWORD;
using CONFIGRET = DWORD;

// CONFIGRET values.
inline constexpr CONFIGRET CR_SUCCESS = 0x00;
inline constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
inline constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
inline constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
inline constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
inline constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
inline constexpr CONFIGRET CR_FAILURE = 0x13;

// SetupAPI's own error numbers (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | n).
inline constexpr WinError ERROR_INVALID_CLASS = 0xE0000206;
inline constexpr WinError ERROR_INVALID_REG_PROPERTY = 0xE0000209;
inline constexpr WinError ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr WinError ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
inline constexpr WinError ERROR_NOT_DISABLEABLE = 0xE0000231;
inline constexpr WinError ERROR_INVALID_USER_BUFFER = 1784;

// Class installer: the property-change function, its state changes and scopes, and the
// install flags that ask for a restart.
inline constexpr DWORD DIF_PROPERTYCHANGE = 0x12;
inline constexpr DWORD DICS_ENABLE = 1;
inline constexpr DWORD DICS_DISABLE = 2;
inline constexpr DWORD DICS_FLAG_GLOBAL = 1;
inline constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 2;
inline constexpr DWORD DI_NEEDRESTART = 0x80;
inline constexpr DWORD DI_NEEDREBOOT = 0x100;

// SetupDiGetClassDevs flags.
inline constexpr DWORD DIGCF_DEFAULT = 0x01;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x04;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// SPDRP_* property codes.
inline constexpr DWORD SPDRP_DEVICEDESC = 0x00;
inline constexpr DWORD SPDRP_HARDWAREID = 0x01;
inline constexpr DWORD SPDRP_COMPATIBLEIDS = 0x02;
inline constexpr DWORD SPDRP_SERVICE = 0x04;
inline constexpr DWORD SPDRP_CLASS = 0x07;
inline constexpr DWORD SPDRP_CLASSGUID = 0x08;
inline constexpr DWORD SPDRP_DRIVER = 0x09;
inline constexpr DWORD SPDRP_MFG = 0x0B;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0C;
inline constexpr DWORD SPDRP_LOCATION_INFORMATION = 0x0D;
inline constexpr DWORD SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0E;
inline constexpr DWORD SPDRP_CAPABILITIES = 0x0F;
inline constexpr DWORD SPDRP_UPPERFILTERS = 0x11;
inline constexpr DWORD SPDRP_LOWERFILTERS = 0x12;
inline constexpr DWORD SPDRP_ENUMERATOR_NAME = 0x16;
// CM_DRP_* codes are the SPDRP code plus one.
inline constexpr DWORD CM_DRP_DEVICEDESC = 0x01;
inline constexpr DWORD CM_DRP_HARDWAREID = 0x02;
inline constexpr DWORD CM_DRP_SERVICE = 0x05;
inline constexpr DWORD CM_DRP_CLASS = 0x08;
inline constexpr DWORD CM_DRP_FRIENDLYNAME = 0x0D;
inline constexpr DWORD CM_DRP_LOCATION_INFORMATION = 0x0E;
inline constexpr DWORD CM_DRP_ENUMERATOR_NAME = 0x17;
inline constexpr DWORD CM_DRP_COMPATIBLEIDS = 0x03;
inline constexpr DWORD CM_DRP_CLASSGUID = 0x09;
inline constexpr DWORD CM_DRP_DRIVER = 0x0A;
inline constexpr DWORD CM_DRP_MFG = 0x0C;
inline constexpr DWORD CM_DRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0F;
inline constexpr DWORD CM_DRP_CAPABILITIES = 0x10;
inline constexpr DWORD CM_DRP_UPPERFILTERS = 0x12;
inline constexpr DWORD CM_DRP_LOWERFILTERS = 0x13;

// Device capabilities (SPDRP_CAPABILITIES).
inline constexpr DWORD CM_DEVCAP_LOCKSUPPORTED = 0x01;
inline constexpr DWORD CM_DEVCAP_EJECTSUPPORTED = 0x02;
inline constexpr DWORD CM_DEVCAP_REMOVABLE = 0x04;
inline constexpr DWORD CM_DEVCAP_SURPRISEREMOVALOK = 0x80;

// Node status (DN_*) and problem (CM_PROB_*) values.
inline constexpr DWORD DN_DRIVER_LOADED = 0x00000002;
inline constexpr DWORD DN_STARTED = 0x00000008;
inline constexpr DWORD DN_DISABLEABLE = 0x00002000;
inline constexpr DWORD DN_REMOVABLE = 0x00004000;
inline constexpr DWORD DN_HAS_PROBLEM = 0x00000400;
inline constexpr DWORD DN_NEED_RESTART = 0x00000100;
inline constexpr DWORD DN_ROOT_ENUMERATED = 0x00000001;
inline constexpr DWORD DN_NT_ENUMERATOR = 0x00800000;
inline constexpr DWORD DN_NT_DRIVER = 0x01000000;
inline constexpr DWORD CM_PROB_DISABLED = 0x16;

// Interface flags.
inline constexpr DWORD SPINT_ACTIVE = 0x1;
inline constexpr DWORD SPINT_DEFAULT = 0x2;
inline constexpr DWORD SPINT_REMOVED = 0x4;

struct DeviceInfoData {
    std::u16string classGuid;  // "{36FC9E60-C465-11CF-8056-444553540000}"
    DEVINST devInst = 0;
};

struct DeviceInterfaceData {
    std::u16string interfaceClassGuid;
    DWORD flags = 0;
    std::u16string devicePath;  // "\\?\USB#VID_0781&PID_5567#4C53...#{a5dcbf10-...}"
    DeviceInfoData device;      // the node that exposes the interface
};

// SP_CLASSINSTALL_HEADER and SP_PROPCHANGE_PARAMS, with Windows' layout (8 and 20 bytes).
struct ClassInstallHeader {
    DWORD cbSize = sizeof(ClassInstallHeader);
    DWORD installFunction = 0;
};
struct PropChangeParams {
    ClassInstallHeader classInstallHeader;
    DWORD stateChange = 0;
    DWORD scope = 0;
    DWORD hwProfile = 0;  // 0: the current hardware profile
};
static_assert(sizeof(ClassInstallHeader) == 8 && sizeof(PropChangeParams) == 20);

// The part of SP_DEVINSTALL_PARAMS that the class installer changes.
struct DeviceInstallParams {
    DWORD flags = 0;  // DI_*
    DWORD flagsEx = 0;
};

// A snapshot of device nodes (SetupDiGetClassDevs). Members are enumerated by index; a node
// removed after the snapshot keeps its entry, and calls on it fail as they would on Windows.
class DeviceInfoSet {
public:
    // classGuid empty with DIGCF_ALLCLASSES lists every node. With DIGCF_DEVICEINTERFACE the
    // guid names an interface class and the set holds the nodes that expose it.
    static std::unique_ptr<DeviceInfoSet> GetClassDevs(std::u16string_view classGuid, DWORD flags,
                                                       WinError& error);

    // SetupDiCreateDeviceInfoList without a class: an empty set to open nodes into.
    static std::unique_ptr<DeviceInfoSet> CreateDeviceInfoList();
    // SetupDiOpenDeviceInfo: adds the node with this instance id to the set (once);
    // ERROR_NO_SUCH_DEVINST when there is none.
    WinError OpenDeviceInfo(std::u16string_view instanceId, DeviceInfoData& data);

    // SetupDiSetClassInstallParams for the element; null params with size 0 clear them. Only
    // DIF_PROPERTYCHANGE records are taken, with DICS_ENABLE or DICS_DISABLE in either scope
    // and the current hardware profile.
    WinError SetClassInstallParams(const DeviceInfoData& device, const ClassInstallHeader* params,
                                   DWORD size);
    // SetupDiCallClassInstaller(DIF_PROPERTYCHANGE): makes the change the element's params
    // describe (see devices::ChangeNodeState) and sets DI_NEEDRESTART in its install params
    // when the node needs a restart for it. ERROR_NO_SUCH_DEVINST when the node is gone,
    // ERROR_NOT_DISABLEABLE for a disable of the tree's root, of the system disk's node or of a
    // node above it.
    WinError CallClassInstaller(DWORD installFunction, const DeviceInfoData& device);
    // SetupDiGetDeviceInstallParams.
    WinError GetDeviceInstallParams(const DeviceInfoData& device,
                                    DeviceInstallParams& params) const;

    // ERROR_NO_MORE_ITEMS past the end.
    WinError EnumDeviceInfo(DWORD index, DeviceInfoData& data) const;
    WinError EnumDeviceInterfaces(std::u16string_view interfaceClassGuid, DWORD index,
                                  DeviceInterfaceData& data) const;

    // SetupDiGetDeviceRegistryProperty: ERROR_INSUFFICIENT_BUFFER with *required set when the
    // buffer is too small; ERROR_INVALID_DATA when the node lacks the property. Strings are
    // UTF-16 with terminator; multi-strings end with an extra NUL.
    WinError GetDeviceRegistryProperty(const DeviceInfoData& device, DWORD property,
                                       DWORD* registryType, void* buffer, DWORD bufferSize,
                                       DWORD* required) const;
    // SetupDiGetDeviceInstanceId: size in characters with the terminator.
    WinError GetDeviceInstanceId(const DeviceInfoData& device, char16_t* buffer, DWORD bufferChars,
                                 DWORD* requiredChars) const;
    // SetupDiGetDeviceInterfaceDetail: the device path with its terminator, sizes in characters;
    // ERROR_INSUFFICIENT_BUFFER with *requiredChars set when it does not fit.
    WinError GetDeviceInterfaceDetail(const DeviceInterfaceData& data, char16_t* devicePath,
                                      DWORD bufferChars, DWORD* requiredChars,
                                      DeviceInfoData* device) const;

    ~DeviceInfoSet();
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

private:
    DeviceInfoSet();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Configuration Manager calls on device instance handles.
CONFIGRET CM_Get_Parent(DEVINST& parent, DEVINST devInst);
CONFIGRET CM_Get_Child(DEVINST& child, DEVINST devInst);
CONFIGRET CM_Get_Sibling(DEVINST& sibling, DEVINST devInst);
CONFIGRET CM_Get_Device_ID_Size(DWORD& chars, DEVINST devInst);  // without terminator
CONFIGRET CM_Get_Device_ID(DEVINST devInst, char16_t* buffer, DWORD bufferChars);
CONFIGRET CM_Get_DevNode_Status(DWORD& status, DWORD& problem, DEVINST devInst);
CONFIGRET CM_Get_DevNode_Registry_Property(DEVINST devInst, DWORD property, DWORD* registryType,
                                           void* buffer, DWORD* bufferSize);
CONFIGRET CM_Locate_DevNode(DEVINST& devInst, std::u16string_view instanceId);

}  // namespace plat::setup
