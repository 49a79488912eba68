// A setting the administrator typed, checked before it goes to the service: the service stores
// whatever its parse of a value gives (a dword of "abc" is 0) and answers the same either way.
#pragma once

#include <optional>
#include <string>

namespace wardline {

struct SettingValue {
    std::string typeCode;  // as the service's commands number the types
    std::string stored;    // the service's reading of the setting once written, "TYPE:VALUE"
};

// The checked setting, or nothing with `error` saying what is wrong and what to give instead.
// Types are dword, qword, string and binary (base64), in any case, or their numbers.
std::optional<SettingValue> CheckSettingValue(const std::string& name, const std::string& type,
                                              const std::string& value, std::string& error);

}  // namespace wardline
