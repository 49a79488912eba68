#include "kavservicedll/events/NotificationsGenerator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices_storage_list_test_support.h"
#include "kavservicedll/core/Base64.h"
#include "kavservicedll/events/AlertMail.h"
#include "kavservicedll/events/CompanionKeys.h"
#include "kavservicedll/events/CompanionReport.h"
#include "kavservicedll/events/FileOperationRecord.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qor/pipes/QORNamedPipesClient.h"
#include "support/pipe_listener.h"
#include "support/smtp_server.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using dbtest::Host;

// Paths on the scratch machine; Host maps them to real files, and they sit on C:, which
// CompanionStick lists as the stick's volume.
constexpr char16_t kAppPath[] = u"C:\\Vaultane\\Vaultane.exe";
constexpr char16_t kEventsFile[] = u"C:\\.Encrypted Data\\data";
constexpr char16_t kSignatureFile[] = u"C:\\.Encrypted Data\\data.sig";
constexpr char16_t kSettingsFile[] = u"C:\\Vaultane\\.Vaultane Settings\\Settings.ini";
// The last-right value under which a found companion has its offline events read; the settings
// test shows that right 1 does not lead to reading them.
constexpr std::int32_t kRightFromCompanionApp = 101;

// Every "file operation" event posted, whole.
class FileEventRecorder {
public:
    // Copies the whole payload by bytes into a local record, then appends it under the lock, since
    // records() may read concurrently.
    static void Handle(const EventRecord& record, void* context) {
        auto* self = static_cast<FileEventRecorder*>(context);
        FileOperationRecord copy;
        std::memcpy(static_cast<void*>(&copy), record.data, sizeof copy);
        std::lock_guard hold(self->lock_);
        self->records_.push_back(copy);
    }
    // Returns a copy taken under the lock, so callers can compare counts while more events arrive.
    std::vector<FileOperationRecord> records() const {
        std::lock_guard hold(lock_);
        return records_;
    }

private:
    mutable std::mutex lock_;
    std::vector<FileOperationRecord> records_;
};

std::string ReadHost(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Creates missing parent folders first, so writing under a folder such as ".Encrypted Data" works
// on a fresh machine.
void WriteHost(const stdfs::path& path, std::string_view content) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The companion's encryption of `plain`, with its padding, or raw blocks without it.
std::string Encrypt(std::string_view plain, bool pad = true) {
    const auto key = companion_keys::Bytes(companion_keys::kKeyText);
    const auto iv = companion_keys::Bytes(companion_keys::kIvText);
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 32, '\0');
    int written = 0, finished = 0;
    EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(cipher, pad ? 1 : 0);
    EVP_EncryptUpdate(cipher, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(cipher, reinterpret_cast<unsigned char*>(out.data()) + written, &finished);
    EVP_CIPHER_CTX_free(cipher);
    out.resize(static_cast<size_t>(written + finished));
    return out;
}

// The 32 raw digest bytes form the whole signature file; the "short signature" case drops one of
// them.
std::string Sha256(std::string_view bytes) {
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// Two reports: a file copied out of the container (drive V:) onto the stick, and one deleted
// inside the container.
constexpr char kTwoReports[] =
    "\nappName: Vaultane2\nftOpId: 0\nfileName1: V:\\plan.txt\n"
    "fileName2: C:\\Users\\ana\\plan.txt\n"
    "appName: Vaultane2\nftOpId: 2\nfileName1: C:\\vault\nfileName2: V:\\old.txt\n";

class NotificationsGeneratorTest : public liststest::DevicesStorageListTest {
protected:
    // The resolver appends a backslash because devices list their volume paths with one, so "C:"
    // is looked up as "C:\".
    NotificationsGeneratorTest() {
        generator = std::make_unique<CNotificationsGenerator>(
            *events,
            [this](std::u16string_view mountPoint) {
                return devices->FindByVolumePath(std::u16string(mountPoint) + u"\\");
            },
            *settings, *logger);
        events->Subscribe(event::kFileOperation, &FileEventRecorder::Handle, &fileEvents);
    }
    ~NotificationsGeneratorTest() override {
        // This also stops deliveries into fileEvents, which is destroyed right after this body
        // along with the generator.
        events.reset();  // no handler may reach the generator once it is gone
    }

    // A stick on drive C: carrying the companion application, listed and settled.
    liststest::FixtureDevice* CompanionStick() {
        // Settings files and events files placed under C: are therefore on this stick, and
        // kAppPath marks it as carrying the companion.
        auto* stick = Connect(std::make_unique<liststest::FixtureDevice>(
            device_type::kUsbStorage, "VN2STICK", ControlMode::VolumeFilter, true));
        stick->SetVolumePaths({u"C:\\"});
        stick->SetTrustedAppPath(kAppPath);
        return stick;
    }

    // The alert settings of a server at `port`, with its login.
    void EnableMail(std::uint16_t port) {
        // Every mail setting is rewritten, so a call also undoes the password or port changes an
        // earlier step made.
        const std::string server = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(settings->PutDword(setting::kNotificationsEnabled, 1));
        ASSERT_TRUE(
            settings->PutString(setting::kNotificationsSmtpServer, plat::text::ToUtf16(server)));
        ASSERT_TRUE(settings->PutDword(setting::kNotificationsSmtpAuthRequired, 1));
        ASSERT_TRUE(settings->PutString(setting::kNotificationsSmtpUsername,
                                        plat::text::ToUtf16(SmtpServer::kLogin)));
        // The password is stored Base64-encoded; the "password not Base64" case shows that a plain
        // value stops the mail.
        ASSERT_TRUE(settings->PutString(
            setting::kNotificationsSmtpPassword,
            plat::text::ToUtf16(Base64Encode(std::string_view(SmtpServer::kPassword)))));
        ASSERT_TRUE(settings->PutString(setting::kNotificationsFrom, u"agent@wardline.test"));
        ASSERT_TRUE(settings->PutString(setting::kNotificationsTo, u"admin@wardline.test"));
    }

    void WriteEventsFile(std::string_view encrypted, std::optional<std::string> signature) {
        WriteHost(Host(kEventsFile), encrypted);
        // With no signature given, no signature file is written, so any file left by a previous
        // case must already have been consumed.
        if (signature) WriteHost(Host(kSignatureFile), *signature);
    }

    // Whether a line of `level` holding `text` was logged after the first `from` lines.
    bool Logged(std::string_view level, std::string_view text, size_t from = 0) const {
        // Passing the log size taken at the start of a case limits the search to that case's
        // lines.
        const std::vector<dbtest::LogEntry> entries = Log();
        for (size_t i = from; i < entries.size(); ++i)
            if (entries[i].level == level && entries[i].message.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<CNotificationsGenerator> generator;
    FileEventRecorder fileEvents;
};

// A subject of only blanks falls back to the default subject. Vendor 1921 and product 21863 print
// as four hex digits, 0781 and 5567. The capacity of 15 MiB plus 1000 bytes prints as 15 MB, with
// the remainder dropped.
TEST_F(NotificationsGeneratorTest, BlockedStickConnectedSendsTheAlertAfterAuthLogin) {
    SmtpServer server;
    ASSERT_NE(server.port(), 0);
    EnableMail(server.port());
    ASSERT_TRUE(settings->PutString(setting::kNotificationsSubject, u"  \t "));

    auto device = std::make_unique<liststest::FixtureDevice>(
        device_type::kUsbStorage, "AA12", ControlMode::VolumeFilter, false, 1921, 21863);
    device->SetVendorName("SanDisk");
    device->SetProductName("Cruzer Blade");
    device->SetCapacity(std::uint64_t{15} * 1048576 + 1000);
    liststest::FixtureDevice* stick = Connect(std::move(device));

    // The mail is sent in response to the connection, so the test waits for it instead of checking
    // at once.
    const std::vector<ReceivedMail> mails = server.WaitForMessages(1, 30s);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].authMechanism, "LOGIN");
    EXPECT_EQ(mails[0].authLogin, SmtpServer::kLogin);
    EXPECT_EQ(mails[0].Header("Subject"), "QOR Varod Event");
    EXPECT_EQ(mails[0].Header("From"), "QOR_Zuvir_Alert <agent@wardline.test>");
    EXPECT_EQ(mails[0].Header("Reply-To"), "agent@wardline.test");
    std::string user, computer;
    settings->GetLogedOnUser(user);
    settings->GetComputerNameW(computer);
    EXPECT_EQ(mails[0].Body(),
              "An unauthorized device was connected to your computer.\r\n\r\n"
              "Logged on user name: " +
                  user + "\r\nComputer Name: " + computer +
                  "\r\n\r\n"
                  "Device type: USB Storage Device\r\n"
                  "Device Name: SanDisk Cruzer Blade\r\n"
                  "Device Manufacturer: SanDisk\r\n"
                  "Vendor ID: 0781\r\n"
                  "Product ID: 5567\r\n"
                  "Serial number: AA12\r\n"
                  "Device capacity: 15 MB\r\n\r\n");

    // Leaving gives no second alert.
    devices->SetDisconnected(*stick);
    // Settle lets any mail the disconnection might trigger go out before the count is checked.
    Settle();
    EXPECT_EQ(server.Messages().size(), 1u);
}

TEST_F(NotificationsGeneratorTest, AlertIsSentOnlyWhenEnabledAndFailuresAreLogged) {
    liststest::FixtureDevice* stick =
        Connect(std::make_unique<liststest::FixtureDevice>(device_type::kUsbStorage, "S1"));
    SmtpServer server;
    ASSERT_NE(server.port(), 0);

    // Off: nothing is tried.
    EXPECT_FALSE(generator->SendNotificationEmail(*stick));
    EnableMail(server.port());
    ASSERT_TRUE(settings->PutDword(setting::kNotificationsEnabled, 0));
    EXPECT_FALSE(generator->SendNotificationEmail(*stick));
    EXPECT_TRUE(server.Messages().empty());
    EXPECT_FALSE(Logged("ERROR", "Failed to send notification mail!"));

    // On, with a server that refuses the login or is not there: one ERROR line per alert.
    ASSERT_TRUE(settings->PutDword(setting::kNotificationsEnabled, 1));
    // The password "no" makes the server refuse the login; next, an unused port makes the
    // connection fail. Each attempt adds exactly one ERROR line.
    ASSERT_TRUE(settings->PutString(setting::kNotificationsSmtpPassword,
                                    plat::text::ToUtf16(Base64Encode(std::string_view("no")))));
    EXPECT_FALSE(generator->SendNotificationEmail(*stick));
    EnableMail(UnusedLocalPort());
    EXPECT_FALSE(generator->SendNotificationEmail(*stick));
    EXPECT_EQ(Messages("ERROR"), (std::vector<std::string>{"Failed to send notification mail!",
                                                           "Failed to send notification mail!"}));
    EXPECT_TRUE(server.Messages().empty());

    // Restoring the right settings shows that the failures above left no state that blocks a later
    // mail.
    EnableMail(server.port());
    EXPECT_TRUE(generator->SendNotificationEmail(*stick));
    EXPECT_EQ(server.Messages().size(), 1u);
}

// The notifier and the console, each a process serving its pipe, receive the messages of the
// device events.
TEST_F(NotificationsGeneratorTest, DeviceEventsReachTheNotifierAndTheConsoleOverTheirPipes) {
    PipeListener notifier("notifier");
    PipeListener console("settings-console");
    ASSERT_TRUE(notifier.started() && console.started());
    // Both serve once a message sent to them arrives.
    for (const auto& served :
         {std::pair{u"notifier", &notifier}, std::pair{u"settings-console", &console}}) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                KavSendPipeRequest(served.first, u"probe", nullptr, nullptr);
                return served.second->WaitFor("probe", 200ms);
            },
            20s));
    }

    auto device = std::make_unique<liststest::FixtureDevice>(
        device_type::kUsbStorage, "AA12", ControlMode::VolumeFilter, false, 1921, 21863);
    device->SetVendorName("SanDisk");
    device->SetProductName("Cruzer");
    liststest::FixtureDevice* stick = Connect(std::move(device));
    // A connection reaches the console with the vendor, product and serial joined by underscores.
    EXPECT_TRUE(console.WaitFor("kav_device_changed:1:1:1921_21863_AA12", 20s));

    // The notifier message built from these paths ends in "EF": the drive letters are joined.
    stick->SetVolumePaths({u"E:\\", u"F:\\"});
    const DeviceValuePayload modeChanged{2, stick};
    events->SendMessageW(event::kDeviceModeChanged, &modeChanged, sizeof modeChanged);
    EXPECT_TRUE(notifier.WaitFor("kav_device_changed:1:2:1921_21863_AA12:SanDisk_Cruzer:EF", 20s));

    const std::uint32_t zero = 0;
    events->SendMessageW(event::kRightsListChanged, &zero, sizeof zero);
    EXPECT_TRUE(notifier.WaitFor("kav_get_rights:0", 20s));

    stick->SetTrustedAppPath(u"E:\\Tools\\Other.exe");
    // The last right marks the stick as a companion stick, which is the setting under which the
    // trusted-app message is checked here.
    stick->SetLastRight(DeviceLastRight{kRightFromCompanionApp, false, false});
    const DeviceValuePayload found{1, stick};
    events->SendMessageW(event::kTrustedAppFound, &found, sizeof found);
    EXPECT_TRUE(notifier.WaitFor("kav_td_app:E:\\Tools\\Other.exe", 20s));

    // A re-application of rights tells nobody.
    const DeviceStatusPayload reapply{device_status::kConnected, stick, 1};
    events->SendMessageW(event::kDeviceStatusChanged, &reapply, sizeof reapply);
    devices->SetDisconnected(*stick);
    EXPECT_TRUE(console.WaitFor("kav_device_changed:2:2:1921_21863_AA12", 20s));
    const std::vector<std::string> consoleMessages = console.Messages();
    EXPECT_EQ(std::count(consoleMessages.begin(), consoleMessages.end(),
                         "kav_device_changed:1:1:1921_21863_AA12"),
              1);
}

// The mailer set up from the settings, case by case: what the server then sees, or that
// nothing reached it.
TEST_F(NotificationsGeneratorTest, NotificationSettingsShapeTheMail) {
    struct Case {
        const char* name;
        std::function<void(ApplicationSettings&)> change;
        bool sent;
        std::string subject;
        std::vector<std::string> rcptTo;
    };
    const std::vector<std::string> admin = {"admin@wardline.test"};
    const std::vector<Case> cases = {
        {"subject trimmed",
         [](ApplicationSettings& s) { s.PutString(setting::kNotificationsSubject, u" Alert \t"); },
         true, "Alert", admin},
        {"copies",
         [](ApplicationSettings& s) {
             s.PutString(setting::kNotificationsCc, u"cc@wardline.test");
             s.PutString(setting::kNotificationsBcc, u"bcc@wardline.test");
         },
         true,
         "QOR Varod Event",
         {"admin@wardline.test", "cc@wardline.test", "bcc@wardline.test"}},
        // The server still asks for a login, which the settings no longer give.
        {"authentication off",
         [](ApplicationSettings& s) { s.PutDword(setting::kNotificationsSmtpAuthRequired, 0); },
         false},
        {"no user name",
         [](ApplicationSettings& s) { s.PutString(setting::kNotificationsSmtpUsername, u""); },
         false},
        {"password not Base64",
         [](ApplicationSettings& s) { s.PutString(setting::kNotificationsSmtpPassword, u"pa55"); },
         false},
        {"no recipient", [](ApplicationSettings& s) { s.Remove(setting::kNotificationsTo); },
         false},
    };
    liststest::FixtureDevice* stick =
        Connect(std::make_unique<liststest::FixtureDevice>(device_type::kUsbStorage, "S1"));
    for (const Case& c : cases) {
        SmtpServer server;
        ASSERT_NE(server.port(), 0) << c.name;
        // Subject, Cc and Bcc are optional, and they are removed so that one case's copies or
        // subject do not appear in the next case's mail.
        for (const auto name : {setting::kNotificationsSubject, setting::kNotificationsCc,
                                setting::kNotificationsBcc})
            settings->Remove(name);
        EnableMail(server.port());
        c.change(*settings);
        EXPECT_EQ(generator->SendNotificationEmail(*stick), c.sent) << c.name;
        const std::vector<ReceivedMail> mails = server.Messages();
        ASSERT_EQ(mails.size(), c.sent ? 1u : 0u) << c.name;
        if (!c.sent) continue;
        EXPECT_EQ(mails[0].Header("Subject"), c.subject) << c.name;
        EXPECT_EQ(mails[0].rcptTo, c.rcptTo) << c.name;
    }
}

// 3000 four-byte UTF-8 characters make 6000 UTF-16 units, well over the cap. The text must end at
// 4095 units, or at 4094 where 4095 would split a surrogate pair. The extra "x" shifts the pair
// boundary so that both parities are tried, and no U+FFFD may appear from a half-cut pair.
TEST(AlertMailTextTest, KeepsAtMost4095CharactersAndCutsNoneInHalf) {
    const std::string lock = "\xF0\x9F\x94\x92";  // one character, two UTF-16 units
    std::string many;
    for (int i = 0; i < 3000; ++i) many += lock;
    // Either parity of the text before it puts the cut on one half of a pair.
    for (const std::string extra : {"", "x"}) {
        liststest::FixtureDevice device(device_type::kUsbStorage, "S1");
        device.SetVendorName("Lock" + extra);
        device.SetProductName(many);
        const std::u16string text = plat::text::ToUtf16(AlertMailText("ana", "PC-1", device));
        EXPECT_LE(text.size(), 4095u) << extra;
        EXPECT_GE(text.size(), 4094u) << extra;
        EXPECT_EQ(text.find(u'\xFFFD'), std::u16string::npos) << extra;
        EXPECT_TRUE(text.starts_with(u"An unauthorized device")) << extra;
    }
}

// The companion's offline events: only a file that is whole, signed and properly padded posts
// its operations; every file is consumed with its signature, whatever it held.
TEST_F(NotificationsGeneratorTest, OfflineEventsFileIsCheckedThenConsumed) {
    // tampered flips the low bit of byte 20, so its hash no longer matches the signature of the
    // valid file.
    const std::string valid = Encrypt(kTwoReports);
    std::string tampered = valid;
    tampered[20] ^= 0x01;
    // Fifteen extra bytes bring the text to a whole number of blocks, so it encrypts without
    // padding; the assert checks that. Its signature holds, but decrypting finds no valid padding.
    const std::string unpadded = Encrypt(std::string(kTwoReports) + std::string(15, 'x'), false);
    ASSERT_EQ(unpadded.size() % 16, 0u);
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> signature;
        bool verified;  // the signature holds, so the content is read
        size_t posted;
        const char* logged;  // an ERROR line holding this, or null
    };
    // One padded block that parses to no report: it is verified and consumed, but posts nothing.
    const std::string oneBlock = Encrypt("appName: Vn");
    const std::vector<Case> cases = {
        {"valid", valid, Sha256(valid), true, 2, nullptr},
        {"truncated", valid.substr(0, valid.size() - 16), Sha256(valid), false, 0,
         "tampered Vaultane2 local file operations events file"},
        {"tampered", tampered, Sha256(valid), false, 0,
         "tampered Vaultane2 local file operations events file"},
        {"wrong size", valid.substr(0, 17), Sha256(valid.substr(0, 17)), false, 0,
         "file size 17 is not multiple of 16"},
        {"bad padding", unpadded, Sha256(unpadded), true, 0, "bad padding"},
        {"short signature", valid, Sha256(valid).substr(0, 31), false, 0,
         "file size is not SHA256_DIGEST_LENGTH"},
        {"no signature", valid, std::nullopt, false, 0, nullptr},
        {"one block", oneBlock, Sha256(oneBlock), true, 0, nullptr},
    };
    liststest::FixtureDevice* stick = CompanionStick();
    for (const Case& c : cases) {
        // Log and event counts are taken before each case, so every expectation is measured on
        // that case alone.
        const size_t logged = Log().size();
        const size_t before = fileEvents.records().size();
        WriteEventsFile(c.content, c.signature);
        generator->HandleVaultane2LocalFileOperationsEvents(*stick);
        Settle();
        EXPECT_EQ(fileEvents.records().size() - before, c.posted) << c.name;
        // Both files are gone after every case, whether or not they verified.
        EXPECT_FALSE(stdfs::exists(Host(kEventsFile))) << c.name;
        EXPECT_FALSE(stdfs::exists(Host(kSignatureFile))) << c.name;
        if (c.logged) {
            EXPECT_TRUE(Logged("ERROR", c.logged, logged)) << c.name;
        }
        // A DEBUG "processing N" line appears only once the signature has held, and N is the
        // number of operations posted. Under "bad padding" it appears with 0.
        const std::string processing =
            "processing " + std::to_string(c.posted) + " Vaultane2 file operations events";
        EXPECT_EQ(Logged("DEBUG", processing, logged), c.verified) << c.name;
    }

    // The valid file's two operations, as offline companion operations on the stick.
    const std::vector<FileOperationRecord> posted = fileEvents.records();
    ASSERT_EQ(posted.size(), 2u);
    // The records are packed: their numbers are compared as copies, since a comparison binds
    // references and a packed field's address may not take one.
    const auto copy = [](auto value) { return value; };
    EXPECT_EQ(copy(posted[0].device), stick);
    EXPECT_EQ(copy(posted[0].operation), companion_report::kCopiedOutOffline);
    EXPECT_EQ(LoadRecordText(posted[0].fileName), u"V:\\plan.txt");
    EXPECT_EQ(LoadRecordText(posted[0].fileTypeDescription), u"file");
    EXPECT_EQ(copy(posted[0].companionFlag), 1);
    EXPECT_EQ(copy(posted[1].device), stick);
    EXPECT_EQ(copy(posted[1].operation), companion_report::kDeleted);
    EXPECT_EQ(LoadRecordText(posted[1].fileName), u"V:\\old.txt");
    // The deleted file's size is 0.
    EXPECT_EQ(copy(posted[1].fileSize), 0u);
}

// Found on a stick whose right comes from the companion application: its settings file follows
// the two switches, its offline events are posted, and a file that already says the right thing
// is left as it is.
TEST_F(NotificationsGeneratorTest, TrustedCompanionGetsItsSettingsAndItsEventsRead) {
    // Right 101 and tracing 1 with offline tracing unset give IFTE=true and FTOD=false, written
    // with CRLF and mode 0644.
    liststest::FixtureDevice* stick = CompanionStick();
    stick->SetLastRight(DeviceLastRight{kRightFromCompanionApp, false, false});
    ASSERT_TRUE(settings->PutDword(setting::kCompanionFileTracing, 1));
    const std::string valid = Encrypt(kTwoReports);
    WriteEventsFile(valid, Sha256(valid));

    const DeviceValuePayload found{1, stick};
    events->SendMessageW(event::kTrustedAppFound, &found, sizeof found);
    Settle();
    EXPECT_EQ(ReadHost(Host(kSettingsFile)), "[Application]\r\nIFTE=true\r\nFTOD=false\r\n");
    struct stat st;
    ASSERT_EQ(stat(Host(kSettingsFile).c_str(), &st), 0);
    // The mask keeps only the permission bits, dropping the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fileEvents.records().size(), 2u);
    EXPECT_TRUE(Logged("DEBUG", "trusted app is Vaultane2"));

    // Written by hand with the wanted values: not rewritten.
    const std::string byHand =
        "; written by the companion\n[application]\nifte = true\nFTOD=false\n";
    WriteHost(Host(kSettingsFile), byHand);
    events->SendMessageW(event::kTrustedAppFound, &found, sizeof found);
    Settle();
    EXPECT_EQ(ReadHost(Host(kSettingsFile)), byHand);

    // Another right: the settings still follow, but no events are read.
    ASSERT_TRUE(settings->PutDword(setting::kCompanionFileTracingOffline, 1));
    // With right 1, the settings are updated in place, keeping the comment line but switching to
    // CRLF, while the events file is left on disk unread.
    stick->SetLastRight(DeviceLastRight{1, false, false});
    WriteEventsFile(valid, Sha256(valid));
    events->SendMessageW(event::kTrustedAppFound, &found, sizeof found);
    Settle();
    EXPECT_EQ(ReadHost(Host(kSettingsFile)),
              "; written by the companion\r\n[application]\r\nifte = true\r\nFTOD=true\r\n");
    EXPECT_TRUE(stdfs::exists(Host(kEventsFile)));
    EXPECT_EQ(fileEvents.records().size(), 2u);
}

// The settings file lies on a drive anybody may have prepared: a folder planted as a link to
// somewhere else is not written through.
TEST_F(NotificationsGeneratorTest, CompanionSettingsAreNotWrittenThroughALink) {
    liststest::FixtureDevice* stick = CompanionStick();
    const stdfs::path elsewhere = Host(u"C:\\elsewhere");
    stdfs::create_directories(elsewhere);
    stdfs::create_directories(Host(u"C:\\Vaultane"));
    // The settings folder is replaced by a directory link to "elsewhere"; writing the settings
    // file through it would create a file there.
    stdfs::create_directory_symlink(elsewhere, Host(u"C:\\Vaultane") / ".Vaultane Settings");

    const DeviceValuePayload found{1, stick};
    events->SendMessageW(event::kTrustedAppFound, &found, sizeof found);
    Settle();
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    // The refusal shows as an ERROR line, and the linked-to folder stays empty.
    EXPECT_TRUE(Logged("ERROR", "cannot write IFTE"));
}

// The reports a text yields when it is read as the service reads the offline events file:
// parsed again and again until it is used up.
TEST(CompanionReportTest, ParsesBlocksAndRefusesMalformedOnes) {
    // The fields of one parsed report, compared as a whole so that a case lists exactly the
    // reports it yields.
    struct Taken {
        char16_t operation;
        std::u16string fileName1;
        std::u16string fileName2;
        bool operator==(const Taken&) const = default;
    };
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<Taken> taken;
    };
    // The cases show that only a single-digit operation 0, 1 or 2 is accepted, that a trailing
    // carriage return stays in the last value, and that a malformed report leaves the next
    // report's lines for the next call.
    const std::vector<Case> cases = {
        {"report as the pipe carries it",
         u"\nappName: Vaultane2\nftOpId: 1\nfileName1: A:\\x\nfileName2: E:\\y\n",
         {{u'1', u"A:\\x", u"E:\\y"}}},
        {"lines before it skipped",
         u"noise\nappName: Vaultane2\nftOpId: 2\nfileName1: a\nfileName2: b",
         {{u'2', u"a", u"b"}}},
        {"carriage return kept",
         u"appName: Vaultane2\nftOpId: 0\nfileName1: a\nfileName2: b\r\n",
         {{u'0', u"a", u"b\r"}}},
        {"two reports",
         u"appName: Vaultane2\nftOpId: 0\nfileName1: a\nfileName2: b\nappName: "
         u"Vaultane2\nftOpId: 2\nfileName1: c\nfileName2: d\n",
         {{u'0', u"a", u"b"}, {u'2', u"c", u"d"}}},
        {"operation 3", u"appName: Vaultane2\nftOpId: 3\nfileName1: a\nfileName2: b", {}},
        {"two-digit operation", u"appName: Vaultane2\nftOpId: 10\nfileName1: a\nfileName2: b", {}},
        {"empty first name", u"appName: Vaultane2\nftOpId: 0\nfileName1: \nfileName2: b", {}},
        {"empty second name", u"appName: Vaultane2\nftOpId: 0\nfileName1: a\nfileName2: ", {}},
        {"labels out of order", u"appName: Vaultane2\nfileName1: a\nftOpId: 0\nfileName2: b", {}},
        {"other application", u"appName: Vaultane2x\nftOpId: 0\nfileName1: a\nfileName2: b", {}},
        {"cut short", u"appName: Vaultane2\nftOpId: 0\nfileName1: a", {}},
        // A malformed report takes no line of the one after it.
        {"cut short before the next",
         u"appName: Vaultane2\nftOpId: 0\nappName: Vaultane2\nftOpId: 1\nfileName1: a\nfileName2: "
         u"b",
         {{u'1', u"a", u"b"}}},
        {"bad operation before the next",
         u"appName: Vaultane2\nftOpId: 7\nappName: Vaultane2\nftOpId: 0\nfileName1: a\nfileName2: "
         u"b",
         {{u'0', u"a", u"b"}}},
        {"empty name before the next",
         u"appName: Vaultane2\nftOpId: 0\nfileName1: \nappName: Vaultane2\nftOpId: 2\nfileName1: "
         u"c\nfileName2: d",
         {{u'2', u"c", u"d"}}},
    };
    TempMachine machine;
    // The parser takes a logger; this one writes into the scratch machine created just above.
    std::unique_ptr<Logger> log = Logger::Create(dbtest::kExe);
    for (const Case& c : cases) {
        std::vector<Taken> taken;
        size_t position = 0;
        // The text is parsed the way the service does it: calls continue from the returned
        // position until the whole text is used.
        while (position < c.text.size()) {
            const size_t before = position;
            companion_report::Report report;
            if (companion_report::ParseVaultane2Command(c.text, position, report, *log))
                taken.push_back({report.operation, report.fileName1, report.fileName2});
            // Each call must advance the position; a call that did not would make this loop spin
            // forever on the same text.
            ASSERT_GT(position, before) << c.name << ": the reading must move on";
        }
        EXPECT_EQ(taken, c.taken) << c.name;
    }
}

}  // namespace
