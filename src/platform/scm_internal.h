// What the service manager's own files share: the service's registry key, its status as the
// manager sees it, and its image. Not for components.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/model/service_store.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/win_types.h"

struct sqlite3;

namespace plat::scm::detail {

// The environment that tells a service process its name, and a keeper the image it keeps.
inline constexpr char kServiceNameEnv[] = "WARDLINE_SERVICE_NAME";
inline constexpr char kServiceImageEnv[] = "WARDLINE_SERVICE_IMAGE";

// HKLM\SYSTEM\CurrentControlSet\Services: one subkey a service.
inline constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

std::int64_t WallMs();
// The name as the status table keys it.
std::string Folded(std::u16string_view name);
// HKLM\SYSTEM\CurrentControlSet\Services\<name>.
std::u16string KeyPath(std::u16string_view name);
WinError ReadDword(const reg::Key& key, const char16_t* name, DWORD& value);
// A REG_SZ or REG_EXPAND_SZ value as it is stored, without expanding it.
WinError ReadText(const reg::Key& key, const char16_t* name, std::u16string& text);
// The status as the manager knows it: a service whose process has ended without reporting
// SERVICE_STOPPED is stopped (ERROR_PROCESS_ABORTED), and is written so.
WinError EffectiveRow(sqlite3* db, const std::string& folded, model::ServiceStatusRow& row);
// The failure actions of the service, without an access check; none when it has none.
WinError ReadFailureActions(std::u16string_view name, FailureActions& actions);
// Whether a failure leads to a restart.
bool RestartsOnFailure(const FailureActions& actions);
// The host path of the service's image.
WinError ResolveImage(std::u16string_view name, std::filesystem::path& image);

}  // namespace plat::scm::detail
