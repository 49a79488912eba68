// The description Windows shows for a kind of file ("Text Document" for .txt), as file events
// carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// From the file name's extension (the last dot after the last backslash): the description its
// class has under HKEY_CLASSES_ROOT, else the extension followed by " file"; empty when the name
// has no extension.
std::u16string FileTypeDescription(std::u16string_view fileName);

// The file name's extension with its dot (after the last backslash); empty when it has none or
// nothing follows the dot.
std::u16string_view FileExtension(std::u16string_view fileName);
// The name the extension's class has under HKEY_CLASSES_ROOT; none when either key or default
// value is missing.
std::optional<std::u16string> RegisteredTypeName(std::u16string_view extension);
