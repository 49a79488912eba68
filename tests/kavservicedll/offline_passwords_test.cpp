// Offline unlock codes in the rights list: which codes are accepted and kept, which device a
// code opens and for how long, and what happens without the certificate they are bound to.
#include <cstring>
#include <fstream>
#include <functional>

#include "kavservicedll/events/OtpUsedPayload.h"
#include "kavservicedll/policy/OfflineTempPassword.h"
#include "platform/time.h"
#include "qor/otp/DeviceKey.h"
#include "qor/otp/OfflineCode.h"
#include "rights_list_test_support.h"
#include "support/certificates.h"

namespace rightstest {
namespace {

namespace oc = offline_code;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kCommonName[] = "Wardline Admin";
constexpr char16_t kCertificate[] = u"C:\\ProgramData\\Kestrova\\admin.pem";
constexpr RightResult kUnlocked{right_code::kAllow, false, true};

std::string KeyOf(const DeviceObject& device) {
    return OfflineDeviceKey(device.GetDeviceType(), device.GetVid(), device.GetPid(),
                            device.GetSerialNo());
}

std::int64_t Today() {
    return plat::time::UnixNow() / oc::kSecondsPerDay;
}

// A code as the administrator's generator makes it and the user types it.
std::string Typed(const std::string& hex) {
    return oc::ToTypedForm(hex).value();
}
std::string DeviceCode(const DeviceObject& device, int duration = 6, std::int64_t day = Today(),
                       const std::string& name = kCommonName) {
    return Typed(oc::MakeHexCode(oc::Binding(KeyOf(device), name), duration, day, false));
}
std::string GlobalCode(int duration = 6, std::int64_t day = Today()) {
    return Typed(oc::MakeHexCode(oc::Binding("", kCommonName), duration, day, true));
}

class OfflinePasswordsTest : public RightsListTest {
protected:
    void SetUp() override {
        RightsListTest::SetUp();
        ASSERT_TRUE(MakeCertificate(dbtest::Host(kCertificate), "/O=Kestrova/CN=Wardline Admin"));
        ASSERT_TRUE(settings->PutString(setting::kCertificatePath, kCertificate));
    }

    // The list as the next start of the service finds it: on the same database and settings,
    // with `whileStopped` done between (a stopping list saves its codes over the table).
    void Restart(const std::function<void()>& whileStopped = [] {}) {
        events.reset();
        list.reset();
        whileStopped();
        events = std::make_unique<CEvtMan>(*database, *logger);
        list = std::make_unique<CRightsList>(*events, *database, *settings, *filter, *logger);
        for (const int kind : {event::kRightsListChanged, event::kUserLogoff})
            events->Subscribe(kind, &Recorder::Handle, &recorder);
    }

    dbtest::Rows StoredCodes() {
        return dbtest::Query(*database,
                             "SELECT password, device_info, is_global FROM offline_passwords");
    }

    TestDevice stick{device_type::kUsbStorage, 0x0951, 0x1666, "ABC123"};
    TestDevice otherStick{device_type::kUsbStorage, 0x0951, 0x1666, "XYZ789"};
};

TEST_F(OfflinePasswordsTest, ACodeOpensItsDeviceAtOnceAndOnlyThatDevice) {
    ASSERT_EQ(list->FindRight(stick).code, right_code::kDeny);
    // Panic mode does not hold against a code: the administrator gave it for this device.
    ASSERT_TRUE(settings->PutDword(setting::kModeSpecial, 2));
    const std::string code = DeviceCode(stick);
    const size_t announced = recorder.OfKind(event::kRightsListChanged).size();

    EXPECT_TRUE(list->AddOfflinePassword(code, KeyOf(stick)));
    EXPECT_EQ(list->FindRight(stick), kUnlocked);
    EXPECT_EQ(list->FindRight(otherStick).code, right_code::kDeny);
    EXPECT_TRUE(recorder.WaitFor(event::kRightsListChanged, announced + 1));
    EXPECT_EQ(StoredCodes(), (dbtest::Rows{{*oc::ToHexForm(code), "", "0"}}));
    EXPECT_THAT(Messages("INFO"),
                Contains("Device:  was matched with password: " + *oc::ToHexForm(code)));

    // The same code again is not stored twice, and says nothing.
    const size_t warnings = Messages("WARN").size();
    EXPECT_FALSE(list->AddOfflinePassword(code, KeyOf(stick)));
    EXPECT_EQ(Messages("WARN").size(), warnings);
    EXPECT_EQ(StoredCodes().size(), 1u);
}

TEST_F(OfflinePasswordsTest, WrongCodesAreRefusedWithTheirCause) {
    const std::string good =
        oc::MakeHexCode(oc::Binding(KeyOf(stick), kCommonName), 6, Today(), false);
    std::string wrongCheck = good;
    wrongCheck.back() = wrongCheck.back() == '1' ? '2' : '1';
    struct Case {
        const char* what;
        std::string typed;
        std::string key;
        std::string logged;
    };
    const Case cases[] = {
        {"too short", "1Z2Y3X", KeyOf(stick), "is invalid"},
        {"not base 36", "1Z2Y-3X4W", KeyOf(stick), "is invalid (not a base-36 code)"},
        {"wrong check digit", Typed(wrongCheck), KeyOf(stick), "is invalid"},
        {"for another device", DeviceCode(otherStick), KeyOf(stick), "is invalid"},
        {"under another certificate", DeviceCode(stick, 6, Today(), "Someone Else"), KeyOf(stick),
         "is invalid"},
        {"its days are over", DeviceCode(stick, 6, Today() - 3), KeyOf(stick), "has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(list->AddOfflinePassword(c.typed, c.key));
        ASSERT_FALSE(Messages("WARN").empty());
        EXPECT_THAT(Messages("WARN").back(), HasSubstr(c.logged));
        EXPECT_EQ(list->FindRight(stick).code, right_code::kDeny);
    }
    EXPECT_THAT(StoredCodes(), IsEmpty());
}

// Without the certificate no binding can be shown: no code is accepted, and codes accepted
// before are no exception to the policy until the certificate is back.
TEST_F(OfflinePasswordsTest, WithoutTheCertificateNoCodeOpensAnything) {
    const std::string code = DeviceCode(stick);
    ASSERT_TRUE(list->AddOfflinePassword(code, KeyOf(stick)));
    const std::filesystem::path folder = dbtest::Host(kCertificate).parent_path();
    std::ofstream(folder / "notes.txt") << "not a certificate\n";
    ASSERT_TRUE(MakeCertificate(folder / "nameless.pem", "/O=Kestrova/OU=Devices"));
    struct Case {
        const char* what;
        std::u16string path;  // empty: the setting is removed
        std::string logged;
    };
    const Case cases[] = {
        {"no setting", u"", "the setting ws_certpath names no certificate"},
        {"missing file", u"C:\\ProgramData\\Kestrova\\gone.pem", "gone.pem cannot be opened"},
        {"not a certificate", u"C:\\ProgramData\\Kestrova\\notes.txt", "holds no PEM certificate"},
        {"no common name", u"C:\\ProgramData\\Kestrova\\nameless.pem", "has no common name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.path.empty())
            settings->Remove(setting::kCertificatePath);
        else
            settings->PutString(setting::kCertificatePath, c.path);
        Restart();  // the name is kept once read: a new start reads it again
        EXPECT_EQ(list->FindRight(stick).code, right_code::kDeny);
        EXPECT_FALSE(list->AddOfflinePassword(DeviceCode(otherStick), KeyOf(otherStick)));
        ASSERT_FALSE(Messages("ERROR").empty());
        EXPECT_THAT(Messages("ERROR").back(),
                    HasSubstr("Offline unlock codes cannot be checked: "));
        EXPECT_THAT(Messages("ERROR").back(), HasSubstr(c.logged));
    }
    settings->PutString(setting::kCertificatePath, kCertificate);
    Restart();
    EXPECT_EQ(list->FindRight(stick), kUnlocked);
}

TEST_F(OfflinePasswordsTest, AcceptedCodesOutlastARestartForTheirDurationFromAcceptance) {
    ASSERT_TRUE(list->AddOfflinePassword(DeviceCode(stick, 2), KeyOf(stick)));
    Restart();
    EXPECT_EQ(list->FindRight(stick), kUnlocked);

    // A code accepted an hour and a minute ago for an hour: its time is over, though its day
    // is not.
    const std::string spent = *oc::ToHexForm(DeviceCode(otherStick, 2));
    const std::int64_t now = plat::time::UnixNow();
    Restart([&] {
        ASSERT_TRUE(database->ExecQuery("INSERT INTO offline_passwords VALUES ('" + spent + "', " +
                                        std::to_string(now - 3660) + ", '', 0)"));
    });
    ASSERT_EQ(StoredCodes().size(), 2u);
    EXPECT_EQ(list->FindRight(otherStick).code, right_code::kDeny);
    EXPECT_EQ(list->FindRight(stick), kUnlocked);
}

TEST_F(OfflinePasswordsTest, LoadingDropsBrokenAndOutdatedCodesAndRewritesTheTable) {
    const std::string outdated = *oc::ToHexForm(DeviceCode(stick, 6, Today() - 5));
    const std::string kept = *oc::ToHexForm(DeviceCode(stick));
    Restart([&] {
        for (const std::string& code : {std::string("12345678"), outdated, kept})
            ASSERT_TRUE(database->ExecQuery("INSERT INTO offline_passwords VALUES ('" + code +
                                            "', " + std::to_string(plat::time::UnixNow()) +
                                            ", '', 0)"));
    });
    EXPECT_THAT(Messages("ERROR"), Contains("Invalid password: 12345678"));
    EXPECT_THAT(Messages("INFO"), Contains("Removing expired password: " + outdated));
    EXPECT_EQ(StoredCodes(), (dbtest::Rows{{kept, "", "0"}}));
    EXPECT_EQ(list->FindRight(stick), kUnlocked);
}

// The periodic check closes a device when its code runs out, without waiting for anything
// else to look at the device again.
TEST_F(OfflinePasswordsTest, ACodeThatRunsOutHasTheRightsFoundAgain) {
    std::int64_t now = (Today() * oc::kSecondsPerDay + 3600) * 1000000;
    plat::time::SetClockForTesting([&] { return now; });
    // The process's clock comes back however the test ends.
    const std::unique_ptr<void, void (*)(void*)> restoreClock(
        &now, [](void*) { plat::time::SetClockForTesting(nullptr); });
    ASSERT_TRUE(list->AddOfflinePassword(DeviceCode(stick, 1), KeyOf(stick)));  // 30 minutes
    const auto announcements = [&] { return recorder.OfKind(event::kRightsListChanged).size(); };
    ASSERT_TRUE(recorder.WaitFor(event::kRightsListChanged, 1));
    list->CheckOfflinePasswords();
    now += 1800LL * 1000000;
    list->CheckOfflinePasswords();
    EXPECT_EQ(list->FindRight(stick), kUnlocked);

    now += 1000000;
    EXPECT_EQ(list->FindRight(stick).code, right_code::kDeny);
    const size_t before = announcements();
    list->CheckOfflinePasswords();
    EXPECT_TRUE(recorder.WaitFor(event::kRightsListChanged, before + 1));
    list->CheckOfflinePasswords();  // once only
    events->SendMessageW(event::kUserLogoff, "", 1);
    ASSERT_TRUE(recorder.WaitFor(event::kUserLogoff, 1));
    EXPECT_EQ(announcements(), before + 1);
}

TEST_F(OfflinePasswordsTest, GlobalCodesOpenEveryDeviceButComputerAccessCodes) {
    TestDevice webcam(device_type::kWebcam, 0x046D, 0x0825, "");
    // A computer access code: a decimal digit at position 2, and the check made again.
    std::string body = oc::MakeHexCode(oc::Binding("", kCommonName), 6, Today(), true);
    body.resize(body.size() - 2);
    body[2] = '5';
    std::string withCheck;
    for (int c = 0; c < 256 && withCheck.empty(); ++c) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", c);
        if (oc::PassesCheck(body + digits)) withCheck = body + digits;
    }
    ASSERT_FALSE(withCheck.empty());

    EXPECT_TRUE(list->AddOfflinePassword(Typed(withCheck), ""));
    EXPECT_THAT(Messages("DEBUG"), Contains("Password for CAP added to the database"));
    EXPECT_EQ(list->FindRight(stick).code, right_code::kDeny);

    EXPECT_TRUE(list->AddOfflinePassword(GlobalCode(), ""));
    EXPECT_EQ(list->FindRight(stick), kUnlocked);
    EXPECT_EQ(list->FindRight(webcam), kUnlocked);
}

// The console's offline-password command announces an accepted code with 703; the rights list
// stores a code it does not hold yet, bound to the device the event names.
TEST_F(OfflinePasswordsTest, OtpUsedStoresTheCodeForTheDeviceItNames) {
    const auto post = [&](const std::string& code, const DeviceObject& device) {
        OtpUsedPayload payload;
        std::memset(&payload, 0, sizeof payload);
        std::strncpy(payload.password, code.c_str(), sizeof payload.password - 1);
        payload.deviceType = device.GetDeviceType();
        payload.vendorId = device.GetVid();
        payload.productId = device.GetPid();
        std::strncpy(payload.serialNumber, device.GetSerialNo().c_str(),
                     sizeof payload.serialNumber - 1);
        PostAndSettle(event::kOtpUsed, &payload, sizeof payload);
    };
    post(DeviceCode(stick), otherStick);  // named for another device: refused
    EXPECT_THAT(StoredCodes(), IsEmpty());
    EXPECT_EQ(list->FindRight(stick).code, right_code::kDeny);

    post(DeviceCode(stick), stick);
    post(DeviceCode(stick), stick);
    EXPECT_EQ(StoredCodes().size(), 1u);
    EXPECT_EQ(list->FindRight(stick), kUnlocked);
}

// The administrator's generator and the service agree: a code printed by `wardline otp make`
// for the plugged stick opens that stick, and one for every device opens any.
TEST_F(OfflinePasswordsTest, CodesFromTheGeneratorAreAcceptedForWhatTheyWereMadeFor) {
    const CommandResult plugged = Wardline({"machine", "plug", "usb-stick"});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    const std::string id = "USB\\VID_0781&PID_5567\\4C530001230423116293";
    TestDevice plugStick(device_type::kUsbStorage, 0x0781, 0x5567, "4C530001230423116293");
    const auto make = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"otp", "make"});
        const CommandResult made = Wardline(args);
        EXPECT_EQ(made.exitCode, 0) << made.err;
        std::string out = made.out;
        out.pop_back();
        return out.substr(out.rfind('\n') + 1);
    };

    const std::string forStick = make({"--device", id, "--hours", "24"});
    EXPECT_TRUE(list->AddOfflinePassword(forStick, KeyOf(plugStick)));
    EXPECT_EQ(list->FindRight(plugStick), kUnlocked);
    EXPECT_EQ(list->FindRight(stick).code, right_code::kDeny);

    const std::string dated = make({"--device", id, "--hours", "2", "--start", "2020-01-01"});
    EXPECT_FALSE(list->AddOfflinePassword(dated, KeyOf(plugStick)));
    EXPECT_THAT(Messages("WARN").back(), HasSubstr("has expired"));

    EXPECT_TRUE(list->AddOfflinePassword(make({"--all", "--hours", "1"}), ""));
    EXPECT_EQ(list->FindRight(stick), kUnlocked);
}

}  // namespace
}  // namespace rightstest
