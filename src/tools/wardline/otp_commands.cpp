/*
 * Makes offline unlock codes, and registers the `otp` command that either passes a dictated code
 * to the running service or makes a new one with `otp make`. RunMake checks the duration and start
 * day first. For a single device, it resolves the device, parses its USB instance id into a
 * vendor, product and serial, and turns them into a device key. It then reads a PEM certificate,
 * either from a host file or from the file the workstation's ws_certpath setting names. The code
 * is bound to the key and the certificate's common name, and is printed as text or JSON.
 */
#include "otp_commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "console_commands.h"
#include "device_names.h"
#include "errors.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/setup.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qor/otp/CertificateName.h"
#include "qor/otp/DeviceKey.h"
#include "qor/otp/OfflineCode.h"

namespace wardline {

namespace {

namespace oc = offline_code;

constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Kestrova\\QOR";
constexpr char16_t kCertificateSetting[] = u"ws_certpath";
constexpr std::uint32_t kUsbStorageType = 1;
// 1 << 20 bytes, which is 1 MiB: the most that is read of a certificate named by the registry.
constexpr plat::DWORD kMaxCertificateBytes = 1 << 20;

struct EnteredCode {
    std::string code;
    bool json = false;
};

struct MakeArgs {
    std::string device;
    bool all = false;
    double hours = 0;
    std::string start;
    std::string certificate;
    std::uint32_t type = kUsbStorageType;
    bool json = false;
};

// The identity a device key is made of, read from a USB instance id as the service reads it:
// USB\VID_vvvv&PID_pppp\serial, the serial being the text after its last '&' and none when
// shorter than 3 characters.
struct UsbIdentity {
    std::uint32_t vid = 0;
    std::uint32_t pid = 0;
    std::string serial;
};

std::optional<UsbIdentity> ParseUsbInstanceId(const std::string& id) {
    // Reads exactly four hex digits at the given offset. The isxdigit test on the first digit
    // rejects a leading space or sign, which strtoul would otherwise accept, and the end check
    // rejects fewer than four digits.
    auto hex = [&](std::size_t at, std::uint32_t& value) {
        if (id.size() < at + 4) return false;
        const std::string digits = id.substr(at, 4);
        char* end = nullptr;
        value = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), &end, 16));
        return end == digits.c_str() + 4 && std::isxdigit(static_cast<unsigned char>(digits[0]));
    };
    // Compares case-insensitively by upper-casing the id against an upper-case token, so
    // "usb\vid_" also matches.
    auto token = [&](std::size_t at, const char* text) {
        const std::string_view expected(text);
        if (id.size() < at + expected.size()) return false;
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(id[at + i])) != expected[i]) return false;
        return true;
    };
    UsbIdentity identity;
    // The offsets are fixed: "USB\VID_" fills 0–7, the vendor id 8–11, "&PID_" 12–16, and the
    // product id 17–20.
    if (!token(0, "USB\\VID_") || !hex(8, identity.vid) || !token(12, "&PID_") ||
        !hex(17, identity.pid))
        return std::nullopt;
    // Example: for USB\VID_1234&PID_ABCD\0&12&SER9, the serial is "SER9". A tail of "0&1" would
    // leave "1", which is shorter than 3 characters, so the serial stays empty. When there is no
    // further backslash, substr runs to the end of the id.
    if (id.size() > 22 && id[21] == '\\') {
        std::string serial = id.substr(22, id.find('\\', 22) - 22);
        if (const std::size_t amp = serial.rfind('&'); amp != std::string::npos)
            serial = serial.substr(amp + 1);
        if (serial.size() >= 3) identity.serial = serial;
    }
    return identity;
}

// The certificate's bytes: the file given, or the one the workstation's ws_certpath names.
bool ReadCertificate(const std::string& hostPath, std::vector<std::uint8_t>& pem,
                     std::string& source, std::string& failure) {
    if (!hostPath.empty()) {
        source = hostPath;
        std::ifstream in(hostPath, std::ios::binary);
        if (!in) {
            failure = "cannot read the certificate " + hostPath;
            return false;
        }
        // A host file is read whole, with no size limit.
        pem.assign(std::istreambuf_iterator<char>(in), {});
        return true;
    }
    plat::reg::Key key;
    plat::reg::Value value;
    // Open and QueryValue return nonzero on failure, so either a missing key or a missing value
    // gives the same advice.
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kSettingsKey, key) ||
        key.QueryValue(kCertificateSetting, value)) {
        failure =
            "the workstation has no setting ws_certpath naming the certificate; pass "
            "--certificate FILE, or set it with: wardline reg add "
            "HKLM\\SOFTWARE\\Kestrova\\QOR /v ws_certpath /d PATH";
        return false;
    }
    const std::u16string path = plat::reg::StringFromData(value.data);
    source = plat::text::ToUtf8(path);
    plat::fs::File file;
    if (const plat::WinError e = file.Open(path, plat::fs::GENERIC_READ, plat::fs::FILE_SHARE_READ,
                                           plat::fs::OPEN_EXISTING)) {
        failure = "cannot open the certificate " + source + " (error " + std::to_string(e) +
                  "), named by ws_certpath";
        return false;
    }
    pem.resize(kMaxCertificateBytes);
    plat::DWORD read = 0;
    // One read of at most 1 MiB; the buffer is then cut to the byte count the read reports.
    if (const plat::WinError e = file.Read(pem.data(), kMaxCertificateBytes, read)) {
        failure = "cannot read the certificate " + source + " (error " + std::to_string(e) + ")";
        return false;
    }
    pem.resize(read);
    return true;
}

std::optional<std::int64_t> DayOf(const std::string& date) {
    int year = 0;
    unsigned month = 0, day = 0;
    char end = 0;
    // A fourth conversion, %c, catches trailing text, so "2024-01-15x" returns 4 and is rejected.
    // Only an exact date returns 3.
    if (std::sscanf(date.c_str(), "%d-%u-%u%c", &year, &month, &day, &end) != 3)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                          std::chrono::day(day)};
    if (!ymd.ok()) return std::nullopt;
    // The result is days since 1970-01-01, so 1970-01-02 gives 1.
    return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// The inverse of DayOf: day 0 prints 1970-01-01.
std::string DateOf(std::int64_t day) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(day))};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

int RunMake(const MakeArgs& args) {
    // Rejects both giving --device together with --all and giving neither.
    if (args.all == !args.device.empty())
        return ReportFailure("otp make: give either --device INSTANCE-ID or --all");
    const double minutes = args.hours * 60;
    // Hours become whole minutes before the lookup. Example: 0.5 becomes 30 and is looked up,
    // while 0.01 becomes 0.6, which is not whole, so it is refused without a lookup.
    const std::optional<int> duration =
        minutes == std::floor(minutes) ? oc::DurationIndexOf(static_cast<std::uint32_t>(minutes))
                                       : std::nullopt;
    if (!duration)
        return ReportFailure(
            "otp make: a code lasts 0.5, 1, 2, 4, 8, 24, 48, 120, 336 or 720 hours; choose one "
            "of these for --hours");
    // By default the start is today's day number in UTC, counted from the Unix epoch.
    std::int64_t startDay = plat::time::UnixNow() / oc::kSecondsPerDay;
    if (!args.start.empty()) {
        const std::optional<std::int64_t> day = DayOf(args.start);
        if (!day || *day < oc::kStartDayBase)
            return ReportFailure("otp make: --start takes a day as YYYY-MM-DD, from 2009-06-04 on");
        startDay = *day;
    }
    // The model is needed to resolve a device or to read ws_certpath. Only --all with
    // --certificate runs without it.
    const bool needsModel = args.certificate.empty() || !args.device.empty();
    if (needsModel && !ModelPresent()) return kExitFailure;

    std::string key;
    std::string device;
    // With --all, no device is resolved and the key stays empty.
    if (!args.all) {
        const std::optional<std::string> resolved =
            ResolveDeviceName(args.device, DeviceUse::UsbDevice, "otp make");
        if (!resolved) return kExitFailure;
        device = *resolved;
        const std::optional<UsbIdentity> identity = ParseUsbInstanceId(device);
        if (!identity)
            return ReportFailure("otp make: " + device +
                                 " is not the instance id of a USB device "
                                 "(USB\\VID_vvvv&PID_pppp\\SERIAL); 'wardline machine devices' "
                                 "lists the devices");
        const auto set = plat::setup::DeviceInfoSet::CreateDeviceInfoList();
        plat::setup::DeviceInfoData element;
        // A nonzero result means the workstation has no such device. A code is made only for a
        // device that is present.
        if (set->OpenDeviceInfo(plat::text::ToUtf16(device), element))
            return ReportFailure("otp make: no device " + device +
                                 " on this workstation; 'wardline machine devices' lists them");
        key = OfflineDeviceKey(args.type, identity->vid, identity->pid, identity->serial);
    }

    std::vector<std::uint8_t> pem;
    std::string source, failure;
    if (!ReadCertificate(args.certificate, pem, source, failure))
        return ReportFailure("otp make: " + failure);
    const oc::CertificateName name = oc::CommonNameOfPem(pem);
    if (name.name.empty())
        return ReportFailure("otp make: " + source + ": " + name.reason +
                             "; codes are bound to the certificate's common name");

    const std::string hex =
        oc::MakeHexCode(oc::Binding(key, name.name), *duration, startDay, args.all);
    // value() throws if the hex form cannot be converted. main catches it as a std::exception and
    // reports it as a failure.
    const std::string code = oc::ToTypedForm(hex).value();
    if (args.json) {
        nlohmann::json out = {{"code", code},
                              {"for", args.all ? "all devices" : device},
                              {"device_key", key},
                              {"hours", args.hours},
                              {"start_day", DateOf(startDay)},
                              {"certificate", name.name}};
        std::cout << out.dump() << '\n';
        return kExitOk;
    }
    std::cout << "Offline unlock code\n";
    std::printf("  %-12s %s\n", "for", args.all ? "all devices" : device.c_str());
    if (!args.all) std::printf("  %-12s %s\n", "device key", key.c_str());
    std::printf("  %-12s %g hours from when it is entered\n", "lasts", args.hours);
    std::printf("  %-12s %s (UTC), until the end of that day plus its duration\n", "enter on",
                DateOf(startDay).c_str());
    std::printf("  %-12s %s\n", "bound to", name.name.c_str());
    // The code is written last in the text form, so it can be taken from the final line.
    std::cout << code << '\n';
    return kExitOk;
}

}  // namespace

void AddOtpCommands(CLI::App& app, Action& action) {
    CLI::App* otp = app.add_subcommand(
        "otp",
        "Offline unlock codes: 'otp CODE' gives the running service a code the administrator "
        "dictated; 'otp make' makes one");
    auto entered = std::make_shared<EnteredCode>();
    otp->add_option("code", entered->code, "The code to give the running service");
    otp->add_flag("--json", entered->json, "Print whether the service accepted it as JSON");
    // At most one subcommand. Without make, the positional CODE is required, and the check is made
    // in the callback.
    otp->require_subcommand(0, 1);
    otp->callback([&action, otp, entered] {
        // When make was chosen, its own callback sets the action, so this one leaves it untouched.
        if (!otp->get_subcommands().empty()) return;
        if (entered->code.empty())
            throw CLI::ValidationError("otp", "give a CODE, or 'otp make' to make one");
        action = [entered] { return SendOfflineCode(entered->code, entered->json); };
    });
    CLI::App* make = otp->add_subcommand(
        "make",
        "Make an offline unlock code that lets a blocked device (or every device) be used for a "
        "while; needs the certificate that ws_certpath names (or --certificate). The code is "
        "printed on the last line.");
    auto args = std::make_shared<MakeArgs>();
    make->add_option("--device", args->device,
                     std::string("The USB device to unlock: ") + kDeviceNameHelp);
    make->add_flag("--all", args->all, "A code for every device");
    make->add_option("--hours", args->hours, "How long the code lasts once entered")->required();
    make->add_option("--start", args->start,
                     "Day the code may be entered, YYYY-MM-DD (UTC; today)");
    make->add_option("--type", args->type, "Device type number of the device (1, USB storage)");
    make->add_option("--certificate", args->certificate,
                     "PEM certificate file on this host, instead of the one ws_certpath names");
    make->add_flag("--json", args->json, "Print the code and what it is for as JSON");
    make->callback([&action, args] { action = [args] { return RunMake(*args); }; });
}

}  // namespace wardline
