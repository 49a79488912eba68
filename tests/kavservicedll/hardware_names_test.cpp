// Vendor and product names: the generator over ids files shaped like Debian's, and the lookups
// over what it writes, a missing database and the database the build installs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kavservicedll/devices/HardwareNames.h"
#include "support/command.h"
#include "support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

// A usb.ids in small: comments, interface lines, names with tabs and trailing blanks, a CRLF
// line, and the sections that follow the vendor list, whose lines look like products.
constexpr char kUsbIds[] =
    "#\n"
    "# List of USB ID's\n"
    "# Syntax:\n"
    "# vendor  vendor_name\n"
    "#\tdevice  device_name\t\t\t\t<-- single tab\n"
    "\n"
    "0781  SanDisk Corp.\n"
    "\t5567  Cruzer Blade\n"
    "\t5581  Ultra\t \n"
    "\t\t00  Mass storage interface\n"
    "# a comment between products\n"
    "\t5583  Ultra Fit\r\n"
    "8086  Intel Corp.\n"
    "\t0001  AnyPoint (TM) Home Network 1.6 Mbps Wireless Adapter\n"
    "ffee  FNK Tech\n"
    "\n"
    "# List of known device classes, subclasses and protocols\n"
    "C 00  (Defined at Interface level)\n"
    "C 08  Mass Storage\n"
    "\t06  SCSI\n"
    "\t\t50  Bulk-Only\n"
    "AT 0001  Audio Terminal\n"
    "HID 00  None\n"
    "L 0409  English (US)\n"
    "\t01  United States\n"
    "VT 0000  Undefined\n"
    "1234  Not a vendor after the sections\n";

// A pci.ids in small: a vendor both lists know, subsystem lines, and the class section.
constexpr char kPciIds[] =
    "# pci.ids\n"
    "8086  Intel Corporation\n"
    "\t1c3a  6 Series/C200 Series Chipset Family MEI Controller #1\n"
    "\t\t1028 04aa  XPS 8300\n"
    "\t0001  PCI name of a USB product id\n"
    "10de  NVIDIA Corporation\n"
    "\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
    "C 01  Mass storage controller\n"
    "\t06  SATA controller\n";

class HardwareNamesTest : public testing::Test {
protected:
    HardwareNamesTest() : folder_(machine_.root() / "hwnames") {
        fs::create_directories(folder_);
        std::ofstream(folder_ / "usb.ids", std::ios::binary) << kUsbIds;
        std::ofstream(folder_ / "pci.ids", std::ios::binary) << kPciIds;
    }

    // Runs the generator; the database path.
    fs::path Generate(const std::vector<std::string>& inputs) {
        const fs::path output = folder_ / "hwnames.s3db";
        std::vector<std::string> args = {output.string()};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const CommandResult result = RunCommand((BinDir() / "hwnames_gen").string(), args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return output;
    }

    std::string Ids(const char* name) const { return (folder_ / name).string(); }

    TempMachine machine_;
    fs::path folder_;
};

struct Lookup {
    std::uint32_t vid;
    std::uint32_t pid;
    const char* vendor;
    const char* product;
};

void ExpectNames(HardwareNames& names, const Lookup& lookup) {
    std::string vendor = "stale";
    std::string product = "stale";
    names.LookupNames(lookup.vid, lookup.pid, vendor, product);
    EXPECT_EQ(vendor, lookup.vendor) << std::hex << lookup.vid << ":" << lookup.pid;
    EXPECT_EQ(product, lookup.product) << std::hex << lookup.vid << ":" << lookup.pid;
}

TEST_F(HardwareNamesTest, GeneratedNamesOfBothListsAreFoundByIds) {
    HardwareNames names(Generate({Ids("usb.ids"), Ids("pci.ids")}));
    ASSERT_TRUE(names.isOpen());
    const Lookup cases[] = {
        {0x0781, 0x5567, "SanDisk Corp.", "Cruzer Blade"},
        {0x0781, 0x5581, "SanDisk Corp.", "Ultra"},
        {0x0781, 0x5583, "SanDisk Corp.", "Ultra Fit"},
        {0x0781, 0x9999, "SanDisk Corp.", ""},
        // Ids are taken as 16 bits.
        {0x10781, 0x15567, "SanDisk Corp.", "Cruzer Blade"},
        // Where both lists know an id, the USB name is kept; the rest of PCI's is added.
        {0x8086, 0x0001, "Intel Corp.", "AnyPoint (TM) Home Network 1.6 Mbps Wireless Adapter"},
        {0x8086, 0x1C3A, "Intel Corp.", "6 Series/C200 Series Chipset Family MEI Controller #1"},
        {0x10DE, 0x1C82, "NVIDIA Corporation", "GP107 [GeForce GTX 1050 Ti]"},
        // Interface and subsystem lines are no products.
        {0x0781, 0x0000, "SanDisk Corp.", ""},
        {0x8086, 0x1028, "Intel Corp.", ""},
        // The class and language sections end the vendor list: their lines are not products
        // of the last vendor, and nothing after them is a vendor.
        {0xFFEE, 0x0006, "FNK Tech", ""},
        {0xFFEE, 0x0001, "FNK Tech", ""},
        {0x1234, 0x0000, "", ""},
        {0x0000, 0x0000, "", ""},
    };
    for (const Lookup& lookup : cases) ExpectNames(names, lookup);
}

TEST_F(HardwareNamesTest, WithoutIdsFilesTheDatabaseHasItsTablesAndNoNames) {
    HardwareNames names(Generate({}));
    ASSERT_TRUE(names.isOpen());
    ExpectNames(names, {0x0781, 0x5567, "", ""});
}

TEST_F(HardwareNamesTest, AMissingDatabaseNamesNothingAndIsNotCreated) {
    const fs::path missing = folder_ / "absent.s3db";
    HardwareNames names(missing);
    EXPECT_FALSE(names.isOpen());
    ExpectNames(names, {0x0781, 0x5567, "", ""});
    EXPECT_FALSE(fs::exists(missing));
}

TEST(InstalledHardwareNamesTest, TheBuiltDatabaseBesideTheExecutableNamesARealStick) {
    if (!fs::exists("/usr/share/misc/usb.ids")) {
        GTEST_SKIP() << "the usb.ids package is not installed, so the build made an empty list";
    }
    // The tests run from the build's bin folder, where the build puts hwnames.s3db.
    HardwareNames& names = HardwareNames::Instance();
    ASSERT_TRUE(names.isOpen());
    ExpectNames(names, {0x0781, 0x5567, "SanDisk Corp.", "Cruzer Blade"});
    ExpectNames(names, {0x0781, 0xFFFF, "SanDisk Corp.", ""});
}

}  // namespace
