// The companion application's offline events file: a record of the file operations it made
// while the service was not watching, AES-128-CBC encrypted, with a SHA-256 signature file
// beside it. The generator checks, decrypts and consumes it.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <optional>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/devices/DeviceObject.h"
#include "kavservicedll/events/CompanionKeys.h"
#include "kavservicedll/events/CompanionReport.h"
#include "kavservicedll/events/EvtMan.h"
#include "kavservicedll/events/NotificationsGenerator.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace {

constexpr std::u16string_view kEventsFile = u".Encrypted Data\\data";
constexpr std::u16string_view kSignatureSuffix = u".sig";
constexpr size_t kBlock = 16;
// Far more reports than a companion keeps between two connections; a bigger file is not read
// into memory.
constexpr std::int64_t kMaxEventsFileSize = 16 << 20;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Opens `path` for reading; its size through `size`.
bool OpenForReading(std::u16string_view path, plat::fs::File& file, std::int64_t& size) {
    return file.Open(path, plat::fs::GENERIC_READ, plat::fs::FILE_SHARE_READ,
                     plat::fs::OPEN_EXISTING) == plat::ERROR_SUCCESS &&
           file.GetFileSizeEx(size) == plat::ERROR_SUCCESS;
}

// All `size` bytes of the open file; none on a short read.
std::optional<std::vector<std::uint8_t>> ReadWhole(plat::fs::File& file, std::int64_t size) {
    std::vector<std::uint8_t> bytes(static_cast<size_t>(size));
    plat::DWORD got = 0;
    if (file.Read(bytes.data(), static_cast<plat::DWORD>(bytes.size()), got) !=
            plat::ERROR_SUCCESS ||
        got != bytes.size())
        return std::nullopt;
    return bytes;
}

}  // namespace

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

    const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    const auto key = companion_keys::Bytes(companion_keys::kKeyText);
    const auto iv = companion_keys::Bytes(companion_keys::kIvText);
    // The final step takes the padding off the last block and checks it, so the last block's
    // text is kept and a file whose padding is broken is refused rather than half read.
    std::vector<std::uint8_t> text(content->size() + kBlock, 0);
    int updated = 0, finished = 0;
    if (!cipher ||
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(cipher.get(), text.data(), &updated, content->data(),
                          static_cast<int>(content->size())) != 1) {
        KLOG_TO(log_, LogLevel::Error, "EVP_DecryptUpdate failed to decrypt file.");
        return {};
    }
    if (EVP_DecryptFinal_ex(cipher.get(), text.data() + updated, &finished) != 1) {
        KLOG_TO(log_, LogLevel::Error,
                "EVP_DecryptFinal_ex failed to decrypt file: bad padding in %ws", path);
        return {};
    }
    const auto* begin = reinterpret_cast<const char*>(text.data());
    std::string_view plain(begin, static_cast<size_t>(updated + finished));
    plain = plain.substr(0, plain.find('\0'));  // the text ends at its first NUL
    return plat::text::ToUtf16(plain);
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
    while (position < text.size()) {
        companion_report::Report report;
        if (!companion_report::ParseVaultane2Command(text, position, report, log_)) continue;
        FileOperationRecord record;
        if (companion_report::FillEventFileOpFromVaultane2Cmd(report, true, settings_,
                                                              mountedDevice_, log_, record))
            records.push_back(record);
    }
    KLOG_TO(log_, LogLevel::Debug, "processing %d Vaultane2 file operations events",
            static_cast<int>(records.size()));
    for (FileOperationRecord& record : records) {
        record.device = &device;
        events_.SendMessageW(event::kFileOperation, &record, sizeof record);
    }
}
