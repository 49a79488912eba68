// The companion application's offline events file: a record of the file operations it made
// while the service was not watching, AES-128-CBC encrypted, with a SHA-256 signature file
// beside it. The generator checks, decrypts and consumes it.
#include <openssl/sha.h>

#include <optional>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/CompanionCipher.h"
#include "kavservicedll/events/CompanionReport.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/NotificationsGenerator.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace {

// The path is relative to the drive root: the handler prefixes the first three characters of the
// trusted app path, so a path on E: gives E:\.Encrypted Data\data.
constexpr std::u16string_view kEventsFile = u".Encrypted Data\\data";
// The signature file is the events path with .sig appended, holding the 32-byte SHA-256 digest of
// the encrypted file.
constexpr std::u16string_view kSignatureSuffix = u".sig";
// This is the AES block size; an events file whose size is not a multiple of it cannot be CBC
// ciphertext and is refused before it is read.
constexpr size_t kBlock = 16;
// Far more reports than a companion keeps between two connections; a bigger file is not read
// into memory.
constexpr std::int64_t kMaxEventsFileSize = 16 << 20;

// Opens `path` for reading; its size through `size`.
bool OpenForReading(std::u16string_view path, plat::fs::File& file, std::int64_t& size) {
    // Both the open and the size query must succeed; other handles may read but not write while
    // the file is open.
    return file.Open(path, plat::fs::GENERIC_READ, plat::fs::FILE_SHARE_READ,
                     plat::fs::OPEN_EXISTING) == plat::ERROR_SUCCESS &&
           file.GetFileSizeEx(size) == plat::ERROR_SUCCESS;
}

// All `size` bytes of the open file; none on a short read.
std::optional<std::vector<std::uint8_t>> ReadWhole(plat::fs::File& file, std::int64_t size) {
    // Callers bound `size` first (32 bytes for the signature, 16 MiB for the events), so it fits
    // both size_t and the single DWORD-sized read.
    std::vector<std::uint8_t> bytes(static_cast<size_t>(size));
    plat::DWORD got = 0;
    // One Read call must deliver every byte; a partial read counts as failure and is not retried.
    if (file.Read(bytes.data(), static_cast<plat::DWORD>(bytes.size()), got) !=
            plat::ERROR_SUCCESS ||
        got != bytes.size())
        return std::nullopt;
    return bytes;
}

}  // namespace

// Checks that the signature file is exactly one digest long and that the events file is non-empty,
// whole blocks and within the limit. It then compares the SHA-256 of the events file's bytes with
// the signature, byte by byte.
bool CNotificationsGenerator::VerifyVn2LocalFileOpEventsSignature(std::u16string_view path) {
    const std::u16string signaturePath = std::u16string(path) + std::u16string(kSignatureSuffix);
    plat::fs::File signatureFile;
    std::int64_t signatureSize = 0;
    if (!OpenForReading(signaturePath, signatureFile, signatureSize)) {
        KLOG_TO(log_, LogLevel::Debug,
                "could not open Vaultane2 local file operations events signature file: %ws",
                signaturePath);
        return false;
    }
    if (signatureSize != SHA256_DIGEST_LENGTH) {
        KLOG_TO(log_, LogLevel::Error,
                "tampered Vaultane2 local file operations events signature file: %ws; file size "
                "is not SHA256_DIGEST_LENGTH",
                signaturePath);
        return false;
    }
    const auto signature = ReadWhole(signatureFile, signatureSize);
    if (!signature) return false;

    plat::fs::File eventsFile;
    std::int64_t size = 0;
    if (!OpenForReading(path, eventsFile, size)) {
        KLOG_TO(log_, LogLevel::Error,
                "failed to open Vaultane2 local file operations events file: %ws", path);
        return false;
    }
    // An empty events file fails without a log entry.
    if (size == 0) return false;
    if (size % kBlock != 0) {
        KLOG_TO(log_, LogLevel::Error,
                "tampered Vaultane2 local file operations events file: %ws; file size %I64u is "
                "not multiple of 16",
                path, static_cast<std::uint64_t>(size));
        return false;
    }
    if (size > kMaxEventsFileSize) {
        KLOG_TO(log_, LogLevel::Error,
                "Vaultane2 local file operations events file: %ws; file size %I64u is above the "
                "limit of %I64u",
                path, static_cast<std::uint64_t>(size),
                static_cast<std::uint64_t>(kMaxEventsFileSize));
        return false;
    }
    const auto content = ReadWhole(eventsFile, size);
    if (!content) return false;
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(content->data(), content->size(), digest);
    // The comparison stops at the first differing byte and logs its index.
    for (int position = 0; position < SHA256_DIGEST_LENGTH; ++position) {
        if (digest[position] != (*signature)[static_cast<size_t>(position)]) {
            KLOG_TO(log_, LogLevel::Error,
                    "tampered Vaultane2 local file operations events file: %ws at pos %d", path,
                    position);
            return false;
        }
    }
    return true;
}

// Re-opens and re-checks the file rather than reusing the verified bytes; any failure, like an
// empty file, yields an empty string.
std::u16string CNotificationsGenerator::ReadVn2LocalFileOpEvents(std::u16string_view path) {
    plat::fs::File file;
    std::int64_t size = 0;
    if (!OpenForReading(path, file, size)) {
        KLOG_TO(log_, LogLevel::Error,
                "failed to open Vaultane2 local file operations events file: %ws", path);
        return {};
    }
    if (size == 0) return {};
    if (size % kBlock != 0 || size > kMaxEventsFileSize) {
        KLOG_TO(log_, LogLevel::Error, "tampered Vaultane2 local file operations events file: %ws",
                path);
        return {};
    }
    const auto content = ReadWhole(file, size);
    if (!content) return {};

    // Decryption removes the padding and cuts at the first NUL; the UTF-8 result is widened to
    // UTF-16 for parsing.
    const auto plain = DecryptCompanionEvents(*content);
    if (!plain) {
        KLOG_TO(log_, LogLevel::Error,
                "failed to decrypt Vaultane2 local file operations events file: %ws (bad padding)",
                path);
        return {};
    }
    return plat::text::ToUtf16(*plain);
}

void CNotificationsGenerator::HandleVaultane2LocalFileOperationsEvents(DeviceObject& device) {
    const std::u16string path =
        device.GetTrustedAppPath().substr(0, 3) + std::u16string(kEventsFile);
    const std::u16string signaturePath = path + std::u16string(kSignatureSuffix);
    const bool verified = VerifyVn2LocalFileOpEventsSignature(path);
    const std::u16string text = verified ? ReadVn2LocalFileOpEvents(path) : std::u16string();
    // Consumed whatever they held: a file that was refused once is refused for good.
    plat::fs::DeleteFile(signaturePath);
    plat::fs::DeleteFile(path);
    if (!verified) return;

    std::vector<FileOperationRecord> records;
    size_t position = 0;
    // Each parse call consumes at least one line while text remains, so continuing after a
    // malformed block still advances, and the loop ends at the text's end.
    while (position < text.size()) {
        companion_report::Report report;
        if (!companion_report::ParseVaultane2Command(text, position, report, log_)) continue;
        FileOperationRecord record;
        // true marks the offline source; a report whose other path has no listed device is
        // dropped.
        if (companion_report::FillEventFileOpFromVaultane2Cmd(report, true, settings_,
                                                              mountedDevice_, log_, record))
            records.push_back(record);
    }
    KLOG_TO(log_, LogLevel::Debug, "processing %d Vaultane2 file operations events",
            static_cast<int>(records.size()));
    // All records are gathered before any is sent, and each one's device is replaced by the device
    // being handled, overriding the one found by mount point.
    for (FileOperationRecord& record : records) {
        record.device = &device;
        events_.SendMessageW(event::kFileOperation, &record, sizeof record);
    }
}
