#include "kavservicedll/core/MachineTag.h"

#include <algorithm>
#include <vector>

std::string MachineTag(std::string_view computerIdentity) {
    if (const size_t slash = computerIdentity.find('/'); slash != std::string_view::npos)
        computerIdentity.remove_prefix(slash + 1);
    std::vector<int> decimal;  // most significant first, leading zeros dropped
    for (const char c : computerIdentity) {
        if (c < '0' || c > '9') continue;
        if (decimal.empty() && c == '0') continue;
        decimal.push_back(c - '0');
    }
    // Schoolbook division by 36 until nothing is left; each remainder is the next digit from
    // the least significant end.
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string tag;
    while (!decimal.empty()) {
        std::vector<int> quotient;
        int remainder = 0;
        for (const int digit : decimal) {
            remainder = remainder * 10 + digit;
            const int q = remainder / 36;
            remainder %= 36;
            if (!quotient.empty() || q != 0) quotient.push_back(q);
        }
        tag.push_back(kDigits[remainder]);
        decimal = std::move(quotient);
    }
    std::reverse(tag.begin(), tag.end());
    if (tag.size() > kMaxMachineTagChars) tag.resize(kMaxMachineTagChars);
    return tag;
}
