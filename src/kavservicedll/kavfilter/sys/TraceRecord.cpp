/*
 * Builds one trace record in the layout of TraceRecordLayout.h: TraceRecordSize gives the byte
 * count a caller must allocate and WriteTraceRecord fills that space. After the header come the
 * two drive characters, the file name, then the three user texts and the device id when given,
 * each NUL-terminated.
 */
#include "kavservicedll/kavfilter/sys/TraceRecord.h"

#include <cstring>

#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"
#include "kavservicedll/kavfilter/sys/interface/TraceRecordLayout.h"

namespace kavflt {

namespace {

constexpr std::size_t kDriveChars = 2;  // "E:"

std::size_t TextBytes(std::u16string_view text) {
    // Example: "\a.txt" has 6 characters and takes 14 bytes with its NUL.
    return (text.size() + 1) * 2;
}

// Writes `text` with its NUL and returns where the next text starts.
std::uint8_t* WriteTerminated(std::uint8_t* p, std::u16string_view text) {
    p = le::WriteText(p, text);
    le::WriteU16(p, 0);
    return p + 2;
}

}  // namespace

std::size_t TraceRecordSize(const TraceRecordTexts& texts) {
    // Example: with no user and no device id, "\a.txt" needs the header plus 4 bytes of drive plus
    // 14.
    std::size_t size = record::kHeaderSize + kDriveChars * 2 + TextBytes(texts.fileName);
    if (texts.user != nullptr) {
        size += TextBytes(texts.user->logonDomain) + TextBytes(texts.user->logonServer) +
                TextBytes(texts.user->userName);
    }
    if (texts.deviceId != nullptr) size += TextBytes(*texts.deviceId);
    return size;
}

void WriteTraceRecord(const TraceRecordTexts& texts, const TraceRecordNumbers& numbers,
                      std::uint8_t* out) {
    const std::size_t size = TraceRecordSize(texts);
    // Zeroing the header leaves the user and device offsets at 0 when those texts are absent.
    std::memset(out, 0, record::kHeaderSize);
    le::WriteU16(out + record::kSize, static_cast<std::uint16_t>(size));
    le::WriteU32(out + record::kSequence, numbers.sequence);
    // The file name offset points at the drive characters, so a reader sees "E:\a.txt" as one
    // name.
    le::WriteU16(out + record::kFileNameOffset, record::kHeaderSize);
    le::WriteU64(out + record::kFileSize, numbers.fileSize);
    le::WriteU64(out + record::kTime, numbers.localTime);
    le::WriteU16(out + record::kOperations, numbers.operations);

    // A volume whose drive letter is not known yet gives two NULs, so the name reads empty.
    std::uint8_t* p = out + record::kHeaderSize;
    for (std::size_t i = 0; i < kDriveChars; ++i) {
        le::WriteU16(p, i < texts.volumeName.size() ? texts.volumeName[i] : u'\0');
        p += 2;
    }
    p = WriteTerminated(p, texts.fileName);

    // Offsets are counted from the start of the record, not from the end of the header.
    auto offsetOf = [out](const std::uint8_t* at) { return static_cast<std::uint16_t>(at - out); };
    if (texts.user != nullptr) {
        le::WriteU16(out + record::kLogonDomainOffset, offsetOf(p));
        p = WriteTerminated(p, texts.user->logonDomain);
        le::WriteU16(out + record::kLogonServerOffset, offsetOf(p));
        p = WriteTerminated(p, texts.user->logonServer);
        le::WriteU16(out + record::kUserNameOffset, offsetOf(p));
        p = WriteTerminated(p, texts.user->userName);
    }
    if (texts.deviceId != nullptr) {
        le::WriteU16(out + record::kDeviceIdOffset, offsetOf(p));
        WriteTerminated(p, *texts.deviceId);
    }
}

}  // namespace kavflt
