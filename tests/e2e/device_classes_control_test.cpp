// Devices other than storage under the running product: a WiFi adapter whose right depends on
// the wired connection, a printer allowed by the rows a fresh database starts with, and an
// iPhone whose storage is reached only through the phone, all decided at their nodes.
#include <gmock/gmock.h>

#include <cstdlib>

#include "device_control_fixture.h"
#include "platform/setup.h"

namespace devicecontrol {
namespace {

// The workstation's own WiFi card and wired adapter (connection name).
constexpr char kBuiltInWifi[] = "PCI\\VEN_8086&DEV_2723&SUBSYS_00848086&REV_1A\\4&2F3C5D1&0&00E0";
constexpr char kWiredConnection[] = "Ethernet";
// A tick of the periodic check comes every 60 s; a loaded machine may be late.
constexpr auto kTickBound = 150s;

class DeviceClassesControlTest : public DeviceControlTest {
protected:
    // The device mode (low byte of the action) of the last right the service applied to the
    // node, from its log; -1 before any.
    int LastAppliedMode(unsigned type, const std::string& instanceId) const {
        char number[16];
        std::snprintf(number, sizeof number, "%02u", type);
        const std::string prefix =
            "INFO Device: " + std::string(number) + ", " + instanceId + ", action: x";
        int mode = -1;
        for (const std::string& line : LogLines()) {
            if (line.rfind(prefix, 0) != 0) continue;
            mode = static_cast<int>(
                std::strtoul(line.substr(prefix.size(), 8).c_str(), nullptr, 16) & 0xFF);
        }
        return mode;
    }

    static std::string Plug(const std::string& templateName) {
        const CommandResult plug = Wardline({"machine", "plug", templateName});
        EXPECT_EQ(plug.exitCode, 0) << plug.err;
        return plug.out.substr(0, plug.out.find('\n'));
    }

    static void SetWired(bool up) {
        const CommandResult net =
            Wardline({"machine", "net", up ? "up" : "down", kWiredConnection});
        ASSERT_EQ(net.exitCode, 0) << net.out << net.err;
    }

    // A first start creates the database with its default rows; `sql` is run on it while the
    // product is stopped again.
    void PrepareDatabase(const std::string& sql) {
        StartProduct();
        ASSERT_FALSE(HasFatalFailure());
        StopProduct();
        ASSERT_FALSE(HasFatalFailure());
        if (!sql.empty()) ExecOnDatabase(sql);
    }
};

// Right 500: the WiFi card may be used while no wired connection is up. The cable plugged in
// afterwards is seen by the periodic check, which has the rights found again: the card is
// switched off.
TEST_F(DeviceClassesControlTest, WifiWithRight500IsAllowedUntilTheWiredConnectionComesUp) {
    PrepareDatabase("UPDATE thrusted SET dwRight = 500 WHERE dwDeviceType = 18");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(QueryText(Database(), "SELECT dwRight FROM thrusted WHERE dwDeviceType = 18"), "500");
    SetWired(false);
    ASSERT_FALSE(HasFatalFailure());
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(WaitUntil([&] { return LastAppliedMode(18, kBuiltInWifi) == 1; }, kDecisionBound))
        << ReadLog();
    EXPECT_EQ(NodeState(kBuiltInWifi), "started");

    SetWired(true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(WaitUntil([&] { return NodeState(kBuiltInWifi) == "disabled"; }, kTickBound))
        << NodeState(kBuiltInWifi) << "\n"
        << ReadLog();
    EXPECT_EQ(LastAppliedMode(18, kBuiltInWifi), 0);

    StopProduct();
    EXPECT_EQ(NodeState(kBuiltInWifi), "started") << "the stop gives every device back";
}

// The printer's type has a default row that allows it; a scanner's has none and is denied.
TEST_F(DeviceClassesControlTest, APrinterIsAllowedByTheDefaultRowsAndAScannerIsNot) {
    PrepareDatabase("");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(QueryText(Database(), "SELECT dwRight FROM thrusted WHERE dwDeviceType = 16"), "1");
    ASSERT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM thrusted WHERE dwDeviceType = 2"), "0");
    const std::string printerPort = Plug("printer-usb");
    const std::string scanner = Plug("scanner-usb");
    std::string printer;
    std::vector<plat::model::NodeRow> nodes;
    std::vector<plat::model::VolumeRow> volumes;
    ASSERT_EQ(plat::model::ReadDeviceTree(nodes, volumes), 0u);
    for (const plat::model::NodeRow& node : nodes)
        if (node.className == "Printer" && node.instanceId.rfind("USBPRINT\\BROTHER", 0) == 0)
            printer = node.instanceId;
    ASSERT_FALSE(printer.empty());
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(WaitUntil([&] { return LastAppliedMode(16, printer) == 1; }, kDecisionBound))
        << ReadLog();
    ASSERT_TRUE(WaitUntil([&] { return NodeState(scanner) == "disabled"; }, kDecisionBound))
        << ReadLog();
    EXPECT_EQ(NodeState(printer), "started");
    EXPECT_EQ(NodeState(printerPort), "started");
    EXPECT_EQ(LastAppliedMode(2, scanner), 0);
    // Listed under its port's id, which tells two printers of one model apart.
    EXPECT_EQ(QueryText(Database(),
                        "SELECT m_szService FROM devices WHERE m_dwDeviceType = 16 "
                        "AND m_szDeviceId = '" +
                            printer + "'"),
              printerPort);
}

struct PhoneCase {
    const char* name;
    const char* rows;  // written while the product is stopped, before the phone is plugged
    int mode;
    const char* state;
};

void PrintTo(const PhoneCase& c, std::ostream* out) {
    *out << c.name;
}

class IPhoneRightTest : public DeviceClassesControlTest,
                        public ::testing::WithParamInterface<PhoneCase> {};

// An iPhone under Apple's driver is switched as a whole: its media function, through which its
// photos and files are reached, is no device of its own and has no right of its own, so it is
// usable exactly when the phone's right allows the phone.
TEST_P(IPhoneRightTest, ThePhonesStorageFollowsThePhonesRight) {
    const PhoneCase& c = GetParam();
    PrepareDatabase(c.rows);
    ASSERT_FALSE(HasFatalFailure());
    const std::string phone = Plug("iphone");
    StartProduct();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitUntil([&] { return LastAppliedMode(22, phone) == c.mode; }, kServiceBound))
        << ReadLog();
    EXPECT_TRUE(WaitUntil([&] { return NodeState(phone) == c.state; }, kDecisionBound))
        << NodeState(phone);
    EXPECT_EQ(QueryText(Database(),
                        "SELECT COUNT(*) FROM devices WHERE m_szDeviceId LIKE "
                        "'USB\\VID_05AC&PID_12A8&MI_%'"),
              "0");
    EXPECT_EQ(QueryText(Database(), "SELECT COUNT(*) FROM devices WHERE m_dwDeviceType = 22"), "1");
}

INSTANTIATE_TEST_SUITE_P(
    Rights, IPhoneRightTest,
    ::testing::Values(PhoneCase{"NoRowDenies", "", 0, "disabled"},
                      PhoneCase{"ARowAllows",
                                "INSERT OR REPLACE INTO thrusted (dwDeviceType, dwVid, dwPid, "
                                "szSerialNo, dwRight, use_whitelist, file_types, ft_rule) VALUES "
                                "(22, 0, 0, '', 1, 0, '', 1)",
                                1, "started"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace devicecontrol
