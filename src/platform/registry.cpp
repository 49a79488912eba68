#include "platform/registry.h"

#include <sqlite3.h>
#include <cstring>

#include "platform/model/model.h"
#include "platform/sqlite_stmt.h"
#include "platform/text.h"

namespace plat::reg {

namespace {

using text::FoldCase;
using text::ToUtf16;
using text::ToUtf8;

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

std::string Folded(std::u16string_view path) {
    return ToUtf8(FoldCase(path));
}

bool KeyExists(sqlite3* db, const std::string& folded) {
    SqliteStmt stmt(db, "SELECT 1 FROM reg_keys WHERE path_folded=?");
    stmt.bind(1, folded);
    return stmt.step() == SQLITE_ROW;
}

// The stored spelling of an existing key, or empty.
std::u16string StoredPath(sqlite3* db, const std::string& folded) {
    SqliteStmt stmt(db, "SELECT path FROM reg_keys WHERE path_folded=?");
    stmt.bind(1, folded);
    return stmt.step() == SQLITE_ROW ? ToUtf16(stmt.text(0)) : std::u16string();
}

// Range bounds that select every key strictly below `folded` (a backslash is 0x5C, ']' 0x5D).
std::pair<std::string, std::string> DescendantRange(const std::string& folded) {
    return {folded + "\\", folded + "]"};
}

}  // namespace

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
        SqliteStmt insert(db, "INSERT OR IGNORE INTO reg_keys(path_folded, path) VALUES(?, ?)");
        // Every ancestor, then the key itself; existing ones keep their spelling.
        for (size_t pos = path.find(u'\\');; pos = path.find(u'\\', pos + 1)) {
            const std::u16string prefix = path.substr(0, pos);
            insert.reset();
            insert.bind(1, Folded(prefix)).bind(2, ToUtf8(prefix));
            if (insert.step() != SQLITE_DONE) return ERROR_DATABASE_FAILURE;
            if (pos == std::u16string::npos) break;
        }
        if (created) *created = sqlite3_changes(db) > 0;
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
        SqliteStmt stmt(db,
                        "SELECT name, type, data FROM reg_values WHERE key_folded=? AND "
                        "name_folded=?");
        stmt.bind(1, key).bind(2, Folded(name));
        if (stmt.step() != SQLITE_ROW)
            return KeyExists(db, key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        out.name = ToUtf16(stmt.text(0));
        out.type = static_cast<DWORD>(stmt.int64(1));
        out.data = stmt.blob(2);
        return ERROR_SUCCESS;
    });
}

WinError Key::SetValue(std::u16string_view name, DWORD type, const void* data, DWORD size) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    if (size && !data) return ERROR_INVALID_PARAMETER;
    return model::WithDb(true, [&](sqlite3* db) {
        const std::string key = Folded(path_);
        if (!KeyExists(db, key)) return ERROR_KEY_DELETED;
        // A value keeps the spelling of its first writer, as on Windows.
        SqliteStmt stmt(db,
                        "INSERT INTO reg_values(key_folded, name_folded, name, type, data) "
                        "VALUES(?, ?, ?, ?, ?) ON CONFLICT(key_folded, name_folded) DO UPDATE "
                        "SET type=excluded.type, data=excluded.data");
        static const std::uint8_t kEmpty = 0;
        stmt.bind(1, key).bind(2, Folded(name)).bind(3, ToUtf8(name)).bind(4, type);
        stmt.bindBlob(5, size ? data : &kEmpty, size);
        return stmt.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
    });
}

WinError Key::DeleteValue(std::u16string_view name) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    return model::WithDb(true, [&](sqlite3* db) {
        const std::string key = Folded(path_);
        SqliteStmt stmt(db, "DELETE FROM reg_values WHERE key_folded=? AND name_folded=?");
        stmt.bind(1, key).bind(2, Folded(name));
        if (stmt.step() != SQLITE_DONE) return ERROR_DATABASE_FAILURE;
        if (sqlite3_changes(db) > 0) return ERROR_SUCCESS;
        return KeyExists(db, key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    });
}

WinError Key::DeleteTree(std::u16string_view subkey) const {
    if (!valid()) return ERROR_INVALID_HANDLE;
    std::u16string target = path_;
    if (!subkey.empty()) target = path_ + u"\\" + std::u16string(subkey);
    return model::WithDb(true, [&](sqlite3* db) {
        const std::string folded = Folded(target);
        if (!KeyExists(db, folded)) return ERROR_FILE_NOT_FOUND;
        const auto [low, high] = DescendantRange(folded);
        SqliteStmt stmt(db,
                        "DELETE FROM reg_keys WHERE path_folded=? OR (path_folded>=? AND "
                        "path_folded<?)");
        stmt.bind(1, folded).bind(2, low).bind(3, high);
        return stmt.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_DATABASE_FAILURE;
    });
}

WinError Key::SubKeys(std::vector<std::u16string>& names) const {
    names.clear();
    if (!valid()) return ERROR_INVALID_HANDLE;
    return model::WithDb(false, [&](sqlite3* db) {
        const std::string folded = Folded(path_);
        if (!KeyExists(db, folded)) return ERROR_KEY_DELETED;
        const auto [low, high] = DescendantRange(folded);
        SqliteStmt stmt(db,
                        "SELECT path FROM reg_keys WHERE path_folded>=? AND path_folded<? ORDER "
                        "BY path_folded");
        stmt.bind(1, low).bind(2, high);
        const size_t skip = path_.size() + 1;
        while (stmt.step() == SQLITE_ROW) {
            const std::u16string child = ToUtf16(stmt.text(0));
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
        if (!KeyExists(db, folded)) return ERROR_KEY_DELETED;
        SqliteStmt stmt(db,
                        "SELECT name, type, data FROM reg_values WHERE key_folded=? ORDER BY "
                        "rowid");
        stmt.bind(1, folded);
        while (stmt.step() == SQLITE_ROW)
            values.push_back(
                {ToUtf16(stmt.text(0)), static_cast<DWORD>(stmt.int64(1)), stmt.blob(2)});
        return ERROR_SUCCESS;
    });
}

std::u16string StringFromData(const std::vector<std::uint8_t>& data) {
    std::u16string text(data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

std::vector<std::uint8_t> DataFromString(std::u16string_view text, bool withTerminator) {
    std::vector<std::uint8_t> data((text.size() + (withTerminator ? 1 : 0)) * 2, 0);
    if (!text.empty()) std::memcpy(data.data(), text.data(), text.size() * 2);
    return data;
}

}  // namespace plat::reg
