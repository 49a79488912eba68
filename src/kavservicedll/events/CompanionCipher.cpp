#include "kavservicedll/events/CompanionCipher.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "kavservicedll/events/CompanionKeys.h"

namespace {

constexpr size_t kBlock = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::optional<std::string> DecryptCompanionEvents(std::span<const std::uint8_t> encrypted) {
    if (encrypted.empty() || encrypted.size() % kBlock != 0) return std::nullopt;
    const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    const auto key = companion_keys::Bytes(companion_keys::kKeyText);
    const auto iv = companion_keys::Bytes(companion_keys::kIvText);
    // The final step takes the padding off the last block and checks it, so the last block's
    // text is kept and a file whose padding is broken is refused rather than half read.
    std::vector<std::uint8_t> text(encrypted.size() + kBlock, 0);
    int updated = 0, finished = 0;
    if (!cipher ||
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(cipher.get(), text.data(), &updated, encrypted.data(),
                          static_cast<int>(encrypted.size())) != 1 ||
        EVP_DecryptFinal_ex(cipher.get(), text.data() + updated, &finished) != 1)
        return std::nullopt;
    std::string plain(reinterpret_cast<const char*>(text.data()),
                      static_cast<size_t>(updated + finished));
    plain.resize(plain.find('\0') == std::string::npos ? plain.size() : plain.find('\0'));
    return plain;
}
