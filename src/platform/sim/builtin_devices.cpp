/*
 * Plugs a fixed set of devices into the simulated machine, each described by a JSON template in
 * the same form as the template files. AddBuiltInDevices parses each string with ParseTemplate and
 * passes the result to Plug marked as built-in. The first template is a bus tree from a PCI root
 * complex down to a SATA controller with a disk and an optical drive, a wired and a wireless
 * network adapter, and a USB host controller with its root hub, plus the volumes on the two
 * drives. The other two templates add a PS/2 keyboard and a USB printer with a print-queue child.
 */
#include "platform/sim/builtin_devices.h"

#include "platform/sim/device_sim.h"
#include "platform/sim/device_template.h"

namespace plat::devices {

namespace {

// The same form as the templates under data/devices. The adapters' instance ids are those of
// the model's network adapters (their PnpInstanceID values).
constexpr const char* kBuiltIn[] = {
    R"J({
  "name": "pci-root", "type": 25,
  "device": {
    "instanceId": "ACPI\\PNP0A08\\0", "class": "System",
    "classGuid": "{4D36E97D-E325-11CE-BFC1-08002BE10318}", "service": "pci",
    "hardwareIds": ["ACPI\\VEN_PNP&DEV_0A08", "ACPI\\PNP0A08", "*PNP0A08"],
    "compatibleIds": ["ACPI\\PNP0A03", "*PNP0A03"],
    "description": "PCI Express Root Complex", "manufacturer": "(Standard system devices)",
    "children": [
      {
        "instanceId": "PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10\\3&11583659&0&B8",
        "class": "hdc", "classGuid": "{4D36E96A-E325-11CE-BFC1-08002BE10318}",
        "service": "storahci",
        "hardwareIds": ["PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10",
                        "PCI\\VEN_8086&DEV_A352&SUBSYS_86941043",
                        "PCI\\VEN_8086&DEV_A352&CC_010601", "PCI\\VEN_8086&DEV_A352&CC_0106"],
        "compatibleIds": ["PCI\\VEN_8086&DEV_A352&REV_10", "PCI\\VEN_8086&DEV_A352",
                          "PCI\\VEN_8086&CC_010601", "PCI\\VEN_8086&CC_0106", "PCI\\VEN_8086",
                          "PCI\\CC_010601", "PCI\\CC_0106"],
        "description": "Standard SATA AHCI Controller",
        "manufacturer": "Standard SATA AHCI Controller",
        "location": "PCI bus 0, device 23, function 0",
        "children": [
          {
            "key": "system-disk",
            "instanceId": "SCSI\\DISK&VEN_SAMSUNG&PROD_SSD_860_EVO_500G\\4&2BD7F811&0&000000",
            "class": "DiskDrive", "classGuid": "{4D36E967-E325-11CE-BFC1-08002BE10318}",
            "service": "disk",
            "hardwareIds": ["SCSI\\DiskSamsung_SSD_860_EVO_500GRVT0",
                            "SCSI\\DiskSamsung_SSD_860_EVO_500G", "SCSI\\DiskSamsung_",
                            "SCSI\\Samsung_SSD_860_EVO_500GR", "Samsung_SSD_860_EVO_500GR",
                            "GenDisk"],
            "compatibleIds": ["SCSI\\Disk", "SCSI\\RAW"],
            "description": "Disk drive", "friendlyName": "Samsung SSD 860 EVO 500GB",
            "manufacturer": "(Standard disk drives)", "location": "Bus Number 0, Target Id 0, LUN 0",
            "upperFilters": ["partmgr"],
            "storage": {"kind": "disk", "product": "Samsung SSD 860 EVO 500GB",
                        "revision": "RVT04B6Q", "serial": "S3Z1NB0K123456A", "busType": 11},
            "interfaces": ["{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"]
          },
          {
            "key": "dvd",
            "instanceId": "SCSI\\CDROM&VEN_HL-DT-ST&PROD_DVD+-RW_GU90N\\4&2BD7F811&0&010000",
            "class": "CDROM", "classGuid": "{4D36E965-E325-11CE-BFC1-08002BE10318}",
            "service": "cdrom",
            "hardwareIds": ["SCSI\\CdRomHL-DT-STDVD+-RW_GU90N__A1C2", "SCSI\\CdRomHL-DT-STDVD+-RW_GU90N__",
                            "SCSI\\CdRomHL-DT-ST", "SCSI\\HL-DT-STDVD+-RW_GU90N__A",
                            "HL-DT-STDVD+-RW_GU90N__A", "GenCdRom"],
            "compatibleIds": ["SCSI\\CdRom", "SCSI\\RAW"],
            "description": "CD-ROM Drive", "friendlyName": "HL-DT-ST DVD+-RW GU90N",
            "manufacturer": "(Standard CD-ROM drives)", "location": "Bus Number 0, Target Id 1, LUN 0",
            "storage": {"kind": "cdrom", "vendor": "HL-DT-ST", "product": "DVD+-RW GU90N",
                        "revision": "A1C2", "serial": "KZ9H6AB1234", "busType": 11,
                        "removable": true},
            "interfaces": ["{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}",
                           "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}"]
          }
        ]
      },
      {
        "instanceId": "PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043&REV_00\\3&11583659&0&FE",
        "class": "Net", "classGuid": "{4D36E972-E325-11CE-BFC1-08002BE10318}",
        "service": "e1dexpress",
        "hardwareIds": ["PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043&REV_00",
                        "PCI\\VEN_8086&DEV_15B8&SUBSYS_86721043",
                        "PCI\\VEN_8086&DEV_15B8&CC_020000", "PCI\\VEN_8086&DEV_15B8&CC_0200"],
        "compatibleIds": ["PCI\\VEN_8086&DEV_15B8&REV_00", "PCI\\VEN_8086&DEV_15B8",
                          "PCI\\VEN_8086&CC_020000", "PCI\\VEN_8086&CC_0200", "PCI\\VEN_8086",
                          "PCI\\CC_020000", "PCI\\CC_0200"],
        "description": "Intel(R) Ethernet Connection (2) I219-V", "manufacturer": "Intel",
        "location": "PCI bus 0, device 31, function 6",
        "interfaces": ["{CAC88484-7515-4C03-82E6-71A87ABAC361}"]
      },
      {
        "instanceId": "PCI\\VEN_8086&DEV_A33C&SUBSYS_86941043&REV_F0\\3&11583659&0&E0",
        "class": "System", "classGuid": "{4D36E97D-E325-11CE-BFC1-08002BE10318}",
        "service": "pci",
        "hardwareIds": ["PCI\\VEN_8086&DEV_A33C&SUBSYS_86941043&REV_F0",
                        "PCI\\VEN_8086&DEV_A33C&SUBSYS_86941043"],
        "compatibleIds": ["PCI\\VEN_8086&DEV_A33C&REV_F0", "PCI\\VEN_8086&DEV_A33C",
                          "PCI\\CC_060400", "PCI\\CC_0604"],
        "description": "PCI Express Root Port", "manufacturer": "(Standard system devices)",
        "location": "PCI bus 0, device 28, function 0",
        "children": [
          {
            "instanceId": "PCI\\VEN_8086&DEV_2723&SUBSYS_00848086&REV_1A\\4&2F3C5D1&0&00E0",
            "class": "Net", "classGuid": "{4D36E972-E325-11CE-BFC1-08002BE10318}",
            "service": "Netwtw10",
            "hardwareIds": ["PCI\\VEN_8086&DEV_2723&SUBSYS_00848086&REV_1A",
                            "PCI\\VEN_8086&DEV_2723&SUBSYS_00848086",
                            "PCI\\VEN_8086&DEV_2723&CC_028000", "PCI\\VEN_8086&DEV_2723&CC_0280"],
            "compatibleIds": ["PCI\\VEN_8086&DEV_2723&REV_1A", "PCI\\VEN_8086&DEV_2723",
                              "PCI\\VEN_8086&CC_028000", "PCI\\VEN_8086&CC_0280", "PCI\\VEN_8086",
                              "PCI\\CC_028000", "PCI\\CC_0280"],
            "description": "Intel(R) Wi-Fi 6 AX200 160MHz", "manufacturer": "Intel Corporation",
            "location": "PCI bus 2, device 0, function 0",
            "interfaces": ["{CAC88484-7515-4C03-82E6-71A87ABAC361}"]
          }
        ]
      },
      {
        "instanceId": "PCI\\VEN_8086&DEV_A36D&SUBSYS_86941043&REV_10\\3&11583659&0&A0",
        "class": "USB", "classGuid": "{36FC9E60-C465-11CF-8056-444553540000}",
        "service": "USBXHCI",
        "hardwareIds": ["PCI\\VEN_8086&DEV_A36D&SUBSYS_86941043&REV_10",
                        "PCI\\VEN_8086&DEV_A36D&SUBSYS_86941043",
                        "PCI\\VEN_8086&DEV_A36D&CC_0C0330", "PCI\\VEN_8086&DEV_A36D&CC_0C03"],
        "compatibleIds": ["PCI\\VEN_8086&DEV_A36D&REV_10", "PCI\\VEN_8086&DEV_A36D",
                          "PCI\\VEN_8086&CC_0C0330", "PCI\\VEN_8086&CC_0C03", "PCI\\VEN_8086",
                          "PCI\\CC_0C0330", "PCI\\CC_0C03"],
        "description": "USB xHCI Compliant Host Controller",
        "manufacturer": "Generic USB xHCI Host Controller",
        "location": "PCI bus 0, device 20, function 0",
        "interfaces": ["{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}"],
        "children": [
          {
            "instanceId": "USB\\ROOT_HUB30\\4&2DA3F3B&0&0",
            "class": "USB", "classGuid": "{36FC9E60-C465-11CF-8056-444553540000}",
            "service": "USBHUB3",
            "hardwareIds": ["USB\\ROOT_HUB30&VID8086&PIDA36D&REV0010", "USB\\ROOT_HUB30&VID8086&PIDA36D",
                            "USB\\ROOT_HUB30"],
            "description": "USB Root Hub (USB 3.0)", "manufacturer": "(Standard USB HUBs)",
            "interfaces": ["{F18A0E88-C30C-11D0-8815-00A0C906BED8}"]
          }
        ]
      }
    ]
  },
  "volumes": [
    {
      "storage": "system-disk", "partition": 3, "offset": 122683392, "size": 268435456000,
      "driveType": 3, "fileSystem": "NTFS", "label": "Windows", "letter": "C",
      "backing": "drive_c", "guid": "{5C4E1A2B-7D3F-4E9A-8B6C-1D2E3F4A5B6C}", "system": true,
      "node": {
        "instanceId": "STORAGE\\Volume\\{9A3B5C7D-1E2F-4A6B-8C9D-0E1F2A3B4C5D}#0000000007500000",
        "class": "Volume", "classGuid": "{71A27CDD-812A-11D0-BEC7-08002BE2092F}",
        "service": "volume", "hardwareIds": ["STORAGE\\Volume"],
        "compatibleIds": ["STORAGE\\Volume"], "description": "Generic volume",
        "manufacturer": "Microsoft", "upperFilters": ["volsnap"],
        "interfaces": ["{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}"]
      }
    },
    {
      "storage": "system-disk", "partition": 4, "offset": 268558139392, "size": 230995001344,
      "driveType": 3, "fileSystem": "NTFS", "label": "Data", "letter": "D",
      "backing": "drive_d", "guid": "{7D8E9FA0-B1C2-4D3E-8F4A-5B6C7D8E9FA1}",
      "node": {
        "instanceId": "STORAGE\\Volume\\{9A3B5C7D-1E2F-4A6B-8C9D-0E1F2A3B4C5D}#0000003E87500000",
        "class": "Volume", "classGuid": "{71A27CDD-812A-11D0-BEC7-08002BE2092F}",
        "service": "volume", "hardwareIds": ["STORAGE\\Volume"],
        "compatibleIds": ["STORAGE\\Volume"], "description": "Generic volume",
        "manufacturer": "Microsoft", "upperFilters": ["volsnap"],
        "interfaces": ["{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}"]
      }
    },
    {
      "storage": "dvd", "partition": 0, "size": 0, "driveType": 5, "letter": "X",
      "guid": "{E2F4A6B8-3C5D-4E7F-9A1B-2C3D4E5F6A7B}"
    }
  ]
})J",
    R"J({
  "name": "keyboard", "type": 33,
  "device": {
    "instanceId": "ACPI\\PNP0303\\4&1BD7F811&0", "class": "Keyboard",
    "classGuid": "{4D36E96B-E325-11CE-BFC1-08002BE10318}", "service": "i8042prt",
    "hardwareIds": ["ACPI\\VEN_PNP&DEV_0303", "ACPI\\PNP0303", "*PNP0303"],
    "description": "Standard PS/2 Keyboard", "manufacturer": "(Standard keyboards)",
    "upperFilters": ["kbdclass"],
    "interfaces": ["{884B96C3-56EF-11D1-BC8C-00A0C91405DD}"]
  }
})J",
    R"J({
  "name": "printer", "type": 16, "attach": "usb",
  "device": {
    "instanceId": "USB\\VID_03F0&PID_C42A\\PHBLM12345", "class": "USB",
    "classGuid": "{36FC9E60-C465-11CF-8056-444553540000}", "service": "usbprint",
    "hardwareIds": ["USB\\VID_03F0&PID_C42A&REV_0100", "USB\\VID_03F0&PID_C42A"],
    "compatibleIds": ["USB\\Class_07&SubClass_01&Prot_02", "USB\\Class_07&SubClass_01",
                      "USB\\Class_07"],
    "description": "USB Printing Support", "manufacturer": "Microsoft",
    "location": "Port_#0004.Hub_#0001",
    "interfaces": ["{A5DCBF10-6530-11D2-901F-00C04FB951ED}"],
    "children": [
      {
        "instanceId": "USBPRINT\\HPLaserJet_Pro_M404-M405\\7&2C2A5B4D&0&USB001",
        "class": "Printer", "classGuid": "{4D36E979-E325-11CE-BFC1-08002BE10318}",
        "hardwareIds": ["USBPRINT\\HPLaserJet_Pro_M404-M405", "HPLaserJet_Pro_M404-M405"],
        "compatibleIds": ["USBPRINT\\HPLaserJet_Pro_M404-M405"],
        "description": "HP LaserJet Pro M404-M405", "manufacturer": "HP",
        "friendlyName": "HP LaserJet Pro M404-M405",
        "interfaces": ["{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}"]
      }
    ]
  }
})J",
};

}  // namespace

// Plugs the templates in array order, so the root-complex tree, which holds the USB host
// controller, goes in before the printer, whose template alone sets "attach": "usb". The function
// returns at the first failure without undoing earlier plugs: ERROR_INVALID_DATA when a template
// does not parse, otherwise Plug's own error, with `message` filled by ParseTemplate or Plug. It
// returns ERROR_SUCCESS only when all three have been plugged.
WinError AddBuiltInDevices(std::string& message) {
    // Rules the data keeps: a volume names its drive through "storage", which must equal a
    // device's "key" ("system-disk" or "dvd"). Each volume node's instance id ends in its offset
    // in hexadecimal, e.g. 0x7500000 = 122683392 for C:. D: starts at 122683392 + 268435456000 =
    // 268558139392, the byte right after C: ends. The optical drive's volume has only a drive
    // type, letter and GUID, with partition and size 0 and no backing. Hardware ids run from most
    // to least specific, and compatible ids continue down to the bare class code.
    for (const char* json : kBuiltIn) {
        // A fresh template on each pass, so no field parsed for one entry carries into the next.
        DeviceTemplate device;
        if (!ParseTemplate(json, "built-in device", device, message)) return ERROR_INVALID_DATA;
        PlugOptions options;
        options.builtIn = true;
        // Plug fills in `change`, which is discarded here. A new one is made on each pass.
        Change change;
        // Any non-zero WinError counts as failure, since ERROR_SUCCESS is zero.
        if (const WinError e = Plug(device, options, change, message)) return e;
    }
    return ERROR_SUCCESS;
}

}  // namespace plat::devices
