/*
 * Keeps registry keys and values as rows of the model's database, reached only through the model's
 * store functions. Each key is addressed by its full path from a hive root. Lookups use a
 * case-folded UTF-8 form of that path, while the spelling first stored is kept and handed back. A
 * Key object holds nothing but that stored path. Each operation therefore opens the database
 * through model::WithDb, passing true for every call that changes rows, and checks again that the
 * key still exists; a key that has vanished gives ERROR_KEY_DELETED.
 */
#include "platform/registry.h"

#include <cstring>

#include "platform/model/model.h"
#include "platform/model/registry_store.h"
#include "platform/text.h"

namespace plat::reg {

namespace {

using text::FoldCase;
using text::ToUtf16;
using text::ToUtf8;

// ClassesRoot maps to a path under HKEY_LOCAL_MACHINE, so both hives reach the same rows. The
// return after the switch covers a value outside the enum.
std::u16string HiveRoot(Hive hive) {
    switch (hive) {
        case Hive::LocalMachine:
            return u"HKEY_LOCAL_MACHINE";
        case Hive::ClassesRoot:
            return u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
        case Hive::Users:
            return u"HKEY_USERS";
    }
    return u"HKEY_LOCAL_MACHINE";
}

// Joins hive and subkey, dropping empty components so "A\\B\" and "A\B" name the same key.
std::u16string JoinPath(Hive hive, std::u16string_view subkey) {
    std::u16string path = HiveRoot(hive);
    size_t start = 0;
    while (start <= subkey.size()) {
        size_t end = subkey.find(u'\\', start);
        if (end == std::u16string_view::npos) end = subkey.size();
        if (end > start) {
            path += u'\\';
            path.append(subkey.substr(start, end - start));
        }
        start = end + 1;
    }
    return path;
}

// Two spellings that fold to the same text name one key or value. This folded form is what every
// store query is keyed on.
std::string Folded(std::u16string_view path) {
    return ToUtf8(FoldCase(path));
}

// The stored spelling of an existing key, or empty.
std::u16string StoredPath(sqlite3* db, const std::string& folded) {
    return ToUtf16(model::ReadRegKeyPath(db, folded));
}

// HKEY_LOCAL_MACHINE and HKEY_USERS themselves hold only their hives: Windows refuses a value
// on them, or their deletion, with access denied.
bool IsHiveRoot(std::u16string_view path) {
    return path.find(u'\\') == std::u16string_view::npos;
}

Value ValueFrom(const model::RegValueRow& row) {
    return {ToUtf16(row.name), row.type, row.data};
}

}  // namespace

// The subkey is everything after the first backslash, taken unchanged, so "HKLM" alone gives an
// empty subkey. For an unknown head the function returns false and leaves both outputs untouched.
bool ParseKeyPath(std::u16string_view full, Hive& hive, std::u16string& subkey) {
    const size_t slash = full.find(u'\\');
    const std::u16string head = FoldCase(full.substr(0, slash));
    if (head == u"HKLM" || head == u"HKEY_LOCAL_MACHINE") {
        hive = Hive::LocalMachine;
    } else if (head == u"HKCR" || head == u"HKEY_CLASSES_ROOT") {
        hive = Hive::ClassesRoot;
    } else if (head == u"HKU" || head == u"HKEY_USERS") {
        hive = Hive::Users;
    } else {
        return false;
    }
    subkey = slash == std::u16string_view::npos ? std::u16string()
                                                : std::u16string(full.substr(slash + 1));
    return true;
}

std::string TypeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return std::string();
    }
}

// Compares with each known name without regard to ASCII case, so "reg_dword" gives REG_DWORD.
// Since every listed type has a non-empty name, an empty string never matches.
bool TypeFromName(std::string_view name, DWORD& type) {
    for (DWORD t :
         {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD}) {
        if (text::EqualsNoCaseAscii(TypeName(t), name)) {
            type = t;
            return true;
        }
    }
    return false;
}

WinError Key::Open(Hive hive, std::u16string_view subkey, Key& out) {
    // `out` is reset first, so a failed open leaves an invalid key behind. On success, out holds
    // the stored spelling, not the caller's.
    out = Key();
    const std::u16string path = JoinPath(hive, subkey);
    return model::WithDb(false, [&](sqlite3* db) {
        std::u16string stored = StoredPath(db, Folded(path));
        if (stored.empty()) return ERROR_FILE_NOT_FOUND;
        out.path_ = std::move(stored);
        return ERROR_SUCCESS;
    });
}

WinError Key::Create(Hive hive, std::u16string_view subkey, Key& out, bool* created) {
    out = Key();
    if (created) *created = false;
    const std::u16string path = JoinPath(hive, subkey);
    return model::WithDb(true, [&](sqlite3* db) {
        // Every ancestor, then the key itself; existing ones keep their spelling.
        bool added = false;
        // Walks every prefix up to each backslash, then the full path. For "HKEY_USERS\A\B" it
        // inserts "HKEY_USERS", then "HKEY_USERS\A", then "HKEY_USERS\A\B". The first insert that
        // fails ends the walk with that error.
        for (size_t pos = path.find(u'\\');; pos = path.find(u'\\', pos + 1)) {
            const std::u16string prefix = path.substr(0, pos);
            if (WinError e = model::InsertRegKey(db, Folded(prefix), ToUtf8(prefix), added))
                return e;
            if (pos == std::u16string::npos) break;
        }
        // `added` holds what the last insertion reported, which is the insertion of the key
        // itself.
        if (created) *created = added;
        out.path_ = StoredPath(db, Folded(path));
        return ERROR_SUCCESS;
    });
}

WinError Key::QueryValue(std::u16string_view name, DWORD* type, void* data, DWORD* size) const {
    Value value;
    const WinError error = QueryValue(name, value);
    if (error != ERROR_SUCCESS) return error;
    if (type) *type = value.type;
    const DWORD needed = static_cast<DWORD>(value.data.size());
    // With no size pointer the call can only report the type, and asking to copy data without one
    // is refused. With no data pointer only the size is reported. Example: a 4-byte REG_DWORD
    // queried with *size 2 gives ERROR_MORE_DATA and *size 4, and *type is already set by then.
    if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    if (!data) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, value.data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

WinError Key::QueryValue(std::u16string_view name, Value& out) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    return model::WithDb(false, [&](sqlite3* db) {
        const std::string key = Folded(path_);
        model::RegValueRow row;
        if (!model::ReadRegValue(db, key, Folded(name), row))
            return model::RegKeyExists(db, key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        out = ValueFrom(row);
        return ERROR_SUCCESS;
    });
}

WinError Key::SetValue(std::u16string_view name, DWORD type, const void* data, DWORD size) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    // A size of 0 with null data is allowed and stores a value with no bytes.
    if (size && !data) return ERROR_INVALID_PARAMETER;
    if (IsHiveRoot(path_)) return ERROR_ACCESS_DENIED;
    return model::WithDb(true, [&](sqlite3* db) {
        const std::string key = Folded(path_);
        if (!model::RegKeyExists(db, key)) return ERROR_KEY_DELETED;
        return model::PutRegValue(db, key, Folded(name), ToUtf8(name), type, data, size);
    });
}

WinError Key::DeleteValue(std::u16string_view name) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    return model::WithDb(true, [&](sqlite3* db) {
        const std::string key = Folded(path_);
        bool deleted = false;
        if (WinError e = model::DeleteRegValue(db, key, Folded(name), deleted)) return e;
        if (deleted) return ERROR_SUCCESS;
        return model::RegKeyExists(db, key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    });
}

WinError Key::DeleteTree(std::u16string_view subkey) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    std::u16string target = path_;
    // The subkey is appended as given, without the splitting JoinPath does. An empty name targets
    // this key itself. The root check then refuses HKEY_LOCAL_MACHINE or HKEY_USERS as a target.
    if (!subkey.empty()) target = path_ + u"\\" + std::u16string(subkey);
    if (IsHiveRoot(target)) return ERROR_ACCESS_DENIED;
    return model::WithDb(true, [&](sqlite3* db) {
        const std::string folded = Folded(target);
        // A target that does not exist is ERROR_FILE_NOT_FOUND, even when the target is this key
        // itself.
        if (!model::RegKeyExists(db, folded)) return ERROR_FILE_NOT_FOUND;
        return model::DeleteRegKeyTree(db, folded);
    });
}

WinError Key::SubKeys(std::vector<std::u16string>& names) const {
    names.clear();
    if (!valid()) return ERROR_INVALID_HANDLE;
    return model::WithDb(false, [&](sqlite3* db) {
        const std::string folded = Folded(path_);
        if (!model::RegKeyExists(db, folded)) return ERROR_KEY_DELETED;
        // The store returns keys below this one at every depth, and only the direct children are
        // kept. skip is the length of this key's path plus one backslash. With a path of
        // "HKEY_USERS\A", the entry "HKEY_USERS\A\B" yields "B", while "HKEY_USERS\A\B\C" still
        // has a backslash after skip and is dropped.
        const size_t skip = path_.size() + 1;
        for (const std::string& below : model::ReadRegKeysBelow(db, folded)) {
            const std::u16string child = ToUtf16(below);
            if (child.size() > skip && child.find(u'\\', skip) == std::u16string::npos)
                names.push_back(child.substr(skip));
        }
        return ERROR_SUCCESS;
    });
}

WinError Key::Values(std::vector<Value>& values) const {
    values.clear();
    if (!valid()) return ERROR_INVALID_HANDLE;
    return model::WithDb(false, [&](sqlite3* db) {
        const std::string folded = Folded(path_);
        if (!model::RegKeyExists(db, folded)) return ERROR_KEY_DELETED;
        for (const model::RegValueRow& row : model::ReadRegValues(db, folded))
            values.push_back(ValueFrom(row));
        return ERROR_SUCCESS;
    });
}

// Reads two bytes per code unit in memory order, so an odd last byte is ignored. Every trailing
// NUL is removed, not just one: bytes 'a',0,0,0 give "a".
std::u16string StringFromData(const std::vector<std::uint8_t>& data) {
    std::u16string text(data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// Two bytes per code unit in memory order, plus two zero bytes when withTerminator is set: "ab"
// gives 6 bytes.
std::vector<std::uint8_t> DataFromString(std::u16string_view text, bool withTerminator) {
    std::vector<std::uint8_t> data((text.size() + (withTerminator ? 1 : 0)) * 2, 0);
    if (!text.empty()) std::memcpy(data.data(), text.data(), text.size() * 2);
    return data;
}

}  // namespace plat::reg
