// The registry of the workstation model: keys and typed values kept in machine.db. Key paths
// compare without regard to case; value types and bytes are kept exactly as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace plat::reg {

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// HKEY_CLASSES_ROOT is the view of HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on a workstation
// without per-user classes.
enum class Hive { LocalMachine, ClassesRoot, Users };

// Splits "HKLM\SOFTWARE\X" or "HKEY_LOCAL_MACHINE\SOFTWARE\X" into hive and subkey.
bool ParseKeyPath(std::u16string_view full, Hive& hive, std::u16string& subkey);

// Registry type names as the reg command prints them ("REG_SZ", ...); empty for unknown types.
std::string TypeName(DWORD type);
bool TypeFromName(std::string_view name, DWORD& type);

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
};

// An open key. It names the key by path; an operation on a key deleted since it was opened
// fails with ERROR_KEY_DELETED.
class Key {
public:
    Key() = default;

    static WinError Open(Hive hive, std::u16string_view subkey, Key& out);
    // Creates the key and its missing ancestors; opening an existing key is not an error.
    static WinError Create(Hive hive, std::u16string_view subkey, Key& out,
                           bool* created = nullptr);

    bool valid() const { return !path_.empty(); }
    // Full path with the stored case, "HKEY_LOCAL_MACHINE\SOFTWARE\...".
    const std::u16string& path() const { return path_; }

    // Windows query semantics: data null asks for the size; a buffer smaller than the value
    // gives ERROR_MORE_DATA with *size set to the size needed. type may be null.
    WinError QueryValue(std::u16string_view name, DWORD* type, void* data, DWORD* size) const;
    WinError QueryValue(std::u16string_view name, Value& out) const;
    WinError SetValue(std::u16string_view name, DWORD type, const void* data, DWORD size) const;
    WinError DeleteValue(std::u16string_view name) const;
    // Deletes the named subkey with everything below it; an empty name deletes this key.
    WinError DeleteTree(std::u16string_view subkey) const;
    WinError SubKeys(std::vector<std::u16string>& names) const;
    WinError Values(std::vector<Value>& values) const;

private:
    std::u16string path_;
};

// Convenience for values stored as REG_SZ texts: the text without its terminating NUL.
std::u16string StringFromData(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> DataFromString(std::u16string_view text, bool withTerminator = true);

}  // namespace plat::reg
