/*
 * Encodes and decodes standard Base64 through an OpenSSL base64 filter BIO pushed onto a memory
 * BIO, with line breaks turned off. Decoding refuses any text that fails IsStrictBase64 before
 * OpenSSL sees it, and reads the filter's output into a buffer sized for the longest possible
 * result.
 */
#include "kavservicedll/core/Base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace {

struct BioFree {
    // Frees every BIO in the chain, the filter and the sink together.
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioChain = std::unique_ptr<BIO, BioFree>;

// A Base64 filter in front of `sink`, without the line breaks OpenSSL adds by default.
BioChain Base64Over(BIO* sink) {
    BIO* filter = BIO_new(BIO_f_base64());
    if (!filter) {
        // The sink is freed here on failure, so the caller never owns it after the call; on
        // success the chain owns both.
        BIO_free(sink);
        return nullptr;
    }
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    return BioChain(BIO_push(filter, sink));
}

bool IsAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The decoder of OpenSSL skips what it does not know; a text is only taken when it is Base64
// from end to end.
bool IsStrictBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    size_t end = text.size();
    if (end > 0 && text[end - 1] == '=') --end;
    // A second "=" is stripped only right after a first one at the very end: "QQ==" leaves 2
    // characters to check, while "Q===" leaves "Q=" and fails on its "=".
    if (end > 0 && text[end - 1] == '=' && end + 1 == text.size()) --end;
    for (size_t i = 0; i < end; ++i)
        if (!IsAlphabet(text[i])) return false;
    return true;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
    BIO* memory = BIO_new(BIO_s_mem());
    if (!memory) return {};
    BioChain chain = Base64Over(memory);
    if (!chain) return {};
    // Empty input skips the write, but the flush still runs.
    if (!bytes.empty() && BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size())) !=
                              static_cast<int>(bytes.size()))
        return {};
    // The flush makes the filter emit its last group with padding.
    if (BIO_flush(chain.get()) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    // The memory BIO still belongs to the chain, so the text is copied out before the chain frees
    // it.
    return std::string(data, static_cast<size_t>(size));
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    if (!IsStrictBase64(text)) return std::nullopt;
    // 3 bytes per 4 characters is an upper bound: "QUI=" allocates 3 bytes and reads 2, and the
    // resize drops the rest.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    // An empty text decodes to no bytes without calling OpenSSL.
    if (text.empty()) return bytes;
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!source) return std::nullopt;
    BioChain chain = Base64Over(source);
    if (!chain) return std::nullopt;
    size_t total = 0;
    for (;;) {
        const int got =
            BIO_read(chain.get(), bytes.data() + total, static_cast<int>(bytes.size() - total));
        if (got <= 0) break;
        total += static_cast<size_t>(got);
    }
    bytes.resize(total);
    return bytes;
}
