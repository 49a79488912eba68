// The version of the modelled Windows, as RtlGetVersion reports it.
#pragma once

#include "platform/win_types.h"

namespace plat {

struct OsVersion {
    DWORD major = 0;
    DWORD minor = 0;
    DWORD build = 0;
};

// From the model's HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion.
WinError GetOsVersion(OsVersion& version);

}  // namespace plat
