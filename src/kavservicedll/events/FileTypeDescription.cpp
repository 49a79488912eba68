/*
 * Describes a file's type from its extension through the classes-root registry: the extension
 * key's default names a class, and that class key's default gives the description.
 */
#include "kavservicedll/events/FileTypeDescription.h"

#include <optional>
#include <utility>

#include "platform/registry.h"

namespace {

// The text of a key's default value; none when the key or value is missing or holds no text.
std::optional<std::u16string> DefaultText(std::u16string_view subkey) {
    plat::reg::Key key;
    if (plat::reg::Key::Open(plat::reg::Hive::ClassesRoot, subkey, key) != plat::ERROR_SUCCESS)
        return std::nullopt;
    plat::reg::Value value;
    if (key.QueryValue(u"", value) != plat::ERROR_SUCCESS) return std::nullopt;
    if (value.type != plat::reg::REG_SZ && value.type != plat::reg::REG_EXPAND_SZ)
        return std::nullopt;
    return plat::reg::StringFromData(value.data);
}

}  // namespace

std::u16string_view FileExtension(std::u16string_view fileName) {
    const size_t dot = fileName.rfind(u'.');
    const size_t backslash = fileName.rfind(u'\\');
    if (dot == std::u16string_view::npos || dot + 1 == fileName.size()) return {};
    // A dot before the last backslash belongs to a folder name, as in "C:\a.b\file", so there is
    // no extension.
    if (backslash != std::u16string_view::npos && dot < backslash) return {};
    return fileName.substr(dot);
}

std::optional<std::u16string> RegisteredTypeName(std::u16string_view extension) {
    const auto className = DefaultText(extension);
    if (!className) return std::nullopt;
    return DefaultText(*className);
}

std::u16string FileTypeDescription(std::u16string_view fileName) {
    const std::u16string_view extension = FileExtension(fileName);
    if (extension.empty()) return {};
    if (auto description = RegisteredTypeName(extension)) return *std::move(description);
    // With no registered description, ".xyz" gives ".xyz file".
    return std::u16string(extension) + u" file";
}
