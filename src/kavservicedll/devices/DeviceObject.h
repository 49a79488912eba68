// One recognised device: what Setup reports about it, what the service derived from it and
// what the service decided about it. Concrete device classes derive from it, recognise their
// devices and decide how a right is enforced; the device list owns the objects and keeps them
// in the `devices` table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavservicedll/devices/ControlMode.h"
#include "kavservicedll/devices/DeviceTypes.h"
#include "kavservicedll/devices/RightWord.h"
#include "platform/guid.h"
#include "platform/setup.h"
#include "platform/time.h"

struct DeviceRow;
struct DevicesLogRow;

// How the device is attached, as the diagnostic text shows it.
enum class ConnectionMode : std::uint32_t {
    Default = 0,
    Internal = 1,      // ports, internal card readers, SCSI adapters, optical, floppy ...
    BehindUsbdwa = 2,  // USB storage whose parent runs the service "WQ_USBDWA"
};

class DeviceObject {
public:
    virtual ~DeviceObject();
    DeviceObject(const DeviceObject&) = delete;
    DeviceObject& operator=(const DeviceObject&) = delete;

    // The standard parse: properties and instance id of the element, then vendor id, product
    // id and serial number from the instance id, and vendor and product names from a storage
    // child, the name database or the location. False when the element is not a device of
    // this class or yields neither a vendor id nor a serial number.
    virtual bool ParseDeviceInfo(const plat::setup::DeviceInfoSet& set,
                                 const plat::setup::DeviceInfoData& element);
    virtual DeviceType GetDeviceType() const = 0;
    virtual ControlMode GetControlMode() const = 0;
    // Applies `right`; whether the request was accepted.
    virtual bool ChangeDeviceStatus(RightWord right) = 0;
    // Allows the device whatever a class's own rules would hold back: control is being given
    // up, and a device left blocked now would stay blocked without the service.
    virtual bool GiveBack();
    // Takes over the run-time data of a freshly parsed twin: its device instance handle,
    // connection mode and instance id, and the connect time becomes now. Refused (false,
    // logged) when the twin reports another device type.
    virtual bool RefreshNonPersistentData(const DeviceObject& other);
    virtual bool SupportsTrustLevel() const;
    virtual std::uint32_t GetTrustLevel() const;
    virtual void SetTrustLevel(std::uint32_t level);
    // Whether the properties already read belong to this class.
    virtual bool IsDeviceOfClass() const = 0;
    // The diagnostic text of the device, at most 2047 characters.
    virtual std::string Describe() const;

    // The enumerator of the parent node of `devInst` ("USB", "IUSB3", "PCI"); false, logged,
    // when there is none.
    static bool DetermineParentBus(plat::setup::DEVINST devInst, std::string& parentBus);
    // Whether `parentBus`, or without one the parent bus of this device's node, is USB.
    bool IsOnUsbBus(std::optional<std::string_view> parentBus = std::nullopt) const;

    // Stores the mode and flags and hands the resulting right word to ChangeDeviceStatus
    // whether or not it changed; true when the mode or a flag changed.
    bool SetRight(DeviceMode mode, bool flagB, bool flagA);
    RightWord CurrentRightWord() const;

    // Takes the serial number of a composite parent (usbccgp, dg_ssudbus) when that one has a
    // real serial of its own.
    void FindCompositeParentSerial();

    // Copies the device's part of a devices_log record and clears the parts that are not the
    // device's (machine, user, file name and type).
    void FillLogRecord(DevicesLogRow& record) const;

    // The device's row of the `devices` table, and the object filled back from one. A loaded
    // object keeps device instance handle 0 until the device is met again.
    DeviceRow ToRow() const;
    void LoadFromRow(const DeviceRow& row);

    // Same device: product and vendor ids, serial number, class and service (the texts without
    // regard to case) and class GUID.
    bool IsSameDevice(const DeviceObject& other) const;

    bool statusEventRaised() const { return m_statusEventRaised; }
    void SetStatusEventRaised(bool raised) { m_statusEventRaised = raised; }

    const std::string& GetClass() const { return m_szClass; }
    const std::string& GetEnumerator() const { return m_szEnumerator; }
    const std::string& GetService() const { return m_szService; }
    const plat::GUID& GetClassGuid() const { return m_Guid; }
    const std::string& GetHardwareId() const { return m_szHardwareID; }
    const std::string& GetDescription() const { return m_szDescription; }
    const std::string& GetFriendlyName() const { return m_szFriendlyName; }
    std::uint32_t GetPid() const { return m_dwPid; }
    std::uint32_t GetVid() const { return m_dwVid; }
    const std::string& GetSerialNo() const { return m_szSerialNo; }
    const std::string& GetVendorName() const { return m_szVendorName; }
    const std::string& GetProductName() const { return m_szProductName; }
    const std::string& GetDeviceId() const { return m_szDeviceId; }
    const std::string& GetParentBus() const { return m_parentBus; }
    bool IsTrusted() const { return m_trusted; }
    const DeviceLastRight& GetLastRight() const { return m_lastRight; }
    DeviceMode GetMode() const { return m_mode; }
    bool GetFlagA() const { return m_flagA; }
    bool GetFlagB() const { return m_flagB; }
    bool IsConnected() const { return m_Connected; }
    const std::string& GetUserDescription() const { return m_szUserDescription; }
    plat::setup::DEVINST GetDevInst() const { return m_dwDevInst; }
    std::uint64_t GetCapacity() const { return m_deviceCapacity; }
    const std::vector<std::u16string>& GetVolumePaths() const { return m_volumePaths; }
    ConnectionMode GetConnectionMode() const { return m_connectionMode; }
    const std::u16string& GetTrustedAppPath() const { return m_trustedAppPath; }
    const plat::time::SYSTEMTIME& GetConnectTime() const { return m_connectTime; }
    const plat::time::SYSTEMTIME& GetFirstConnectTime() const { return m_firstConnect; }

    void SetClass(std::string_view value) { m_szClass = value; }
    void SetEnumerator(std::string_view value) { m_szEnumerator = value; }
    void SetService(std::string_view value) { m_szService = value; }
    void SetHardwareId(std::string_view value) { m_szHardwareID = value; }
    void SetDescription(std::string_view value) { m_szDescription = value; }
    void SetFriendlyName(std::string_view value) { m_szFriendlyName = value; }
    void SetSerialNo(std::string_view value) { m_szSerialNo = value; }
    void SetVendorName(std::string_view value) { m_szVendorName = value; }
    void SetProductName(std::string_view value) { m_szProductName = value; }
    void SetDeviceId(std::string_view value) { m_szDeviceId = value; }
    void SetParentBus(std::string_view value) { m_parentBus = value; }
    void SetUserDescription(std::string_view value) { m_szUserDescription = value; }
    void SetTrustedAppPath(std::u16string_view value) { m_trustedAppPath = value; }
    void SetVid(std::uint32_t vid) { m_dwVid = vid; }
    void SetPid(std::uint32_t pid) { m_dwPid = pid; }
    void SetTrusted(bool trusted) { m_trusted = trusted; }
    void SetLastRight(const DeviceLastRight& right) { m_lastRight = right; }
    void SetConnected(bool connected) { m_Connected = connected; }
    void SetDevInst(plat::setup::DEVINST devInst) { m_dwDevInst = devInst; }
    void SetCapacity(std::uint64_t capacity) { m_deviceCapacity = capacity; }
    void SetVolumePaths(std::vector<std::u16string> paths) { m_volumePaths = std::move(paths); }
    void SetConnectionMode(ConnectionMode mode) { m_connectionMode = mode; }
    // Now, in UTC.
    void SetConnectTimeToNow();

    // The time texts of the connect time and the first connect time; a text that does not
    // read leaves the fields read before the fault and returns false.
    std::string ConnectTimeText() const;
    std::string FirstConnectTimeText() const;
    bool SetConnectTimeText(std::string_view text);
    bool SetFirstConnectTimeText(std::string_view text);

protected:
    // The node's handle, Setup properties and instance id, as every class reads them first.
    void ReadSetupProperties(const plat::setup::DeviceInfoSet& set,
                             const plat::setup::DeviceInfoData& element);

    // Names as most classes give them: the name database's by vendor and product id, then
    // the friendly name as product name when there is one; an empty vendor name is read from
    // the manufacturer, an empty product name becomes the description, and then the location.
    void StandardNames(const plat::setup::DeviceInfoSet& set,
                       const plat::setup::DeviceInfoData& element);
    // The name database's names; an empty product name becomes the description and, with
    // `vendorFromManufacturer`, an empty vendor name is read from the manufacturer.
    void NamesFromDatabase(const plat::setup::DeviceInfoSet& set,
                           const plat::setup::DeviceInfoData& element, bool vendorFromManufacturer);
    // The names Setup gives: the manufacturer as vendor name and the friendly name as product
    // name, or, with `orDescription`, the description when there is no friendly name.
    void NamesFromSetup(const plat::setup::DeviceInfoSet& set,
                        const plat::setup::DeviceInfoData& element, bool orDescription);

    // Takes `serial` as the serial number; one with '&' in it is cut to the text after its last
    // '&', and when that is a port-made number of at most 4 characters, the composite parent's
    // serial number stands in (none without such a parent).
    void TakeSerialOrCompositeParent(std::string_view serial);

    // A device of the class whose setup-class GUID is `classGuid`, first connected now.
    explicit DeviceObject(const plat::GUID& classGuid = {});

    // The standard application of a right: the filter driver client carries it out on a thread
    // of its own, with the class's control mode, device type and trust level; `childrenOnly`
    // switches the device's direct children instead of its node. Whether the request was
    // accepted.
    bool RequestRights(RightWord right, bool childrenOnly);

    bool m_statusEventRaised = false;
    std::string m_szClass;
    std::string m_szEnumerator;
    std::string m_szService;
    plat::GUID m_Guid;
    std::string m_szHardwareID;
    std::string m_szDescription;
    std::string m_szFriendlyName;
    std::uint32_t m_dwPid = 0;
    std::uint32_t m_dwVid = 0;
    std::string m_szSerialNo;
    std::string m_szVendorName;
    std::string m_szProductName;
    std::string m_szDeviceId;
    std::string m_parentBus;
    bool m_trusted = false;
    DeviceLastRight m_lastRight;
    DeviceMode m_mode = DeviceMode::Blocked;
    bool m_flagA = false;
    bool m_flagB = true;
    bool m_Connected = false;
    std::string m_szUserDescription;
    plat::setup::DEVINST m_dwDevInst = 0;
    std::uint64_t m_deviceCapacity = 0;
    std::vector<std::u16string> m_volumePaths;
    ConnectionMode m_connectionMode = ConnectionMode::Default;
    std::u16string m_trustedAppPath;
    plat::time::SYSTEMTIME m_connectTime;
    plat::time::SYSTEMTIME m_firstConnect;
};
