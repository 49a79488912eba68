// The exports of QORService.dll that the service host calls.
#include <cstdint>

#include "kavservicedll/core/ApplicationSettings.h"
#include "kavservicedll/core/KAVService.h"
#include "qor/ProductInfo.h"

#define KAV_EXPORT extern "C" __attribute__((visibility("default")))

KAV_EXPORT void* KavStartService() {
    CKAVService& service = CKAVService::Instance();
    service.KavStartService();
    return &service;
}

KAV_EXPORT std::intptr_t KavStopService(void* handle, int preserve) {
    CKAVService& service = CKAVService::Instance();
    if (handle == &service) service.KavStopService(preserve);
    return 0;
}

KAV_EXPORT const char16_t* KavGetRegistryBaseKeyName() {
    return product::kRegistryBaseKey;
}

KAV_EXPORT const char16_t* KavGetServiceName() {
    return product::kServiceName;
}

KAV_EXPORT const char16_t* KavGetVersion() {
    return product::kVersion;
}

// Decided once per process: any readable "UserCode" text, even an empty one, selects the
// other product name.
KAV_EXPORT const char16_t* KavGetApplicationName() {
    static const char16_t* const name = [] {
        std::u16string userCode;
        return ApplicationSettings::Instance().GetString(u"UserCode", userCode)
                   ? product::kUserCodeApplicationName
                   : product::kApplicationName;
    }();
    return name;
}
