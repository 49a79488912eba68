// The workstation's letter sync as the filter driver relies on it: while a driver holds its
// lock, the letter of a volume that has no link of its own yet waits at the volume's attach
// point, where nothing can be opened, until the driver decides; without a driver it leads to
// the volume's folder.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/model/drive_links.h"
#include "platform/model/model.h"
#include "platform/text.h"
#include "platform/volume.h"
#include "support/devices.h"
#include "support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

// The volume name of the volume mounted at `root` ("E:\").
std::string VolumeAt(const char16_t* root) {
    char16_t name[64] = {};
    EXPECT_EQ(plat::volume::GetVolumeNameForVolumeMountPoint(root, name, 64), plat::ERROR_SUCCESS);
    return plat::text::ToUtf8(name);
}

class LetterSyncTest : public ::testing::Test {
protected:
    TempMachine machine_;
};

TEST_F(LetterSyncTest, NewVolumesWaitAtTheirAttachPointsWhileTheDriverRuns) {
    PlugTemplate("usb-stick");  // at E:, linked to its folder: no driver runs yet
    const fs::path link = machine_.root() / "dosdevices" / "e:";
    const fs::path folder = fs::read_symlink(link);
    ASSERT_TRUE(folder.string().starts_with("../media/")) << folder;
    const std::string volume = VolumeAt(u"E:\\");
    const std::string guid = volume.substr(volume.find('{') + 1, 36);
    const fs::path ownMount = fs::path("../kavflt/volumes") / guid;
    const fs::path attachPoint = fs::path("../kavflt/attaching") / guid;
    EXPECT_EQ(plat::model::FilterAttachPoint(volume),
              machine_.root() / "kavflt" / "attaching" / guid);

    struct Case {
        const char* what;
        bool driverRuns;
        fs::path before;  // empty: no link
        fs::path after;
    };
    const Case cases[] = {
        {"a new letter, no driver", false, {}, folder},
        {"a letter left waiting by a driver that is gone", false, attachPoint, folder},
        {"a new letter while the driver runs", true, {}, attachPoint},
        {"a reused letter at another volume's mount", true,
         "../kavflt/volumes/00000000-1111-2222-3333-444444444444", attachPoint},
        {"a letter the driver led to the folder (it does not filter the volume)", true, folder,
         folder},
        {"a letter at the volume's mount", true, ownMount, ownMount},
        {"a letter waiting for the driver", true, attachPoint, attachPoint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(link);
        if (!c.before.empty()) fs::create_directory_symlink(c.before, link);
        const int lock = c.driverRuns ? plat::model::LockFilterDriver() : -1;
        if (c.driverRuns) {
            ASSERT_GE(lock, 0) << std::strerror(errno);
        }
        bool running = !c.driverRuns;
        EXPECT_EQ(plat::model::FilterDriverRunning(running), plat::ERROR_SUCCESS);
        EXPECT_EQ(running, c.driverRuns);
        EXPECT_EQ(plat::model::SyncDriveLinks(), plat::ERROR_SUCCESS);
        if (lock >= 0) ::close(lock);
        EXPECT_EQ(fs::read_symlink(link), c.after);
    }

    // A drive without a medium has nothing to wait for: its letter leads nowhere as ever.
    const fs::path emptyDrive = machine_.root() / "dosdevices" / "x:";
    const fs::path noMedium = fs::read_symlink(emptyDrive);
    fs::remove(emptyDrive);
    const int lock = plat::model::LockFilterDriver();
    ASSERT_GE(lock, 0) << std::strerror(errno);
    EXPECT_EQ(plat::model::SyncDriveLinks(), plat::ERROR_SUCCESS);
    ::close(lock);
    EXPECT_EQ(fs::read_symlink(emptyDrive), noMedium);
    EXPECT_EQ(noMedium, "../media/.no-medium");
}

// One driver per workstation; the lock goes with the descriptor that holds it.
TEST_F(LetterSyncTest, OneDriverHoldsTheLockAtATime) {
    const int first = plat::model::LockFilterDriver();
    ASSERT_GE(first, 0) << std::strerror(errno);
    EXPECT_EQ(plat::model::LockFilterDriver(), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(first);
    const int next = plat::model::LockFilterDriver();
    EXPECT_GE(next, 0) << std::strerror(errno);
    ::close(next);
    bool running = true;
    EXPECT_EQ(plat::model::FilterDriverRunning(running), plat::ERROR_SUCCESS);
    EXPECT_FALSE(running);
}

}  // namespace
