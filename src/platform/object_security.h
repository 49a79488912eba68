// GetSecurityInfo / SetSecurityInfo for the DACL of an open object: a service or a file,
// folder or volume handle, named with its object type as Windows names it.
#pragma once

#include <variant>

#include "platform/fs.h"
#include "platform/scm.h"
#include "platform/security.h"

namespace plat::security {

enum SE_OBJECT_TYPE : DWORD {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT = 1,
    SE_SERVICE = 2,
};

inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x00000004;

using SecuredObject = std::variant<scm::Service*, fs::File*>;

// Only DACL_SECURITY_INFORMATION is kept by the model (ERROR_NOT_SUPPORTED for any other
// part). A type that is not the handle's, or a null handle, fails with ERROR_INVALID_HANDLE.
WinError GetSecurityInfo(SecuredObject object, SE_OBJECT_TYPE type, DWORD securityInfo, Acl& dacl);
WinError SetSecurityInfo(SecuredObject object, SE_OBJECT_TYPE type, DWORD securityInfo,
                         const Acl& dacl);

}  // namespace plat::security
