// Driver actions as a person types them for `wardline driver` and its session: any text. An
// action that is read prints as words that read back to the same action, and a text that is
// refused always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kavservicedll/kavfilter/sys/interface/FlagWords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<kavflt::KavAction> action = kavflt::ParseAction(text, error);
    if (!action) {
        if (error.empty()) std::abort();
        return 0;
    }
    const std::string words = kavflt::ActionWords(*action);
    std::string again;
    if (kavflt::ParseAction(words, again) != action) std::abort();
    // The operation words of the same bits never come out empty either.
    if (kavflt::OperationWords(*action).empty()) std::abort();
    return 0;
}
