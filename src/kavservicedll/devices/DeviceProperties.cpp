/*
 * Reads texts of a device node as UTF-8, either through a Setup device information set or straight
 * through Configuration Manager calls, and walks the device tree looking for disk drives. Every
 * reader clears its output first and works on a UTF-16 buffer. The Setup readers retry once at the
 * size reported, and ReadDevNodeId asks for its size before reading. All of them pass the result
 * through FirstString, so a multi-string yields only its first string. IsDiskDriveNode parses the
 * node's class GUID text from ReadDevNodeText and compares it with the disk drive class, and
 * HasDiskBelow applies that test to every descendant.
 */
#include "kavservicedll/devices/DeviceProperties.h"

#include <algorithm>
#include <vector>

#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using plat::DWORD;
namespace setup = plat::setup;

bool IsText(DWORD type) {
    return type == plat::reg::REG_SZ || type == plat::reg::REG_EXPAND_SZ ||
           type == plat::reg::REG_MULTI_SZ;
}

// The first string of a UTF-16 buffer of `bytes`, ending at the first NUL or at the buffer's
// end (a value stored without its terminator must not be read past).
std::string FirstString(const std::vector<char16_t>& buffer, size_t bytes) {
    // Clamping to the vector size keeps a byte count larger than the buffer from reading past it;
    // an odd byte count drops its last half character.
    const size_t chars = std::min(bytes / sizeof(char16_t), buffer.size());
    std::u16string_view text(buffer.data(), chars);
    // With no NUL, find returns npos and substr keeps the whole view.
    return plat::text::ToUtf8(text.substr(0, text.find(u'\0')));
}

}  // namespace

bool ReadDeviceProperty(const setup::DeviceInfoSet& set, const setup::DeviceInfoData& device,
                        DWORD property, std::string& value) {
    value.clear();
    // 128 UTF-16 units, exactly the 256 bytes passed to the first call.
    std::vector<char16_t> buffer(256 / sizeof(char16_t));
    DWORD type = 0;
    DWORD required = 0;
    plat::WinError error =
        set.GetDeviceRegistryProperty(device, property, &type, buffer.data(), 256, &required);
    if (error == plat::ERROR_INSUFFICIENT_BUFFER && IsText(type)) {
        // required is in bytes, and two more leave room for a terminator: 300 becomes 302 bytes,
        // 151 characters.
        const DWORD bytes = required + 2;
        // Rounding up covers an odd byte count: 301 + 2 = 303 gives 152 characters, or 304 bytes,
        // so the buffer is never smaller than the size passed.
        buffer.assign((bytes + 1) / sizeof(char16_t), u'\0');
        error =
            set.GetDeviceRegistryProperty(device, property, &type, buffer.data(), bytes, &required);
    }
    // A property that is not a text fails here even when it was read, so the caller gets false
    // with an empty value.
    if (error != plat::ERROR_SUCCESS || !IsText(type)) return false;
    value = FirstString(buffer, buffer.size() * sizeof(char16_t));
    return true;
}

bool ReadDeviceInstanceId(const setup::DeviceInfoSet& set, const setup::DeviceInfoData& device,
                          std::string& id) {
    id.clear();
    std::vector<char16_t> buffer(128);
    DWORD required = 0;
    plat::WinError error = set.GetDeviceInstanceId(device, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), &required);
    if (error == plat::ERROR_INSUFFICIENT_BUFFER && required > 0) {
        // Here required counts characters, as the buffer size passed does, so it sizes the vector
        // directly.
        buffer.assign(required, u'\0');
        error = set.GetDeviceInstanceId(device, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        &required);
    }
    if (error != plat::ERROR_SUCCESS) return false;
    id = FirstString(buffer, buffer.size() * sizeof(char16_t));
    return true;
}

setup::CONFIGRET ReadDevNodeId(setup::DEVINST devInst, std::string& id) {
    id.clear();
    DWORD chars = 0;
    setup::CONFIGRET result = setup::CM_Get_Device_ID_Size(chars, devInst);
    if (result != setup::CR_SUCCESS) return result;
    // The reported size excludes the terminator, hence the extra character.
    std::vector<char16_t> buffer(chars + 1);
    result = setup::CM_Get_Device_ID(devInst, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (result != setup::CR_SUCCESS) return result;
    id = FirstString(buffer, buffer.size() * sizeof(char16_t));
    return setup::CR_SUCCESS;
}

setup::CONFIGRET ReadDevNodeText(setup::DEVINST devInst, DWORD property, DWORD bufferBytes,
                                 std::string& value) {
    value.clear();
    std::vector<char16_t> buffer((bufferBytes + 1) / sizeof(char16_t));
    DWORD type = 0;
    DWORD size = bufferBytes;
    const setup::CONFIGRET result =
        setup::CM_Get_DevNode_Registry_Property(devInst, property, &type, buffer.data(), &size);
    if (result != setup::CR_SUCCESS) return result;
    if (!IsText(type)) return setup::CR_NO_SUCH_VALUE;
    // On success, size holds the bytes written; taking the smaller of it and bufferBytes keeps the
    // read inside the buffer.
    value = FirstString(buffer, std::min<DWORD>(size, bufferBytes));
    return setup::CR_SUCCESS;
}

std::string NodeService(setup::DEVINST devInst) {
    std::string service;
    // A failed read is ignored: ReadDevNodeText has already cleared service, so the result is
    // empty.
    ReadDevNodeText(devInst, setup::CM_DRP_SERVICE, 256, service);
    return service;
}

bool IsDiskDriveNode(setup::DEVINST devInst) {
    std::string text;
    plat::GUID classGuid;
    return ReadDevNodeText(devInst, setup::CM_DRP_CLASSGUID, 256, text) == setup::CR_SUCCESS &&
           plat::GuidFromString(plat::text::ToUtf16(text), classGuid) &&
           classGuid == plat::guids::GUID_DEVCLASS_DISKDRIVE;
}

bool HasDiskBelow(setup::DEVINST devInst) {
    setup::DEVINST child = 0;
    // A node without children has no disk below it.
    if (setup::CM_Get_Child(child, devInst) != setup::CR_SUCCESS) return false;
    for (;;) {
        // Depth first: a child's whole subtree is searched before its next sibling, and the first
        // disk found ends the walk; the recursion is as deep as the tree.
        if (IsDiskDriveNode(child) || HasDiskBelow(child)) return true;
        setup::DEVINST next = 0;
        if (setup::CM_Get_Sibling(next, child) != setup::CR_SUCCESS) return false;
        child = next;
    }
}
