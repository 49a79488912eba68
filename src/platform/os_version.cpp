/*
 * GetOsVersion fills OsVersion from three values of the CurrentVersion key: major and minor as
 * DWORDs, the build as text parsed into a number.
 */
#include "platform/os_version.h"

#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"

namespace plat {

WinError GetOsVersion(OsVersion& version) {
    // Fields not yet read stay zero when a later step fails.
    version = OsVersion();
    reg::Key key;
    if (WinError e = reg::Key::Open(reg::Hive::LocalMachine,
                                    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", key))
        return e;
    // The size goes in by pointer and is set again before each read, so each query starts with a
    // full DWORD.
    DWORD size = sizeof(DWORD);
    if (WinError e = key.QueryValue(u"CurrentMajorVersionNumber", nullptr, &version.major, &size))
        return e;
    size = sizeof(DWORD);
    if (WinError e = key.QueryValue(u"CurrentMinorVersionNumber", nullptr, &version.minor, &size))
        return e;
    reg::Value build;
    if (WinError e = key.QueryValue(u"CurrentBuildNumber", build)) return e;
    const std::string digits = text::ToUtf8(reg::StringFromData(build.data));
    // strtoul stops at the first non-digit, so "19045" gives 19045 and text without leading digits
    // gives 0.
    version.build = static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 10));
    return ERROR_SUCCESS;
}

}  // namespace plat
