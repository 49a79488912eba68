/*
 * Encodes the driver's remembered state as little-endian bytes, decodes it strictly, and keeps it
 * in one file. The layout is an 8-byte header (magic, connected flag, default action, entry
 * count). Each entry is a 5-byte header followed by the UTF-16 name and device id. Save writes a
 * fresh temporary file and renames it over the state file. Load treats a missing file and a
 * damaged file differently.
 */
#include "kavservicedll/kavfilter/sys/daemon/RememberedStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"
#include "platform/model/model.h"
#include "platform/unique_fd.h"

namespace kavflt {

namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'F', 'S', '1'};
constexpr std::size_t kHeaderSize = 8;       // magic, connected, default action, entry count
constexpr std::size_t kEntryHeaderSize = 5;  // action, name characters, device id characters
constexpr mode_t kStateFileMode = 0600;

}  // namespace

std::vector<std::uint8_t> EncodeRememberedState(const RememberedState& state) {
    std::vector<std::uint8_t> bytes(kHeaderSize);
    std::copy(std::begin(kMagic), std::end(kMagic), bytes.begin());
    bytes[4] = state.connected ? 1 : 0;
    bytes[5] = state.defaultAction;
    // Text lengths are counted in UTF-16 characters at two bytes each. One setting with a
    // 3-character name and a 2-character id takes 5 + 10 = 15 bytes, so the whole state is 23
    // bytes.
    le::WriteU16(bytes.data() + 6, static_cast<std::uint16_t>(state.settings.size()));
    for (const VolumeSetting& setting : state.settings) {
        const std::size_t at = bytes.size();
        bytes.resize(at + kEntryHeaderSize +
                     2 * (setting.volumeName.size() + setting.deviceId.size()));
        std::uint8_t* p = bytes.data() + at;
        p[0] = setting.action;
        le::WriteU16(p + 1, static_cast<std::uint16_t>(setting.volumeName.size()));
        le::WriteU16(p + 3, static_cast<std::uint16_t>(setting.deviceId.size()));
        p = le::WriteText(p + kEntryHeaderSize, setting.volumeName);
        le::WriteText(p, setting.deviceId);
    }
    return bytes;
}

std::optional<RememberedState> DecodeRememberedState(const std::vector<std::uint8_t>& bytes) {
    // A connected byte other than 0 or 1 is rejected along with a bad magic or a short header, so
    // stray bytes are never read as a state.
    if (bytes.size() < kHeaderSize ||
        !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()) || bytes[4] > 1)
        return std::nullopt;
    RememberedState state;
    state.connected = bytes[4] == 1;
    state.defaultAction = bytes[5];
    const std::size_t count = le::ReadU16(bytes.data() + 6);
    if (count > kMaxVolumeSettings) return std::nullopt;
    std::size_t at = kHeaderSize;
    for (std::size_t i = 0; i < count; ++i) {
        // `at` never passes the end, so these subtractions cannot wrap. Each length is checked
        // before the text it covers is read.
        if (bytes.size() - at < kEntryHeaderSize) return std::nullopt;
        const std::uint8_t* p = bytes.data() + at;
        const std::size_t nameChars = le::ReadU16(p + 1);
        const std::size_t idChars = le::ReadU16(p + 3);
        if (nameChars > kMaxVolumeNameChars ||
            bytes.size() - at - kEntryHeaderSize < 2 * (nameChars + idChars))
            return std::nullopt;
        VolumeSetting setting;
        setting.action = p[0];
        setting.volumeName = le::ReadText(p + kEntryHeaderSize, nameChars);
        setting.deviceId = le::ReadText(p + kEntryHeaderSize + 2 * nameChars, idChars);
        state.settings.push_back(std::move(setting));
        at += kEntryHeaderSize + 2 * (nameChars + idChars);
    }
    // Trailing bytes after the last entry make the whole file invalid, not just ignored.
    if (at != bytes.size()) return std::nullopt;
    return state;
}

RememberedStateFile RememberedStateFile::OfModel() {
    return RememberedStateFile(plat::model::Subfolder("kavflt") / "state");
}

bool RememberedStateFile::Save(const RememberedState& state) const {
    const std::vector<std::uint8_t> bytes = EncodeRememberedState(state);
    const std::string temporary = path_.string() + ".new";
    ::unlink(temporary.c_str());
    const plat::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kStateFileMode));
    // fchmod sets 0600 regardless of the umask that narrowed the mode given to open.
    if (fd.get() < 0 || ::fchmod(fd.get(), kStateFileMode) != 0) return false;
    std::size_t written = 0;
    // The loop resumes after a short write or EINTR. A zero or failed write gives up, leaving the
    // old state file in place.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    // The rename is the single step that replaces the state, so a kill before it leaves the
    // previous file whole.
    return ::rename(temporary.c_str(), path_.c_str()) == 0;
}

RememberedState RememberedStateFile::Load() const {
    std::ifstream in(path_, std::ios::binary);
    // A file that cannot be opened yields a default RememberedState, which is a clean start.
    if (!in) return {};
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    if (std::optional<RememberedState> state = DecodeRememberedState(bytes)) return *state;
    // A file that is present but fails to decode is taken as connected, with the deny action and
    // no settings.
    return {true, kAccessDeny, {}};
}

}  // namespace kavflt
