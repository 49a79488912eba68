// The product's fixed names and version: the one source for the service, its host, the guard,
// the filter driver and the wardline tool.
#pragma once

namespace product {

inline constexpr char16_t kServiceName[] = u"Wardline Varod";
inline constexpr char16_t kGuardServiceName[] = u"fenwatch";
inline constexpr char16_t kFilterServiceName[] = u"KavFlt";
inline constexpr char16_t kApplicationName[] = u"Wardline Varod";
inline constexpr char16_t kUserCodeApplicationName[] = u"My Wardline";
inline constexpr char16_t kVersion[] = u"4.0.8.3";
inline constexpr char kVersionNarrow[] = "4.0.8.3";
inline constexpr char16_t kRegistryBaseKey[] = u"SOFTWARE\\Kestrova\\QOR";
inline constexpr char16_t kGuardExecutable[] = u"fenwatch.exe";
inline constexpr char16_t kHostExecutable[] = u"QORService.exe";
inline constexpr char16_t kServiceLibrary[] = u"QORService.dll";
// Signalled to end the service's watch over the guard, and the guard's watch over the service.
inline constexpr char16_t kServiceWatchStopEvent[] = u"Global\\kav.evt.stop.42de-BFE2";
inline constexpr char16_t kGuardWatchStopEvent[] = u"Global\\kav.evt.stop.9B10DC7E";

}  // namespace product
