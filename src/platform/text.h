// Text conversions between the UTF-16 of the Windows interfaces and the UTF-8 used inside.
#pragma once

#include <string>
#include <string_view>

namespace plat::text {

// Invalid sequences become U+FFFD rather than failing: texts come from devices and users.
std::string ToUtf8(std::u16string_view wide);
std::u16string ToUtf16(std::string_view narrow);

// Upper-case folding as the registry and the file system use to compare names without regard
// to case (simple one-to-one mappings of the Basic Multilingual Plane).
std::u16string FoldCase(std::u16string_view wide);
std::string FoldCaseUtf8(std::string_view narrow);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

}  // namespace plat::text
