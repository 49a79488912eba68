// System message texts of Windows error numbers, as FormatMessage gives them from the system
// message table in the default (English) language.
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

namespace plat {

// The message text of `code`, ending in "\r\n" as the message table stores it; none for a code
// the table does not hold.
std::optional<std::u16string> SystemMessage(WinError code);

}  // namespace plat
