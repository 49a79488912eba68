// The control device's requests: their validation (a malformed request fails and changes
// nothing), their effects, and the open and close of the device.
#include <openssl/evp.h>

#include <functional>

#include <gtest/gtest.h>

#include "core_test_host.h"
#include "kavservicedll/kavfilter/sys/VolumeSettings.h"
#include "platform/text.h"

namespace kavflt::testing {
namespace {

// Hashes `text` with OpenSSL's MD5 through EVP_Digest and returns the 16-byte digest, which is the
// hash form the white-list entries carry; the written length is not checked.
std::array<std::uint8_t, 16> Md5Of(std::string_view text) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

// Writes `value` little-endian over two existing bytes: 0x0102 puts 0x02 at `at` and 0x01 at `at +
// 1`. The caller must keep `at + 1` inside the vector, since operator[] does not check.
void PutU16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// What a control request can change, observed through the driver's own paths.
struct Observed {
    // Action of the fixture's own filter.
    KavAction action = 0;
    std::optional<std::u16string> deviceId;
    std::u16string dosName;
    // The action a freshly mounted probe volume receives, which shows the current default action.
    KavAction newVolumeAction = 0;
    // Whether a trusted caller may open on the deny volume, so a changed process list shows here.
    bool trusted = false;
    // Status of a write to an unlisted file on the white-list volume, so a cleared or replaced
    // list shows here.
    NTSTATUS unlistedWrite = 0;
    // The defaulted comparison checks every field, so one EXPECT_EQ catches a change to any of
    // them.
    bool operator==(const Observed&) const = default;
};

// Adds two more filtered volumes beside the inherited one: F: denies everything and W: enforces
// the white list. Each gets a non-default state that a stray request would visibly change.
class ControlRequests : public ConnectedVolume {
protected:
    void SetUp() override {
        ConnectedVolume::SetUp();
        SetAction(kAccessAllow | kActionTrace);
        host.volumes[u"F:\\"] = UsbVolume(u"f", u"F:");
        host.volumes[u"W:\\"] = UsbVolume(u"w", u"W:");
        // The two filters are kept so Observe can probe them after every request.
        denied = driver.VolumeMounted(host.volumes[u"F:\\"]);
        listed = driver.VolumeMounted(host.volumes[u"W:\\"]);
        denied->SetAction(kAccessDeny);
        listed->SetAction(kActionWhiteList);
        // Default action 3 differs from the 0 a volume gets otherwise, so a request that reset the
        // default would change `newVolumeAction`.
        ASSERT_EQ(SendControl(driver, IOCTL_FILTER_SET_DEFAULT_ACTION, EncodeDefaultAction(3)),
                  STATUS_SUCCESS);
        // A one-entry list makes unlisted writes fail, so clearing or replacing the list is
        // observable.
        ASSERT_EQ(SendControl(driver, IOCTL_FILTER_SET_FILE_WHITE_LIST,
                              EncodeWhiteList({{u"ok.txt", Md5Of("listed")}})),
                  STATUS_SUCCESS);
    }

    // Every probe undoes its own effect: the probe volume is removed and the written file is
    // cleaned up. Calling it twice in a row therefore gives equal results unless a request changed
    // something in between.
    Observed Observe() {
        Observed seen;
        seen.action = filter->Action();
        seen.deviceId = filter->DeviceId();
        seen.dosName = filter->DosName();
        VolumeIdentity probe = UsbVolume(u"probe", u"P:");
        seen.newVolumeAction = driver.VolumeMounted(probe)->Action();
        driver.VolumeRemoved(probe.volumeName);
        CreateRequest open;
        open.name = u"\\x";
        open.caller = TrustedUser();
        seen.trusted = denied->AdmitCreate(open).status == STATUS_SUCCESS;
        // A key of its own, apart from the 0x100 the tests open, so the probe never touches a
        // test's tracked file.
        open.fileKey = 0x9000;
        open.caller = User();
        open.desiredAccess = FILE_WRITE_DATA;
        // Opened is only reported when admission asks to track the file, as the filter expects;
        // the Write below then finds it.
        if (listed->AdmitCreate(open).track) listed->Opened(open);
        const std::uint8_t data[] = "data";
        // Four bytes: the literal's terminating zero is not written.
        seen.unlistedWrite = listed->Write(open.fileKey, User(), data, 4, 0);
        FileBelow file;
        // Closes the probe file so the next Observe starts from the same state.
        listed->Cleanup(open.fileKey, file);
        return seen;
    }

    std::shared_ptr<VolumeFilter> denied;
    std::shared_ptr<VolumeFilter> listed;
};

// `input` builds the request bytes each time the loop calls it, so every case gets a fresh vector.
struct MalformedCase {
    const char* what;
    std::uint32_t code;
    std::function<std::vector<std::uint8_t>()> input;
};

std::vector<std::uint8_t> VolumeAction() {
    return EncodeSetVolumeAction(u"E:\\", kAccessDeny, u"DEV", false);
}
// Offsets in VolumeAction(): texts at 12; "E:\" (4 chars), "" (1), "DEV" (4).
std::vector<std::uint8_t> VolumeActionWith(std::size_t at, std::uint16_t value) {
    // Copies the valid request and overwrites one 16-bit field.
    std::vector<std::uint8_t> bytes = VolumeAction();
    PutU16(bytes, at, value);
    return bytes;
}
// Taken by value so the source stays whole; resize cuts the tail, or pads with zeros if `size` is
// larger.
std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}
// A valid one-entry list to patch, so each white-list case differs from a good request in one
// field.
std::vector<std::uint8_t> WhiteListWith(std::size_t at, std::uint16_t value) {
    std::vector<std::uint8_t> bytes = EncodeWhiteList({{u"other.txt", Md5Of("x")}});
    PutU16(bytes, at, value);
    return bytes;
}

// Text offsets follow the note above: name chars at 12, 14 and 16, so 12 + 2*3 = 18 is the name's
// terminator, 20 = 12 + 2*4 ends the empty text, and "DEV" at 22–26 ends at 12 + 2*8 = 28. Writing
// 'x' there removes a terminator.
const MalformedCase kMalformedCases[] = {
    {"volume action: 13 bytes", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return Truncated(VolumeAction(), 13); }},
    {"volume action: total below texts", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return VolumeActionWith(0, 12 + 2 * 9); }},
    {"volume action: total beyond input", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return VolumeActionWith(0, 14 + 2 * 9 + 2); }},
    {"volume action: no volume name", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return VolumeActionWith(4, 0); }},
    {"volume action: name not terminated", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return VolumeActionWith(12 + 2 * 3, u'x'); }},
    {"volume action: second text not terminated", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return VolumeActionWith(12 + 2 * 4, u'x'); }},
    {"volume action: device id not terminated", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return VolumeActionWith(12 + 2 * 8, u'x'); }},
    {"volume action: force 2", IOCTL_FILTER_SET_VOLUME_ACTION,
     [] { return VolumeActionWith(10, 2); }},
    {"stop tracing: empty", IOCTL_FILTER_STOP_VOLUME_TRACING,
     [] { return std::vector<std::uint8_t>{}; }},
    {"stop tracing: odd length", IOCTL_FILTER_STOP_VOLUME_TRACING,
     [] { return Truncated(EncodeVolumeName(u"E:\\"), 7); }},
    {"stop tracing: not terminated", IOCTL_FILTER_STOP_VOLUME_TRACING,
     [] { return Truncated(EncodeVolumeName(u"E:\\"), 6); }},
    {"process list: 7 bytes", IOCTL_FILTER_PROCESS_LIST,
     [] { return Truncated(EncodeProcessListChange(4200, false), 7); }},
    {"process list: 9 bytes", IOCTL_FILTER_PROCESS_LIST,
     [] { return Truncated(EncodeProcessListChange(4200, false), 9); }},
    {"process list: operation 2", IOCTL_FILTER_PROCESS_LIST,
     [] {
         // Overwrites the field at offset 4 with 2, a value the request must reject.
         std::vector<std::uint8_t> bytes = EncodeProcessListChange(4200, false);
         PutU16(bytes, 4, 2);
         return bytes;
     }},
    {"default action: 7 bytes", IOCTL_FILTER_SET_DEFAULT_ACTION,
     [] { return Truncated(EncodeDefaultAction(0), 7); }},
    {"default action: tag 4", IOCTL_FILTER_SET_DEFAULT_ACTION,
     [] {
         // Puts 4 in the first field, a tag the request must reject.
         std::vector<std::uint8_t> bytes = EncodeDefaultAction(0);
         PutU16(bytes, 0, 4);
         return bytes;
     }},
    {"white list: shorter than its header", IOCTL_FILTER_SET_FILE_WHITE_LIST,
     [] {
         // Three bytes, fewer than the six-byte header before the first entry.
         return std::vector<std::uint8_t>{6, 0, 0};
     }},
    {"white list: first entry not at 6", IOCTL_FILTER_SET_FILE_WHITE_LIST,
     [] { return WhiteListWith(4, 8); }},
    {"white list: total beyond input", IOCTL_FILTER_SET_FILE_WHITE_LIST,
     [] { return WhiteListWith(0, 200); }},
    {"white list: first entry too small", IOCTL_FILTER_SET_FILE_WHITE_LIST,
     [] { return WhiteListWith(6, 18); }},
    {"white list: name not at 20", IOCTL_FILTER_SET_FILE_WHITE_LIST,
     [] { return WhiteListWith(8, 22); }},
    {"unknown code", 0x8401C, [] { return EncodeDefaultAction(0); }},
};

// The asserts first prove each observed value is in a state a wrong request could change. Then
// every malformed case must fail with STATUS_INVALID_PARAMETER and leave Observe equal to that
// baseline.
TEST_F(ControlRequests, MalformedRequestsFailAndChangeNothing) {
    const Observed before = Observe();
    ASSERT_EQ(before.action, kAccessAllow | kActionTrace);
    ASSERT_EQ(before.newVolumeAction, 3);
    ASSERT_TRUE(before.trusted);
    ASSERT_EQ(before.unlistedWrite, STATUS_ACCESS_DENIED);
    for (const MalformedCase& c : kMalformedCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SendControl(driver, c.code, c.input()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Observe(), before);
    }
}

// The list already holds kTrustedProcess, so a second add of it overflows, and ids 1..31 fill it
// to 32. Removing 15 frees exactly one slot, which 99 then takes. Removing a non-member, or
// removing 15 twice, is an invalid parameter.
TEST_F(ControlRequests, ProcessListAddsOnceHoldsThirtyTwoAndRemovesOnlyMembers) {
    auto change = [&](std::uint32_t id, bool add) {
        return SendControl(driver, IOCTL_FILTER_PROCESS_LIST, EncodeProcessListChange(id, add));
    };
    EXPECT_EQ(change(kTrustedProcess, true), STATUS_BUFFER_OVERFLOW);  // already there
    for (std::uint32_t id = 1; id <= 31; ++id) ASSERT_EQ(change(id, true), STATUS_SUCCESS);
    EXPECT_EQ(change(99, true), STATUS_BUFFER_OVERFLOW);  // a 33rd
    EXPECT_EQ(change(99, false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(change(15, false), STATUS_SUCCESS);
    EXPECT_EQ(change(15, false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(change(99, true), STATUS_SUCCESS);
    EXPECT_TRUE(Observe().trusted);
    EXPECT_EQ(change(kTrustedProcess, false), STATUS_SUCCESS);
    EXPECT_FALSE(Observe().trusted);
}

// Only the USB stick takes default action 3. The SATA fixed disk and the CD stay at 0, filters
// that already exist keep their actions, and after CloseControl new volumes get 0 again.
TEST_F(ControlRequests, DefaultActionAppliesToNewFiltersOnExternalBusesOnly) {
    VolumeIdentity stick = UsbVolume(u"s", u"S:");
    VolumeIdentity sata = UsbVolume(u"d", u"D:");
    sata.storage.busType = BusTypeSata;
    sata.storage.removableMedia = false;
    EXPECT_EQ(driver.VolumeMounted(stick)->Action(), 3);
    std::shared_ptr<VolumeFilter> sataFilter = driver.VolumeMounted(sata);
    EXPECT_EQ(sataFilter->Action(), 0);
    EXPECT_EQ(sataFilter->BusType(), BusTypeSata);
    EXPECT_EQ(filter->Action(), kAccessAllow | kActionTrace);  // existing filters keep theirs
    VolumeIdentity disc = UsbVolume(u"c", u"R:");
    disc.storage.deviceType = FILE_DEVICE_CD_ROM;
    disc.storage.removableMediaCharacteristic = true;
    disc.storage.cdromFileSystem = true;
    EXPECT_EQ(driver.VolumeMounted(disc)->Action(), 0);  // discs are left alone unless named

    driver.CloseControl();
    VolumeIdentity later = UsbVolume(u"l", u"L:");
    EXPECT_EQ(driver.VolumeMounted(later)->Action(), 0);  // not connected
}

// The block declares a total of 5, below the six-byte header; it is accepted and empties the list,
// so unlisted writes succeed.
TEST_F(ControlRequests, SmallWhiteListBlockClearsTheList) {
    EXPECT_EQ(Observe().unlistedWrite, STATUS_ACCESS_DENIED);
    std::vector<std::uint8_t> block = {5, 0, 0, 0, 6, 0};
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_FILE_WHITE_LIST, block), STATUS_SUCCESS);
    EXPECT_EQ(Observe().unlistedWrite, STATUS_SUCCESS);

    // Any non-empty list, even one entry with a zero digest, denies unlisted writes again; this
    // status is not checked.
    SendControl(driver, IOCTL_FILTER_SET_FILE_WHITE_LIST, EncodeWhiteList({{u"a", {}}}));
    EXPECT_EQ(Observe().unlistedWrite, STATUS_ACCESS_DENIED);
    // Empty input clears the list as the small block did.
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_FILE_WHITE_LIST, {}), STATUS_SUCCESS);
    EXPECT_EQ(Observe().unlistedWrite, STATUS_SUCCESS);
}

// A two-byte buffer is refused and `returned` is reset from 99 to 0. A four-byte buffer gets the
// version as little-endian 0x00010001.
TEST_F(ControlRequests, VersionNeedsFourBytesOfOutput) {
    std::uint8_t output[4] = {};
    std::size_t returned = 99;
    EXPECT_EQ(driver.Control(IOCTL_FILTER_GET_VERSION, nullptr, 0, output, 2, returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(driver.Control(IOCTL_FILTER_GET_VERSION, nullptr, 0, output, 4, returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(output[0] | output[1] << 8 | output[2] << 16 | output[3] << 24, 0x00010001);
}

// Setting an already filtered volume changes its filter in place: `host.attached` stays empty.
TEST_F(ControlRequests, VolumeActionUpdatesAnExistingFilter) {
    ASSERT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                          EncodeSetVolumeAction(u"E:\\", kAccessReadOnly, u"DEV-2", false)),
              STATUS_SUCCESS);
    EXPECT_EQ(filter->Action(), kAccessReadOnly);
    EXPECT_EQ(filter->DeviceId(), u"DEV-2");
    // Without a device id the one the filter has stays.
    ASSERT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                          EncodeSetVolumeAction(u"E:\\", kAccessDeny, u"", false)),
              STATUS_SUCCESS);
    EXPECT_EQ(filter->Action(), kAccessDeny);
    EXPECT_EQ(filter->DeviceId(), u"DEV-2");
    EXPECT_TRUE(host.attached.empty());
}

TEST_F(ControlRequests, EmptyReaderKeepsTheSettingForTheCardInsertedLater) {
    host.openFailures[u"K:\\"] = STATUS_NO_MEDIA_IN_DEVICE;
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                          EncodeSetVolumeAction(u"K:\\", kAccessReadOnly, u"CARD", false)),
              STATUS_NO_MEDIA_IN_DEVICE);
    std::shared_ptr<VolumeFilter> card = driver.VolumeMounted(UsbVolume(u"k", u"k:"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->DosName(), u"k:\\");
    EXPECT_EQ(card->Action(), kAccessReadOnly);  // not the default action 3
    EXPECT_EQ(card->DeviceId(), u"CARD");
}

// Volumes that never come are remembered only up to a bound: past it a new name is refused
// before anything changes, while the names already listed can still be changed.
TEST_F(ControlRequests, VolumeSettingsListIsBounded) {
    auto missing = [](std::size_t i) {
        return u"\\\\?\\Volume{missing-" + plat::text::ToUtf16(std::to_string(i)) + u"}\\";
    };
    // E:\ is listed already (its action was set through the list).
    std::size_t stored = 1;
    for (; stored < kMaxVolumeSettings; ++stored) {
        ASSERT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                              EncodeSetVolumeAction(missing(stored), kAccessDeny, u"GONE", false)),
                  STATUS_OBJECT_NAME_NOT_FOUND)
            << stored;
    }
    host.openFailures[u"K:\\"] = STATUS_NO_MEDIA_IN_DEVICE;
    const Observed before = Observe();
    struct Case {
        const char* what;
        std::u16string volume;
        NTSTATUS expected;
    };
    // Once the list is full, any name not already in it is refused with INSUFFICIENT_RESOURCES,
    // whether it is missing, an empty reader or a filtered F:. A listed missing name still gets
    // its usual not-found status.
    const Case cases[] = {
        {"a new missing volume", missing(stored), STATUS_INSUFFICIENT_RESOURCES},
        {"an empty reader", u"K:\\", STATUS_INSUFFICIENT_RESOURCES},
        {"a filtered volume not listed", u"F:\\", STATUS_INSUFFICIENT_RESOURCES},
        {"a listed missing volume", missing(1), STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                              EncodeSetVolumeAction(c.volume, kAccessReadOnly, u"LATE", false)),
                  c.expected)
            << c.what;
        // Refused requests must change neither the observed state nor the deny filter's action and
        // device id.
        EXPECT_EQ(Observe(), before) << c.what;
        EXPECT_EQ(denied->Action(), kAccessDeny) << c.what;
        EXPECT_EQ(denied->DeviceId(), std::nullopt) << c.what;
    }
    // A listed volume is still changed.
    SetAction(kAccessReadOnly);
    EXPECT_EQ(filter->Action(), kAccessReadOnly);
    // The card inserted later is not given the refused action, but the default one.
    std::shared_ptr<VolumeFilter> card = driver.VolumeMounted(UsbVolume(u"k", u"K:"));
    ASSERT_NE(card, nullptr);
    // The card gets the default action from SetUp, because K:'s setting was refused.
    EXPECT_EQ(card->Action(), kAccessDeny);
    EXPECT_EQ(card->DeviceId(), std::nullopt);
}

// A non-removable SCSI volume is not filtered by default, and setting it without force is an
// invalid parameter that attaches nothing.
TEST_F(ControlRequests, VolumeActionAttachesToUnfilteredVolumesThatMayBeFiltered) {
    VolumeIdentity internal = UsbVolume(u"i", u"I:");
    internal.storage.busType = BusTypeScsi;
    internal.storage.removableMedia = false;
    host.volumes[u"I:\\"] = internal;
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                          EncodeSetVolumeAction(u"I:\\", kAccessDeny, u"SCSI-1", false)),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(host.attached.empty());

    // With force the driver attaches one new filter carrying the action, the device id and the DOS
    // name; later mounts of that volume return the same filter.
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                          EncodeSetVolumeAction(u"I:\\", kAccessDeny, u"SCSI-1", true)),
              STATUS_SUCCESS);
    ASSERT_EQ(host.attached.size(), 1u);
    const std::shared_ptr<VolumeFilter>& attached = host.attached[0].filter;
    EXPECT_EQ(attached, driver.FilterOf(internal.volumeName));
    EXPECT_EQ(attached->Action(), kAccessDeny);
    EXPECT_EQ(attached->DeviceId(), u"SCSI-1");
    EXPECT_EQ(attached->DosName(), u"I:\\");
    EXPECT_EQ(driver.VolumeMounted(internal), attached);  // seen again: still filtered

    host.volumes[u"N:\\"] = UsbVolume(u"n", u"N:");
    // With no storage device name the volume is refused even when forced; an absent drive letter
    // is not found.
    host.volumes[u"N:\\"].storageDeviceName.clear();  // a network volume
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                          EncodeSetVolumeAction(u"N:\\", kAccessDeny, u"NET", true)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_SET_VOLUME_ACTION,
                          EncodeSetVolumeAction(u"Z:\\", kAccessDeny, u"", true)),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Stop tracing drops kActionTrace but keeps the access bits, and forgets open files, so the later
// Cleanup of 0x100 produces no record. An unfiltered volume is an invalid parameter.
TEST_F(ControlRequests, StopTracingKeepsAccessModeAndForgetsOpenFiles) {
    SetAction(kAccessReadOnly | kActionTrace | kActionWhiteList);
    ASSERT_TRUE(Open(0x100, u"\\a.txt", FILE_READ_DATA).track);
    filter->Read(0x100);
    ASSERT_EQ(filter->TrackedFileCount(), 1u);
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_STOP_VOLUME_TRACING, EncodeVolumeName(u"E:\\")),
              STATUS_SUCCESS);
    EXPECT_EQ(filter->Action(), kAccessReadOnly | kActionWhiteList);
    EXPECT_EQ(filter->TrackedFileCount(), 0u);
    FileBelow file(3);
    filter->Cleanup(0x100, file);
    EXPECT_TRUE(TakeRecords(driver).empty());

    host.volumes[u"H:\\"] = UsbVolume(u"h", u"H:");  // present but not filtered
    EXPECT_EQ(SendControl(driver, IOCTL_FILTER_STOP_VOLUME_TRACING, EncodeVolumeName(u"H:\\")),
              STATUS_INVALID_PARAMETER);
}

// A second open is refused while a client is connected. Closing discards pending trace records and
// clears the trusted process list, so a new client starts with neither.
TEST_F(ControlRequests, OneClientAtATimeAndCloseForgetsTraceAndTrust) {
    EXPECT_EQ(driver.OpenControl(), STATUS_DEVICE_ALREADY_ATTACHED);
    EXPECT_TRUE(driver.Connected());

    ASSERT_TRUE(Open(0x100, u"\\a.txt", FILE_READ_DATA).track);
    filter->Read(0x100);
    FileBelow file(3);
    filter->Cleanup(0x100, file);

    driver.CloseControl();
    EXPECT_FALSE(driver.Connected());
    ASSERT_EQ(driver.OpenControl(), STATUS_SUCCESS);
    EXPECT_TRUE(TakeRecords(driver).empty());
    EXPECT_FALSE(Observe().trusted);
}

// Deny holds only while the service is connected: after CloseControl both the open-for-write and
// the write succeed.
TEST_F(ControlRequests, DenyVolumeAcceptsEveryOpenAfterTheServiceCloses) {
    SetAction(kAccessDeny);
    EXPECT_EQ(Open(0x100, u"\\a.txt", FILE_READ_DATA).status, STATUS_ACCESS_DENIED);
    driver.CloseControl();
    EXPECT_EQ(Open(0x100, u"\\a.txt", FILE_WRITE_DATA, User(), FILE_OVERWRITE_IF).status,
              STATUS_SUCCESS);
    std::uint8_t byte = 1;
    EXPECT_EQ(filter->Write(0x100, User(), &byte, 1, 0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kavflt::testing
