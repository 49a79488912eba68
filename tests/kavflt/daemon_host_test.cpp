// The driver's host on the workstation model, in process: which volume a control request
// names, what the storage stack would say about it, and who a request comes from.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "kavservicedll/kavfilter/sys/StorageFacts.h"
#include "kavservicedll/kavfilter/sys/daemon/CallerIdentity.h"
#include "kavservicedll/kavfilter/sys/daemon/ModelDriverHost.h"
#include "kavservicedll/kavfilter/sys/daemon/ModelVolumes.h"
#include "kavservicedll/kavfilter/sys/daemon/VolumeMounts.h"
#include "platform/model/devtree_store.h"
#include "platform/model/model.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/sqlite_stmt.h"
#include "platform/text.h"
#include "support/devices.h"
#include "support/fixed_clock.h"
#include "support/temp_machine.h"

namespace kavflt {
namespace {

using plat::text::ToUtf16;
using plat::text::ToUtf8;

class ModelHostTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so machine_ exists before mounts_ and host_, and
    // host_ gets references to mounts_ and callers_, which are already constructed; mounts_ gets
    // its own fresh CallerResolver rather than callers_.
    ModelHostTest() : mounts_(CallerResolver{}), host_(mounts_, callers_) {}

    // The model's row of the volume at `letter`.
    plat::model::VolumeRow RowOf(char letter) {
        std::vector<plat::model::VolumeRow> rows;
        // Reads every volume row of the model; the loop below takes the first row whose letter
        // string equals the single character, so the letter's case must match how the model stores
        // it.
        plat::model::WithDb(false, [&](sqlite3* db) { return plat::model::ReadVolumes(db, rows); });
        for (const plat::model::VolumeRow& row : rows)
            if (row.letter == std::string(1, letter)) return row;
        // ADD_FAILURE does not stop the test: the empty row that comes back makes the caller's
        // later expectations fail instead.
        ADD_FAILURE() << "no volume at " << letter;
        return {};
    }

    // "X:\" of the workstation's drive without a medium (its DVD drive).
    std::u16string EmptyDriveRoot() {
        std::vector<plat::model::VolumeRow> rows;
        plat::model::WithDb(false, [&](sqlite3* db) { return plat::model::ReadVolumes(db, rows); });
        // The first single-letter row with no file system counts as the drive without a medium;
        // rows without a letter are skipped by the size check.
        for (const plat::model::VolumeRow& row : rows)
            if (row.fileSystem.empty() && row.letter.size() == 1)
                return ToUtf16(row.letter + ":\\");
        ADD_FAILURE() << "no drive without a medium";
        // "?" is no drive root, so a caller expecting the empty drive's status fails on it.
        return u"?";
    }

    // Runs one statement against the model with WithDb(true), turning sqlite's result into a
    // platform error code. The ASSERT stops only Execute on failure, not the calling test, and
    // prints the statement.
    static void Execute(const std::string& sql) {
        ASSERT_EQ(plat::model::WithDb(true,
                                      [&](sqlite3* db) {
                                          return sqlite3_exec(db, sql.c_str(), nullptr, nullptr,
                                                              nullptr) == SQLITE_OK
                                                     ? plat::ERROR_SUCCESS
                                                     : plat::ERROR_GEN_FAILURE;
                                      }),
                  plat::ERROR_SUCCESS)
            << sql;
    }

    TempMachine machine_;
    CallerIdentity callers_;
    VolumeMounts mounts_;
    ModelDriverHost host_;
};

TEST_F(ModelHostTest, EveryNameOfAVolumeOpensIt) {
    PlugTemplate("usb-stick");
    const plat::model::VolumeRow row = RowOf('E');
    const std::u16string volumeName = ToUtf16(row.name);
    const std::u16string names[] = {
        u"E:\\",
        u"E:",
        u"e:",
        u"\\\\.\\E:",
        volumeName,
        volumeName.substr(0, volumeName.size() - 1),  // without its backslash
        ToUtf16(row.dosDevice),
    };
    for (const std::u16string& name : names) {
        SCOPED_TRACE(ToUtf8(name));
        VolumeIdentity volume;
        // Every accepted form must give the same volume name and the root "E:\", whatever case or
        // prefix it was written with.
        ASSERT_EQ(host_.OpenVolume(name, volume), STATUS_SUCCESS);
        EXPECT_EQ(volume.volumeName, volumeName);
        EXPECT_EQ(volume.dosName, u"E:\\");
        // rfind with position 0 matches only at the start, so this checks that the storage name
        // begins with the prefix.
        EXPECT_EQ(volume.storageDeviceName.rfind(u"\\Device\\Harddisk", 0), 0u);
    }

    struct Refused {
        std::u16string name;
        NTSTATUS status;
    };
    // Each refused name gets its own status; a path below the root counts as not found, just as an
    // unknown letter does.
    const Refused refused[] = {
        {u"Q:\\", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"E:\\dir", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", STATUS_OBJECT_NAME_NOT_FOUND},
        {EmptyDriveRoot(), STATUS_NO_MEDIA_IN_DEVICE},  // the DVD drive without a disc
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(ToUtf8(c.name));
        VolumeIdentity volume;
        EXPECT_EQ(host_.OpenVolume(c.name, volume), c.status);
    }
}

// What the storage stack tells about each kind of drive decides whether the driver filters it
// without being asked.
TEST_F(ModelHostTest, StorageFactsDecideWhichDrivesAreExternal) {
    PlugTemplate("usb-stick");  // E:
    plat::devices::PlugOptions builtIn;
    // Plugged as a built-in drive at A:, so it is not announced as a removable stick.
    builtIn.builtIn = true;
    builtIn.letter = "A";
    PlugTemplate("floppy-internal", builtIn);
    std::vector<ModelVolume> volumes;
    ASSERT_TRUE(ReadModelVolumes(volumes));
    // Volumes are matched by lower-case letter, which is why the checks below pass 'e', 'c' and
    // 'a'.
    auto facts = [&](char letter) {
        for (const ModelVolume& volume : volumes)
            if (volume.letter == letter) return volume.identity.storage;
        ADD_FAILURE() << "no volume at " << letter;
        return StorageFacts{};
    };

    const StorageFacts stick = facts('e');
    EXPECT_EQ(stick.deviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(stick.busType, BusTypeUsb);
    EXPECT_TRUE(stick.busEnumerated);
    EXPECT_TRUE(stick.removableMedia);
    const StorageFacts system = facts('c');
    EXPECT_TRUE(system.systemPartition);
    EXPECT_FALSE(system.busEnumerated);
    // OR-ing 0x20 lower-cases an ASCII capital, for example 'D' (0x44) becomes 'd' (0x64).
    const char dvdLetter = static_cast<char>(EmptyDriveRoot()[0] | 0x20);
    const StorageFacts dvd = facts(dvdLetter);
    EXPECT_EQ(dvd.deviceType, FILE_DEVICE_CD_ROM);
    EXPECT_TRUE(dvd.removableMediaCharacteristic);
    const StorageFacts floppy = facts('a');
    EXPECT_TRUE(floppy.floppyCharacteristic);
    // The floppy is marked by its characteristic alone, because its property query got no answer.
    EXPECT_FALSE(floppy.propertyQueryAnswered);

    struct Case {
        char letter;
        bool external;
    };
    for (const Case& c : {Case{'e', true}, Case{'c', false}, Case{'d', true} /* SATA */,
                          Case{dvdLetter, true}, Case{'a', true}}) {
        SCOPED_TRACE(std::string(1, c.letter));
        // busType is only an out parameter of the test here; only the verdict is checked.
        std::uint32_t busType = 0;
        EXPECT_EQ(PassesExternalStorageTest(facts(c.letter), busType), c.external);
    }
}

TEST_F(ModelHostTest, UsersOfLogonSessions) {
    char16_t computer[64];
    plat::DWORD capacity = 64;
    ASSERT_EQ(plat::session::GetComputerNameNetBios(computer, capacity), plat::ERROR_SUCCESS);
    // capacity goes in as the buffer's size, and the name is built from the value it holds after
    // the call.
    const std::u16string name(computer, capacity);

    UserInformation user;
    ASSERT_TRUE(host_.LookupUser(kSystemLogonId, user));
    EXPECT_EQ(user.logonDomain, u"NT AUTHORITY");
    EXPECT_EQ(user.logonServer, name);
    EXPECT_EQ(user.userName, u"SYSTEM");
    ASSERT_TRUE(host_.LookupUser(kSessionLogonIdBase + 1, user));  // the console, session 1
    EXPECT_EQ(user.logonDomain, name);
    EXPECT_EQ(user.logonServer, name);
    EXPECT_EQ(user.userName, u"operator");
    for (const std::uint64_t unknown :
         {std::uint64_t{0}, kSessionLogonIdBase, kSessionLogonIdBase + 7, std::uint64_t{0x3E6}}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(host_.LookupUser(unknown, user));
    }
}

TEST_F(ModelHostTest, ServicesActForTheSystemAndOtherProcessesForTheConsoleUser) {
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    // With no service record yet, the test process resolves to the console user's logon.
    EXPECT_EQ(CallerIdentity().Resolve(self, 0).logonId, kSessionLogonIdBase + 1);
    // This process stands for a running service, as the service manager records one: by pid
    // and start time.
    plat::process::Identity identity;
    ASSERT_TRUE(plat::process::IdentityOf(self, identity));
    // The pid and start time recorded here are those of this very process, so the resolver treats
    // it as the running service.
    Execute("INSERT INTO service_status(name_folded, state, pid, pid_start) VALUES('probe', 4, " +
            std::to_string(self) + ", " + std::to_string(identity.startTime) + ")");
    const Caller service = CallerIdentity().Resolve(self, 0);
    EXPECT_EQ(service.logonId, kSystemLogonId);
    EXPECT_EQ(service.processId, self);
    // self + 1 has no record, so it still acts for the console user.
    EXPECT_EQ(CallerIdentity().Resolve(self + 1, 0).logonId, kSessionLogonIdBase + 1);

    // Nobody logged on: everything acts for the system.
    Execute("UPDATE sessions SET user_name='' WHERE win_station='Console'");
    EXPECT_EQ(CallerIdentity().Resolve(self + 1, 0).logonId, kSystemLogonId);
    UserInformation user;
    // Once the console has no user name, its logon id finds no user either.
    EXPECT_FALSE(host_.LookupUser(kSessionLogonIdBase + 1, user));
}

TEST_F(ModelHostTest, RecordTimeIsLocalTimeInFileTimeUnits) {
    const FixedClock clock;  // 2016-06-16 12:34:56.789 UTC
    constexpr std::uint64_t kUtc = 131105540967890000ull;
    // File time counts 100 ns ticks, so an hour is 3600 × 10,000,000 = 36,000,000,000.
    constexpr std::uint64_t kHour = 36000000000ull;
    const std::uint64_t local = host_.LocalFileTime();
    // Whatever the host's zone, it is at most 14 hours away and keeps the milliseconds.
    EXPECT_LE(local, kUtc + 14 * kHour);
    EXPECT_GE(local, kUtc - 14 * kHour);
    // 600,000,000 ticks are one minute, so any whole-minute offset leaves the remainder unchanged.
    EXPECT_EQ(local % 600000000ull, kUtc % 600000000ull);  // zones differ by whole minutes
}

}  // namespace
}  // namespace kavflt
