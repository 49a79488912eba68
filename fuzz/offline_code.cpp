// Offline unlock codes as a user types them: any text. A code's typed and hexadecimal forms
// convert back to each other, only a checked code is read further, and reading one never
// touches memory past its end or overflows, whatever digits it holds.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qor/otp/OfflineCode.h"

namespace {

// The times the service compares a code with: its own clock and the second it took the code.
constexpr std::int64_t kNow = 1'765'000'000;
constexpr std::int64_t kAccepted = 1'764'000'000;

void ReadChecked(const std::string& hex, bool global) {
    if (offline_code::BindingDigits(hex, global).size() != 4) std::abort();
    if (offline_code::IsComputerAccessCode(hex, global) && !global) std::abort();
    const std::int64_t duration = offline_code::DurationSeconds(hex, global);
    if (duration < 0 || duration > 43200 * 60) std::abort();
    const std::int64_t start = offline_code::StartOfValidity(hex, global);
    if (start < 0) std::abort();
    // Once its start day and its duration are over a code is expired, and so is one taken
    // before its start day.
    const std::int64_t over = start + duration + offline_code::kSecondsPerDay;
    if (!offline_code::IsExpired(hex, std::nullopt, global, over)) std::abort();
    if (start > 0 && !offline_code::IsExpired(hex, start - 1, global, start)) std::abort();
    offline_code::IsExpired(hex, kAccepted, global, kNow);
    offline_code::IsExpired(hex, std::nullopt, global, kNow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string typed(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> hex = offline_code::ToHexForm(typed);
    if (!hex) return 0;
    // Back to the typed form: the same code, in upper case.
    const std::optional<std::string> again = offline_code::ToTypedForm(*hex);
    if (!again || again->size() != typed.size()) std::abort();
    for (std::size_t i = 0; i < typed.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(typed[i])) != (*again)[i]) std::abort();
    if (!offline_code::PassesCheck(*hex)) return 0;
    ReadChecked(*hex, offline_code::LooksGlobal(typed));
    return 0;
}
