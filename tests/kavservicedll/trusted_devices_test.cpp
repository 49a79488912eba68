// Trusted devices on a real database, event manager and volume map: the level a connected
// stick gets from its model or from a signed companion application on its volume, and the
// faults of that application's file and signature that leave the stick untrusted.
#include "kavservicedll/TrustedDevices/TrustedDevicesManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "kavservicedll/TrustedDevices/TrustedDeviceChecker.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/DeviceEventPayloads.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/kavfilter/user/KavFilter.h"
#include "kavservicedll/storage/SQLManager.h"
#include "kavservicedll/storage/Tables.h"
#include "platform/signing/trusted_roots.h"
#include "platform/text.h"
#include "support/command.h"
#include "support/devices.h"
#include "support/signed_images.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// A USB stick as the device list holds it. A stick of a class without a trust level is the
// same device that cannot carry one: of a trusted model all the same, it must not be given one.
class Stick final : public DeviceObject {
public:
    Stick(const std::string& instanceId, std::uint32_t vid, std::uint32_t pid,
          const std::string& serial, bool trustable = true)
        : trustable_(trustable) {
        SetDeviceId(instanceId);
        SetVid(vid);
        SetPid(pid);
        SetSerialNo(serial);
    }
    DeviceType GetDeviceType() const override { return device_type::kUsbStorage; }
    ControlMode GetControlMode() const override { return ControlMode::VolumeFilter; }
    bool ChangeDeviceStatus(RightWord) override { return true; }
    bool IsDeviceOfClass() const override { return true; }
    bool SupportsTrustLevel() const override { return trustable_; }
    std::uint32_t GetTrustLevel() const override { return level_; }
    void SetTrustLevel(std::uint32_t level) override { level_ = level; }

private:
    bool trustable_;
    std::uint32_t level_ = 0;
};

struct Pki {
    TestCertificate root{{.commonName = "Wardline Test Root", .authority = true}, nullptr};
    TestCertificate kestrova{{.commonName = "Kestrova SRL"}, &root};
    TestCertificate other{{.commonName = "Someone Else"}, &root};
    TestCertificate expired{
        {.commonName = "Kestrova SRL", .validFromSeconds = -20 * 86400, .validToSeconds = -86400},
        &root};
};

class TrustedDevicesTest : public dbtest::DatabaseTest {
public:
    // The tiny image signed by `signer`.
    Bytes SignedBy(const TestCertificate& signer) {
        // Each call writes the same two paths under the machine root, so every image is built and
        // signed afresh and the previous one is overwritten.
        const fs::path in = machine.root() / "in.exe", out = machine.root() / "out.exe";
        WriteBytes(in, BuildTinyPe("Vaultane"));
        SignImage(in, out, signer, {}, machine.root() / "pki");
        return ReadBytes(out);
    }

protected:
    // The certificates are made once for the whole suite and shared by every test;
    // TearDownTestSuite frees them and clears the pointer.
    static void SetUpTestSuite() { pki_ = new Pki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // The tables exist before the event manager and the trusted devices manager are built on the
    // database. The subscription and the trusted root are in place before Start, so no
    // announcement or signature check comes before them.
    TrustedDevicesTest() {
        database = std::make_unique<CSQLManager>(*logger);
        database->CreateOrUpgradeTable(CTdAppsTable());
        database->CreateOrUpgradeTable(CTdDevsTable());
        database->CreateOrUpgradeTable(CEventSequenceTable());
        events = std::make_unique<CEvtMan>(*database, *logger);
        filter = std::make_unique<KavFilter>(*logger);
        manager = std::make_unique<TrustedDevicesManager>(*events, *database, *filter, *logger);
        events->Subscribe(event::kTrustedDevice, &Announced, this);
        std::string thumbprint;
        // Trusting the test root lets chains issued by it verify. Only the expired certificate is
        // then refused for its chain.
        EXPECT_EQ(plat::signing::AddTrustedRoot(pki_->root.Der(), thumbprint), plat::ERROR_SUCCESS);
        manager->Start();
    }
    // Teardown runs in reverse order of building. The manager holds references to the events,
    // database and filter, so it goes first, and the events go before the database they were built
    // on.
    ~TrustedDevicesTest() override {
        manager.reset();
        events.reset();
        database.reset();
    }

    static void Announced(const EventRecord& record, void* context) {
        auto& self = *static_cast<TrustedDevicesTest*>(context);
        DeviceValuePayload payload;
        // The payload is copied byte for byte out of the record's data rather than read in place.
        std::memcpy(&payload, record.data, sizeof payload);
        std::lock_guard hold(self.seenLock);
        // Copies: the packed record's fields may sit where no reference to them may bind.
        self.announced.emplace_back(static_cast<DeviceObject*>(payload.device),
                                    static_cast<int>(payload.value));
    }

    // Plugs a stick holding `files` (name, bytes) at its root and returns its device.
    std::unique_ptr<Stick> PlugStick(const std::string& vid, const std::string& pid,
                                     const std::string& serial,
                                     const std::vector<std::pair<std::string, Bytes>>& files) {
        // Each serial gets its own content directory, so files of one case never show on another
        // case's stick.
        const fs::path content = machine.root() / ("content-" + serial);
        fs::create_directories(content);
        for (const auto& [name, bytes] : files) WriteBytes(content / name, bytes);
        plat::devices::PlugOptions options;
        options.vid = vid;
        options.pid = pid;
        options.serial = serial;
        options.content = content;
        const auto change = PlugTemplate("usb-stick", options);

        // The vid and pid strings are parsed as hex, so "0781" becomes 0x781, matching what the
        // template was plugged with.
        return std::make_unique<Stick>(change.instanceId, std::stoul(vid, nullptr, 16),
                                       std::stoul(pid, nullptr, 16), serial);
    }

    std::vector<std::u16string> VolumesOf(const Stick& stick) {
        // The map is marked stale before the lookup, so the answer covers the stick that was just
        // plugged.
        filter->MarkVolumeMapStale();
        return filter->GetDeviceVolumes(plat::text::ToUtf16(stick.GetDeviceId()));
    }

    void Post(DeviceObject& device, std::int32_t status = device_status::kConnected,
              std::uint8_t reapply = 0) {
        // The payload carries the status, the device's address and the reapply flag. Announced
        // later matches levels to devices by that address.
        const DeviceStatusPayload payload{status, &device, reapply};
        events->SendMessageW(event::kDeviceStatusChanged, &payload, sizeof payload);
    }

    // The levels announced for `device` so far.
    std::vector<int> LevelsOf(const DeviceObject& device) {
        std::lock_guard hold(seenLock);
        std::vector<int> levels;
        for (const auto& [announcedDevice, value] : announced)
            if (announcedDevice == &device) levels.push_back(value);
        return levels;
    }

    // Posts the device's connection and waits for its announcement; its level, -1 when none.
    // Devices of earlier cases stay alive, so no two share an address.
    int Connect(DeviceObject& device) {
        Post(device);
        // WaitUntil's result is not checked; when nothing is announced in time, the empty list
        // yields -1 below.
        WaitUntil([&] { return !LevelsOf(device).empty(); }, 30s);
        const std::vector<int> levels = LevelsOf(device);
        return levels.empty() ? -1 : levels.back();
    }

    static Pki* pki_;
    std::unique_ptr<CSQLManager> database;
    std::unique_ptr<CEvtMan> events;
    std::unique_ptr<KavFilter> filter;
    std::unique_ptr<TrustedDevicesManager> manager;
    // Owns every stick a test plugs, for the fixture's lifetime.
    std::vector<std::unique_ptr<Stick>> kept;
    std::mutex seenLock;
    // Pairs of device address and announced level, appended by Announced and read by LevelsOf,
    // both under seenLock.
    std::vector<std::pair<DeviceObject*, int>> announced;
};

// Stays null outside a running suite.
Pki* TrustedDevicesTest::pki_ = nullptr;

TEST_F(TrustedDevicesTest, AStickIsTrustedByItsSignedCompanionOnlyWhenItsSignatureHolds) {
    struct Case {
        const char* what;
        std::function<Bytes(TrustedDevicesTest&, const Pki&)> exe;
        int level;
        // For "E:\Vaultane.exe" the first three characters are replaced by the stick's real volume
        // path before comparing.
        const char* appPath;  // "E:" stands for the stick's drive
        const char* logged;   // a line of the log, or empty
    };
    const auto kestrova = [](TrustedDevicesTest& t, const Pki& p) {
        return t.SignedBy(p.kestrova);
    };
    const Case cases[] = {
        // The first default row (Kestrova Ltd.) finds the file too, so the path is marked.
        {"signed by Kestrova SRL", kestrova, 1, "E:\\Vaultane.exe\tno_temp_run",
         "Executable: E:\\Vaultane.exe matches signer: Kestrova SRL"},
        {"re-signed by another name",
         [](TrustedDevicesTest& t, const Pki& p) { return t.SignedBy(p.other); }, 0, "",
         "Signature verification failed!"},
        {"changed by one byte after signing",
         [&](TrustedDevicesTest& t, const Pki& p) {
             Bytes image = kestrova(t, p);
             // Flips the lowest bit of a single byte of the signed image, leaving its size and
             // signature block in place.
             image[0x212] ^= 1;
             return image;
         },
         0, "", "(digest mismatch): the image's content differs from what was signed"},
        {"truncated",
         [&](TrustedDevicesTest& t, const Pki& p) {
             Bytes image = kestrova(t, p);
             // Keeps half the signed image plus 300 bytes; the checker reports it as no executable
             // image at all.
             image.resize(image.size() / 2 + 300);
             return image;
         },
         0, "", "(not an executable image)"},
        {"unsigned", [](TrustedDevicesTest&, const Pki&) { return BuildTinyPe("Vaultane"); }, 0, "",
         "(unsigned): the image carries no signature"},
        {"signed with an expired certificate",
         [](TrustedDevicesTest& t, const Pki& p) { return t.SignedBy(p.expired); }, 0, "",
         "(untrusted chain): the signer's chain is not trusted: certificate has expired"},
    };
    // Serials run TD1, TD2 and on, so each case plugs a new device with its own instance id.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stick* stick = kept.emplace_back(PlugStick("0781", "5567", "TD" + std::to_string(++serial),
                                                   {{"Vaultane.exe", c.exe(*this, *pki_)}}))
                           .get();
        EXPECT_EQ(Connect(*stick), c.level);
        const std::vector<std::u16string> volumes = VolumesOf(*stick);
        // Exactly one volume is expected, since the stick template is plugged with one content
        // directory.
        ASSERT_EQ(volumes.size(), 1u);
        std::string expected = c.appPath;
        // Replaces the three characters "E:\" with the volume path, so the expected path names the
        // stick's actual volume.
        if (!expected.empty()) expected.replace(0, 3, plat::text::ToUtf8(volumes.front()));
        EXPECT_EQ(plat::text::ToUtf8(stick->GetTrustedAppPath()), expected);
        EXPECT_THAT(Log(),
                    Contains(::testing::Field(&dbtest::LogEntry::message, HasSubstr(c.logged))));
    }
}

TEST_F(TrustedDevicesTest, ModelsAndApplicationRowsDecideAsTheTablesSay) {
    struct Case {
        const char* what;
        const char* sql;  // run before the stick connects
        const char* vid;
        const char* pid;
        bool withApp;
        int level;
        const char* appPath;
    };
    // Table rows persist from case to case unless a case deletes them. The vid and pid columns
    // hold the decimal values of the hex ids: 4660 is 0x1234, and 22136 is 0x5678. The serial row
    // 'td3' matches the third case's stick "TD3", so serials compare without regard to letter
    // case.
    const Case cases[] = {
        {"a trusted model, any serial", "", "08EC", "0506", false, 3, ""},
        {"a model row of level 1 grants nothing and skips the search",
         "INSERT INTO tddevs VALUES (1, 2385, 5734, '', 1)", "0951", "1666", true, 0, ""},
        {"a model row for one serial, written in another case",
         "INSERT INTO tddevs VALUES (1, 4660, 22136, 'td3', 4)", "1234", "5678", false, 4, ""},
        {"a model row for another serial", "INSERT INTO tddevs VALUES (1, 4661, 22136, 'XX', 4)",
         "1235", "5678", false, 0, ""},
        {"a signer differing only in case",
         "DELETE FROM tdapps; INSERT INTO tdapps VALUES ('[LETTER]:\\Vaultane.exe', "
         "'Vaultane.exe', 'kestrova srl', '-td', 1, 234, 100)",
         "0781", "5567", true, 0, ""},
        {"a pattern not starting with [LETTER]:\\ loses its first 10 characters all the same",
         "DELETE FROM tdapps; INSERT INTO tdapps VALUES ('0123456789Vaultane.exe', "
         "'Vaultane.exe', 'Kestrova SRL', '-td', 1, 234, 100)",
         "0781", "5567", true, 1, "E:\\Vaultane.exe"},
        {"a row that does not hand its path on",
         "DELETE FROM tdapps; INSERT INTO tdapps VALUES ('[LETTER]:\\Vaultane.exe', "
         "'Vaultane.exe', 'Kestrova SRL', '-td', 0, 234, 100)",
         "0781", "5567", true, 1, ""},
        {"a missing tdapps table", "DROP TABLE tdapps", "0781", "5567", true, 0, ""},
    };
    // Signed once and placed on every stick that has an application.
    const Bytes signedExe = SignedBy(pki_->kestrova);
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty statement runs nothing, so the first case uses the tables as created.
        if (*c.sql) {
            ASSERT_TRUE(database->ExecQuery(c.sql));
        }
        std::vector<std::pair<std::string, Bytes>> files;
        if (c.withApp) files.emplace_back("Vaultane.exe", signedExe);
        Stick* stick =
            kept.emplace_back(PlugStick(c.vid, c.pid, "TD" + std::to_string(++serial), files))
                .get();
        EXPECT_EQ(Connect(*stick), c.level);
        std::string expected = c.appPath;
        if (!expected.empty()) {
            const auto volumes = VolumesOf(*stick);
            ASSERT_EQ(volumes.size(), 1u);
            expected.replace(0, 3, plat::text::ToUtf8(volumes.front()));
        }
        EXPECT_EQ(plat::text::ToUtf8(stick->GetTrustedAppPath()), expected);
    }
    // Checked after the loop, because only the last case drops the table.
    EXPECT_THAT(Messages("ERROR"),
                Contains("The table tdapps cannot be read; no application is accepted"));
}

TEST_F(TrustedDevicesTest, OnlyAFirstConnectionOfADeviceThatCanBeTrustedIsExamined) {
    auto stick = PlugStick("08EC", "0506", "TD1", {});
    // Same instance id, vid, pid and serial as the stick, but it reports no trust level support,
    // so it must get no announcement.
    Stick untrustable(stick->GetDeviceId(), 0x08EC, 0x0506, "TD1", /*trustable=*/false);
    Post(*stick, device_status::kDisconnected);
    Post(*stick, device_status::kConnected, 1);
    Post(untrustable);
    // The worker takes devices in order: once the stick's first connection is announced, the
    // posts before it were passed over.
    EXPECT_EQ(Connect(*stick), 3);
    // A single level: neither the disconnection nor the reapplied connection produced one of their
    // own.
    EXPECT_EQ(LevelsOf(*stick), std::vector<int>{3});
    EXPECT_TRUE(LevelsOf(untrustable).empty());
    EXPECT_THAT(Messages("INFO"),
                Contains("Device " + stick->GetDeviceId() + " is trusted. Level: 3"));
}

TEST_F(TrustedDevicesTest, ADeviceWithoutVolumesIsLookedForFiveTimesThenNotTrusted) {
    std::vector<plat::DWORD> sleeps;
    // The injected sleep records each pause. Returning true lets the search go on looking for
    // volumes.
    CTrustedDeviceChecker checker(*database, *filter, *logger, [&](plat::DWORD milliseconds) {
        sleeps.push_back(milliseconds);
        return true;
    });
    // Starts non-empty to show a failed check clears the path.
    std::u16string appPath = u"left over";
    EXPECT_FALSE(checker.IsTrusted("USB\\VID_0781&PID_5567\\NOTPLUGGED", appPath));
    // Four pauses of 2000 ms separate five looks for volumes; none is made after the last look.
    EXPECT_EQ(sleeps, (std::vector<plat::DWORD>{2000, 2000, 2000, 2000}));
    EXPECT_TRUE(appPath.empty());
    EXPECT_THAT(Messages("DEBUG"),
                Contains("Device USB\\VID_0781&PID_5567\\NOTPLUGGED has no volume to look for a "
                         "trusted application on"));

    // A stop cuts the search short.
    sleeps.clear();
    CTrustedDeviceChecker stopped(*database, *filter, *logger, [&](plat::DWORD milliseconds) {
        sleeps.push_back(milliseconds);
        // Returning false ends the search at the first pause.
        return false;
    });
    EXPECT_FALSE(stopped.IsTrusted("USB\\VID_0781&PID_5567\\NOTPLUGGED", appPath));
    // A single pause recorded means the stop was honored at once.
    EXPECT_EQ(sleeps.size(), 1u);
}

}  // namespace
