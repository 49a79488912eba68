/*
 * Keeps and checks the DACLs of drive-letter paths in the model database. Canonicalize strips a
 * long-path or volume-device prefix, splits on either slash and resolves "." and "..". KeyOf turns
 * the result into a case-folded key, and VolumeKey keys a volume root by the volume's name when
 * the volume table has one. Check reads the volume's DACL, and optionally the path's own, in one
 * read transaction, then tests each against the current token's SIDs. File::GetSecurity and
 * SetSecurity use the key the handle kept when it was opened; SetSecurity calls model::WithDb
 * directly, so a missing database's error reaches its caller.
 */
#include "platform/file_security.h"

#include <optional>
#include <vector>

#include "platform/fs.h"
#include "platform/model/file_security_store.h"
#include "platform/model/model.h"
#include "platform/text.h"

namespace plat::fs {

namespace {

// At most one of these is stripped, the first that matches; the volume-device prefix is tested
// after it.
constexpr char16_t kPrefixes[][5] = {u"\\\\?\\", u"\\??\\"};
constexpr std::u16string_view kVolumeDevicePrefix = u"\\\\.\\";

bool IsLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c;
}

// A drive letter and the components below its root, "." and ".." resolved.
struct Canonical {
    char16_t letter = 0;
    std::vector<std::u16string> components;
};

// Example: "\\?\c:\a\.\b\..\d" loses its prefix, then "", "." are skipped, "b" is pushed and
// popped by "..", giving letter 'C' and {"a","d"}. A ".." at the root is dropped, and "c:foo"
// gives {"foo"} as if rooted.
std::optional<Canonical> Canonicalize(std::u16string_view path) {
    for (const char16_t* prefix : kPrefixes) {
        if (path.starts_with(prefix)) {
            path.remove_prefix(std::u16string_view(prefix).size());
            break;
        }
    }
    const bool device = path.starts_with(kVolumeDevicePrefix);
    if (device) path.remove_prefix(kVolumeDevicePrefix.size());
    // UNC, relative and other non-drive forms yield none, which Check treats as unguarded.
    if (path.size() < 2 || !IsLetter(path[0]) || path[1] != u':') return std::nullopt;
    Canonical result{Upper(path[0]), {}};
    std::u16string_view rest = path.substr(2);
    // A device path may name only the volume: "\\.\E:" and "\\.\E:\" pass, while "\\.\E:\x" yields
    // none.
    if (device && !rest.empty() && rest != u"\\") return std::nullopt;
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(u"\\/");
        const std::u16string_view part = rest.substr(0, end);
        rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (!result.components.empty()) result.components.pop_back();
            continue;
        }
        result.components.emplace_back(part);
    }
    return result;
}

std::u16string LetterRoot(char16_t letter) {
    return std::u16string{letter, u':', u'\\'};
}

// Run inside a model transaction. Without the volume table the letter stands for the volume.
std::u16string VolumeKey(sqlite3* db, char16_t letter) {
    std::string volume;
    // The letter is an ASCII upper-case letter here, so the narrowing cast keeps it whole.
    if (model::ReadVolumeNameByLetter(db, static_cast<char>(letter), volume))
        return text::FoldCase(text::ToUtf16(volume));
    return text::FoldCase(LetterRoot(letter));
}

std::u16string KeyOf(sqlite3* db, const Canonical& path) {
    // A root is keyed by its volume; any deeper path by its letter, e.g. {'C',{"a","d"}} gives
    // "C:\a\d" folded.
    if (path.components.empty()) return VolumeKey(db, path.letter);
    std::u16string key = LetterRoot(path.letter);
    for (size_t i = 0; i < path.components.size(); ++i) {
        if (i > 0) key += u'\\';
        key += path.components[i];
    }
    return text::FoldCase(key);
}

// The kept DACL of `key`, if any.
WinError ReadAcl(sqlite3* db, const std::u16string& key, std::optional<security::Acl>& acl) {
    return model::ReadFileDacl(db, text::ToUtf8(key), acl);
}

// An entry may carry generic rights; the check compares file rights.
bool Grants(const security::Acl& acl, DWORD access) {
    // A copy, so the kept entries keep their generic bits.
    security::Acl mapped = acl;
    for (security::Ace& ace : mapped) ace.mask = MapGenericFileRights(ace.mask);
    return security::AccessGranted(mapped, security::CurrentTokenSids(), access);
}

// `work` in a model transaction; a workstation without a model database keeps no DACLs.
WinError WithModel(bool write, const std::function<WinError(sqlite3*)>& work) {
    const WinError e = model::WithDb(write, work);
    // With no database the work never ran: the ACLs stay empty, checks pass, and Forget or Move do
    // nothing.
    return e == ERROR_BAD_ENVIRONMENT ? ERROR_SUCCESS : e;
}

WinError Check(std::u16string_view windowsPath, DWORD access, bool own, PathSecurity& found) {
    // Reset first, so an unguarded or failed path leaves an empty key and hasOwn false.
    found = PathSecurity();
    const auto path = Canonicalize(windowsPath);
    // A path naming no drive passes unchecked with an empty key, which makes ForgetFileSecurity
    // and MoveFileSecurity skip it.
    if (!path) return ERROR_SUCCESS;
    std::optional<security::Acl> volumeAcl, ownAcl;
    const WinError read = WithModel(false, [&](sqlite3* db) {
        found.key = KeyOf(db, *path);
        if (WinError e = ReadAcl(db, VolumeKey(db, path->letter), volumeAcl)) return e;
        // A root's own DACL is the volume's, already read above.
        if (!own || path->components.empty()) return ERROR_SUCCESS;
        return ReadAcl(db, found.key, ownAcl);
    });
    if (read) return read;
    // For a root, the volume DACL counts as its own.
    found.hasOwn = ownAcl.has_value() || (path->components.empty() && volumeAcl.has_value());
    // Both DACLs must grant; either one refusing denies.
    if (volumeAcl && !Grants(*volumeAcl, access)) return ERROR_ACCESS_DENIED;
    if (ownAcl && !Grants(*ownAcl, access)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

// Example: GENERIC_READ | FILE_WRITE_DATA becomes FILE_GENERIC_READ | FILE_WRITE_DATA; bits that
// are not generic pass through unchanged.
DWORD MapGenericFileRights(DWORD access) {
    if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE) access |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL) access |= FILE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Given to any object with no kept row: one allow entry of full access for the world SID.
security::Acl DefaultFileAcl() {
    return {{security::AceType::Allow, FILE_ALL_ACCESS, security::WinWorldSid}};
}

bool IsVolumeDevicePath(std::u16string_view windowsPath) {
    // Needs both the prefix and a valid volume form, so "\\.\E:\x" is not a volume device path.
    return windowsPath.starts_with(kVolumeDevicePrefix) && Canonicalize(windowsPath).has_value();
}

std::u16string OpenablePath(std::u16string_view windowsPath) {
    if (!IsVolumeDevicePath(windowsPath)) return std::u16string(windowsPath);
    // Canonicalize upper-cases the letter, so "\\.\e:" opens as "E:\".
    return LetterRoot(Canonicalize(windowsPath)->letter);
}

std::u16string SecurityKey(std::u16string_view windowsPath) {
    PathSecurity found;
    // Access 0 and no own lookup: the verdict is discarded and only the key is wanted.
    Check(windowsPath, 0, false, found);
    return found.key;
}

WinError CheckFileAccess(std::u16string_view windowsPath, DWORD access, PathSecurity& found) {
    return Check(windowsPath, access, true, found);
}

WinError CheckVolumeAccess(std::u16string_view windowsPath, DWORD access) {
    PathSecurity found;
    return Check(windowsPath, access, false, found);
}

void ForgetFileSecurity(const std::u16string& key) {
    // An empty key is an unguarded path, for which nothing is kept.
    if (key.empty()) return;
    WithModel(true, [&](sqlite3* db) { return model::DeleteFileDacls(db, text::ToUtf8(key)); });
}

void MoveFileSecurity(const std::u16string& fromKey, const std::u16string& toKey) {
    if (fromKey.empty() || toKey.empty() || fromKey == toKey) return;
    WithModel(true, [&](sqlite3* db) {
        return model::MoveFileDacls(db, text::ToUtf8(fromKey), text::ToUtf8(toKey));
    });
}

WinError File::GetSecurity(security::Acl& acl) const {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    // Reading a DACL needs READ_CONTROL in the access granted when the handle was opened.
    if (!(access_ & READ_CONTROL)) return ERROR_ACCESS_DENIED;
    std::optional<security::Acl> kept;
    if (!securityKey_.empty()) {
        if (WinError e =
                WithModel(false, [&](sqlite3* db) { return ReadAcl(db, securityKey_, kept); }))
            return e;
    }
    // No kept row, or an unguarded path with an empty key, reports the default DACL.
    acl = kept ? std::move(*kept) : DefaultFileAcl();
    return ERROR_SUCCESS;
}

WinError File::SetSecurity(const security::Acl& acl) {
    if (!IsOpen()) return ERROR_INVALID_HANDLE;
    if (!(access_ & WRITE_DAC)) return ERROR_ACCESS_DENIED;
    // An unguarded path has no key to keep a DACL under.
    if (securityKey_.empty()) return ERROR_NOT_SUPPORTED;
    return model::WithDb(true, [&](sqlite3* db) {
        return model::WriteFileDacl(db, text::ToUtf8(securityKey_), acl);
    });
}

}  // namespace plat::fs
