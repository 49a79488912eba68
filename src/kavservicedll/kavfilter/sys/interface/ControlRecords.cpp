/*
 * Builds the byte inputs of the control requests and parses the driver's trace records, all
 * little-endian. The encoders append fields through AppendU16/AppendU32/AppendText, and texts are
 * UTF-16 with a NUL. Records whose size field is 16 bits are held to kMaxRecordBytes.
 * ReadTraceRecord checks a record's size and each of its text offsets before it fills the view.
 */
#include "kavservicedll/kavfilter/sys/interface/ControlRecords.h"

#include <cstdint>
#include <limits>

#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"
#include "kavservicedll/kavfilter/sys/interface/TraceRecordLayout.h"

namespace kavflt {

namespace {

// The largest value a record's 16-bit size field can hold.
constexpr std::size_t kMaxRecordBytes = std::numeric_limits<std::uint16_t>::max();

void AppendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    AppendU16(out, static_cast<std::uint16_t>(value));
    AppendU16(out, static_cast<std::uint16_t>(value >> 16));
}

// Each character is written as two little-endian bytes, and a two-byte NUL follows.
void AppendText(std::vector<std::uint8_t>& out, std::u16string_view text) {
    for (char16_t c : text) AppendU16(out, c);
    AppendU16(out, 0);
}

// The text at a record offset: 0 is no text; otherwise it must end with a NUL inside the
// record.
bool ReadRecordText(const std::uint8_t* record, std::size_t size, std::size_t offset,
                    std::u16string& text) {
    text.clear();
    if (offset == 0) return true;
    if (offset < record::kHeaderSize) return false;
    // The scan ends at `size`, the record's own size, so a text with no NUL before the record ends
    // is invalid.
    for (std::size_t at = offset; at + 2 <= size; at += 2) {
        char16_t c = le::ReadU16(record + at);
        if (c == 0) return true;
        text.push_back(c);
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> EncodeSetVolumeAction(const std::u16string& volumeName, KavAction action,
                                                const std::u16string& deviceId, bool force) {
    // Counts include each text's NUL; the header is 12 bytes. For "C:" with no device id: c1 = 3,
    // c2 = 1, c3 = 0, total = 14 + 8 = 22. The header and texts fill 20 bytes, and the resize adds
    // the 2 zero bytes the driver wants.
    const std::size_t c1 = volumeName.size() + 1;
    const std::size_t c2 = 1;
    const std::size_t c3 = deviceId.empty() ? 0 : deviceId.size() + 1;
    // The driver wants room for one character more than the texts take.
    const std::size_t total = 14 + 2 * (c1 + c2 + c3);
    if (total > kMaxRecordBytes) return {};
    std::vector<std::uint8_t> out;
    out.reserve(total);
    AppendU16(out, static_cast<std::uint16_t>(total));
    out.push_back(action);
    out.push_back(0);
    AppendU16(out, static_cast<std::uint16_t>(c1));
    AppendU16(out, static_cast<std::uint16_t>(c2));
    AppendU16(out, static_cast<std::uint16_t>(c3));
    AppendU16(out, force ? 1 : 0);
    AppendText(out, volumeName);
    AppendText(out, u"");
    if (c3 > 0) AppendText(out, deviceId);
    out.resize(total, 0);
    return out;
}

std::vector<std::uint8_t> EncodeVolumeName(const std::u16string& volumeName) {
    std::vector<std::uint8_t> out;
    AppendText(out, volumeName);
    return out;
}

// Eight bytes: the process id, a 16-bit add flag, and 16 zero bits.
std::vector<std::uint8_t> EncodeProcessListChange(std::uint32_t processId, bool add) {
    std::vector<std::uint8_t> out;
    AppendU32(out, processId);
    AppendU16(out, add ? 1 : 0);
    AppendU16(out, 0);
    return out;
}

// Eight bytes: a 32-bit size of 8, the action byte, and zero padding.
std::vector<std::uint8_t> EncodeDefaultAction(KavAction action) {
    std::vector<std::uint8_t> out;
    AppendU32(out, 8);
    out.push_back(action);
    out.resize(8, 0);
    return out;
}

// The block starts with six bytes that are filled in last: total size, entry count, and the offset
// of the first entry.
std::vector<std::uint8_t> EncodeWhiteList(const std::vector<WhiteListFile>& files) {
    std::vector<std::uint8_t> out;
    if (files.empty()) return out;
    out.resize(6, 0);
    std::uint16_t count = 0;
    for (const WhiteListFile& file : files) {
        const std::size_t entrySize = 20 + 2 * (file.name.size() + 1);
        // A block is at most 64 KiB; files past that are left out, which only ever denies
        // more, never less.
        if (out.size() + entrySize > kMaxRecordBytes) break;
        // Each entry is its size, the name's offset of 20 (2 + 2 + 16 digest bytes), the digest,
        // and the NUL-ended name. The loop stops at the first entry that does not fit, even if
        // later ones are smaller.
        AppendU16(out, static_cast<std::uint16_t>(entrySize));
        AppendU16(out, 20);
        out.insert(out.end(), file.digest.begin(), file.digest.end());
        AppendText(out, file.name);
        ++count;
    }
    // The count is the number of entries written, which can be fewer than `files`.
    le::WriteU16(out.data(), static_cast<std::uint16_t>(out.size()));
    le::WriteU16(out.data() + 2, count);
    le::WriteU16(out.data() + 4, 6);
    return out;
}

std::size_t ReadTraceRecord(const std::uint8_t* data, std::size_t size, TraceRecordView& view) {
    // Fewer than two bytes cannot hold the size field, so this is a partial record. A size below
    // the header is invalid, whatever follows it.
    if (data == nullptr || size < 2) return 0;
    const std::size_t recordSize = le::ReadU16(data + record::kSize);
    if (recordSize < record::kHeaderSize) return SIZE_MAX;
    if (size < recordSize) return 0;
    view.sequence = le::ReadU32(data + record::kSequence);
    view.fileSize = le::ReadU64(data + record::kFileSize);
    view.localTime = le::ReadU64(data + record::kTime);
    view.operations = le::ReadU16(data + record::kOperations);
    const bool valid =
        ReadRecordText(data, recordSize, le::ReadU16(data + record::kFileNameOffset),
                       view.fileName) &&
        ReadRecordText(data, recordSize, le::ReadU16(data + record::kLogonDomainOffset),
                       view.logonDomain) &&
        ReadRecordText(data, recordSize, le::ReadU16(data + record::kLogonServerOffset),
                       view.logonServer) &&
        ReadRecordText(data, recordSize, le::ReadU16(data + record::kUserNameOffset),
                       view.userName) &&
        ReadRecordText(data, recordSize, le::ReadU16(data + record::kDeviceIdOffset),
                       view.deviceId);
    // Any bad text offset makes the whole record invalid, not just that field.
    return valid ? recordSize : SIZE_MAX;
}

}  // namespace kavflt
