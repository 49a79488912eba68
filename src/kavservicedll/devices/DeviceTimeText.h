// The device times as stored with a device: "YYYY-MM-DD HH:MM:SS", UTC.
#pragma once

#include <string>
#include <string_view>

#include "platform/time.h"

std::string FormatDeviceTime(const plat::time::SYSTEMTIME& time);

// Reads from a zero time: decimal fields, '-' or '/' between the date's, one blank, ':' between
// the time's. At the first other separator (or the end before the seconds) it stops and fails,
// keeping the fields read so far in `time`.
bool ParseDeviceTime(std::string_view text, plat::time::SYSTEMTIME& time);
