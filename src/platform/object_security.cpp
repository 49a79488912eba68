/*
 * Both entry points accept only the DACL part. They resolve the variant against the stated object
 * type, then forward to the service's or file's own security methods. A type that does not match
 * the alternative held, a null pointer, or an object that is not valid or open all end in
 * ERROR_INVALID_HANDLE.
 */
#include "platform/object_security.h"

namespace plat::security {

namespace {

// The service or the file behind `object` when `type` names what it is; both null otherwise.
struct Resolved {
    scm::Service* service = nullptr;
    fs::File* file = nullptr;
};

// For example, SE_SERVICE with an fs::File* alternative leaves both pointers null.
Resolved Resolve(SecuredObject object, SE_OBJECT_TYPE type) {
    Resolved resolved;
    if (type == SE_SERVICE && std::holds_alternative<scm::Service*>(object))
        resolved.service = std::get<scm::Service*>(object);
    if (type == SE_FILE_OBJECT && std::holds_alternative<fs::File*>(object))
        resolved.file = std::get<fs::File*>(object);
    return resolved;
}

}  // namespace

WinError GetSecurityInfo(SecuredObject object, SE_OBJECT_TYPE type, DWORD securityInfo, Acl& dacl) {
    if (securityInfo != DACL_SECURITY_INFORMATION) return ERROR_NOT_SUPPORTED;
    const Resolved resolved = Resolve(object, type);
    // A service that is not valid falls through to the file check. That check also fails, because
    // the file pointer is null whenever the service pointer is set.
    if (resolved.service && resolved.service->valid()) return resolved.service->QuerySecurity(dacl);
    if (resolved.file && resolved.file->IsOpen()) return resolved.file->GetSecurity(dacl);
    return ERROR_INVALID_HANDLE;
}

WinError SetSecurityInfo(SecuredObject object, SE_OBJECT_TYPE type, DWORD securityInfo,
                         const Acl& dacl) {
    if (securityInfo != DACL_SECURITY_INFORMATION) return ERROR_NOT_SUPPORTED;
    const Resolved resolved = Resolve(object, type);
    if (resolved.service && resolved.service->valid()) return resolved.service->SetSecurity(dacl);
    if (resolved.file && resolved.file->IsOpen()) return resolved.file->SetSecurity(dacl);
    return ERROR_INVALID_HANDLE;
}

}  // namespace plat::security
