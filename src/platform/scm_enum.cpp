/*
 * Lists services by walking the subkeys of the services key rather than a table of services. A
 * subkey counts only if its Type DWORD shares a bit with the requested type mask. Each match is
 * then opened through the manager for its status, kept or dropped by whether it is stopped, and
 * given its DisplayName. The list is sorted by case-folded name.
 */
#include "platform/scm_enum.h"

#include <algorithm>

#include "platform/registry.h"
#include "platform/scm_internal.h"
#include "platform/text.h"

namespace plat::scm {

using namespace detail;

namespace {

// A type mask must hold at least one of these bits and no others.
constexpr DWORD kKnownTypes = SERVICE_DRIVER | SERVICE_WIN32;

}  // namespace

WinError EnumServicesStatus(const Manager& manager, DWORD serviceType, DWORD serviceState,
                            std::vector<ServiceEntry>& services) {
    services.clear();
    if (!manager.valid()) return ERROR_INVALID_HANDLE;
    // Each mask must select something known and nothing else. SERVICE_WIN32 passes. 0 fails the
    // first test. SERVICE_WIN32 with any bit outside kKnownTypes fails the second.
    if ((serviceType & kKnownTypes) == 0 || (serviceType & ~kKnownTypes) != 0 ||
        (serviceState & SERVICE_STATE_ALL) == 0 || (serviceState & ~SERVICE_STATE_ALL) != 0)
        return ERROR_INVALID_PARAMETER;
    reg::Key root;
    WinError e = reg::Key::Open(reg::Hive::LocalMachine, kServicesKey, root);
    // No services key means no services, so the result is an empty list rather than an error.
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (e) return e;
    std::vector<std::u16string> names;
    if ((e = root.SubKeys(names))) return e;

    for (const std::u16string& name : names) {
        // A service deleted while the list is read is simply not in it.
        reg::Key key;
        DWORD type = 0;
        if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name), key) != ERROR_SUCCESS ||
            ReadDword(key, u"Type", type) != ERROR_SUCCESS || (type & serviceType) == 0)
            continue;
        Service service;
        e = Service::Open(manager, name, SERVICE_QUERY_STATUS, service);
        // A service the caller may not query, or one that disappears between the registry read and
        // the open, is skipped. Any other failure ends the listing early.
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SERVICE_DOES_NOT_EXIST) continue;
        if (e) return e;
        ServiceEntry entry;
        if ((e = service.QueryStatus(entry.status))) return e;
        const DWORD stateBit =
            entry.status.currentState == SERVICE_STOPPED ? SERVICE_INACTIVE : SERVICE_ACTIVE;
        if ((serviceState & stateBit) == 0) continue;
        entry.serviceName = service.name();
        ReadText(key, u"DisplayName", entry.displayName);
        services.push_back(std::move(entry));
    }
    // std::sort is not stable, so names equal after FoldCase end up in no fixed order.
    std::sort(services.begin(), services.end(), [](const ServiceEntry& a, const ServiceEntry& b) {
        return text::FoldCase(a.serviceName) < text::FoldCase(b.serviceName);
    });
    return ERROR_SUCCESS;
}

}  // namespace plat::scm
