#include "machine_install.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "errors.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/text.h"
#include "qor/ProductInfo.h"

namespace wardline {

namespace {

using plat::WinError;
using plat::text::ToUtf16;
using plat::text::ToUtf8;

constexpr char16_t kProductSubfolder[] = u"\\Kestrova\\QOR";

struct Deliverable {
    const char16_t* file;
    bool required;  // the rest are delivered by later parts of the build
};

constexpr Deliverable kDeliverables[] = {
    {product::kHostExecutable, true},  {u"QORService.dll", true},
    {product::kGuardExecutable, true}, {u"QORNamedPipesClient.dll", true},
    {u"hwnames.s3db", false},          {u"kavflt", false},
};

struct ProductService {
    const char16_t* name;
    const char16_t* image;  // file name in the product folder
    plat::DWORD serviceType;
    plat::DWORD startType;
    plat::scm::FailureActions failureActions;
};

// The keeper of services with failure actions, beside wardline in the build.
constexpr char16_t kKeeperFile[] = u"scmkeeper";

const ProductService kServices[] = {
    {product::kServiceName,
     product::kHostExecutable,
     plat::scm::SERVICE_WIN32_OWN_PROCESS,
     plat::scm::SERVICE_AUTO_START,
     {}},
    {product::kGuardServiceName,
     product::kGuardExecutable,
     plat::scm::SERVICE_WIN32_OWN_PROCESS,
     plat::scm::SERVICE_AUTO_START,
     {}},
    // The filter driver is started on demand by the main service when it connects. While it
    // is down its drives refuse everything, so it is brought back soon after a failure, every
    // time: the service then reconnects and gives the volumes their actions again.
    {product::kFilterServiceName,
     u"kavflt",
     plat::scm::SERVICE_FILE_SYSTEM_DRIVER,
     plat::scm::SERVICE_DEMAND_START,
     {24 * 3600, {{plat::scm::SC_ACTION_RESTART, 1000}}}},
};

const char* StartTypeText(plat::DWORD startType) {
    return startType == plat::scm::SERVICE_AUTO_START ? "automatic start" : "demand start";
}

// Copies through a temporary name renamed over the target: a running program keeps its old,
// now unlinked, file, where writing into that file would fail (ETXTBSY).
WinError InstallFile(std::u16string_view source, const std::u16string& target) {
    const std::u16string temporary = std::u16string(plat::paths::Folder(target)) + u"." +
                                     std::u16string(plat::paths::FileName(target)) + u".new-" +
                                     ToUtf16(std::to_string(plat::process::CurrentProcessId()));
    if (const WinError e = plat::fs::CopyFile(source, temporary, false)) {
        plat::fs::DeleteFile(temporary);
        return e;
    }
    if (const WinError e =
            plat::fs::MoveFileEx(temporary, target, plat::fs::MOVEFILE_REPLACE_EXISTING)) {
        plat::fs::DeleteFile(temporary);
        return e;
    }
    return plat::ERROR_SUCCESS;
}

// Creates the service, or points an existing one at the new image and gives it its start
// type; `created` tells which.
WinError RegisterService(const plat::scm::Manager& manager, const ProductService& entry,
                         const std::u16string& image, bool& created) {
    using namespace plat::scm;
    Service service;
    created = false;
    const WinError e = Service::Open(manager, entry.name, SERVICE_CHANGE_CONFIG, service);
    if (e == plat::ERROR_SERVICE_DOES_NOT_EXIST) {
        created = true;
        return Service::Create(manager, entry.name, entry.name, SERVICE_CHANGE_CONFIG,
                               entry.serviceType, entry.startType, image, service);
    }
    if (e) return e;
    return service.ChangeConfig(entry.serviceType, entry.startType, SERVICE_NO_CHANGE, image);
}

WinError SetFailureActions(const plat::scm::Manager& manager, const ProductService& entry) {
    using namespace plat::scm;
    Service service;
    if (const WinError e =
            Service::Open(manager, entry.name, SERVICE_CHANGE_CONFIG | SERVICE_START, service))
        return e;
    return service.ChangeFailureActions(entry.failureActions);
}

// Puts the keeper in the system folder, where the service manager runs it from; false when
// this build has none.
WinError InstallKeeper(const std::u16string& sourceFolder, bool& installed) {
    installed = false;
    if (!plat::fs::FileExists(sourceFolder + kKeeperFile)) return plat::ERROR_SUCCESS;
    const std::u16string target = plat::scm::kServiceKeeperImage;
    if (const WinError e = InstallFile(sourceFolder + kKeeperFile, target)) return e;
    installed = true;
    return plat::ERROR_SUCCESS;
}

}  // namespace

int RunInstall() {
    if (!ModelPresent()) return kExitFailure;

    std::u16string self;
    if (const WinError e = plat::process::CurrentExecutablePath(self))
        return ReportError("cannot find the running wardline", e);
    const std::u16string sourceFolder(plat::paths::Folder(self));

    // Every required file is checked before anything is replaced, so that a build missing one
    // leaves an earlier installation whole.
    std::vector<std::u16string> files;
    for (const Deliverable& deliverable : kDeliverables) {
        if (plat::fs::FileExists(sourceFolder + deliverable.file)) {
            files.emplace_back(deliverable.file);
        } else if (deliverable.required) {
            return ReportError(
                ToUtf8(deliverable.file) + " is not beside wardline in " + ToUtf8(sourceFolder),
                plat::ERROR_FILE_NOT_FOUND);
        }
    }

    std::u16string programFiles;
    if (const WinError e =
            plat::folders::GetFolderPath(plat::folders::Folder::ProgramFiles, true, programFiles))
        return ReportError("cannot find the Program Files folder", e);
    const std::u16string productFolder = programFiles + kProductSubfolder;
    if (const WinError e = plat::fs::CreateDirectories(productFolder))
        return ReportError("cannot create " + ToUtf8(productFolder), e);

    for (const std::u16string& file : files) {
        const std::u16string target = productFolder + u"\\" + file;
        if (const WinError e = InstallFile(sourceFolder + file, target))
            return ReportError("cannot install " + ToUtf8(target), e);
        std::cout << "installed " << ToUtf8(target) << '\n';
    }

    bool keeperInstalled = false;
    if (const WinError e = InstallKeeper(sourceFolder, keeperInstalled))
        return ReportError("cannot install " + ToUtf8(plat::scm::kServiceKeeperImage), e);
    if (keeperInstalled)
        std::cout << "installed " << ToUtf8(plat::scm::kServiceKeeperImage) << '\n';

    plat::scm::Manager manager;
    if (const WinError e = plat::scm::Manager::Open(plat::scm::SC_MANAGER_ALL_ACCESS, manager))
        return ReportError("cannot open the service control manager", e);
    for (const ProductService& entry : kServices) {
        // A service whose image this build does not deliver is not registered.
        if (std::find(files.begin(), files.end(), entry.image) == files.end()) continue;
        const std::u16string image = productFolder + u"\\" + entry.image;
        bool created = false;
        if (const WinError e = RegisterService(manager, entry, image, created))
            return ReportError("cannot register the service \"" + ToUtf8(entry.name) + "\"", e);
        std::cout << (created ? "registered" : "updated") << " the service \"" << ToUtf8(entry.name)
                  << "\": " << ToUtf8(image) << ", " << StartTypeText(entry.startType) << '\n';
        if (const WinError e = SetFailureActions(manager, entry))
            return ReportError(
                "cannot set the failure actions of the service \"" + ToUtf8(entry.name) + "\"", e);
        for (const plat::scm::ScAction& action : entry.failureActions.actions)
            if (action.type == plat::scm::SC_ACTION_RESTART)
                std::cout << "the service \"" << ToUtf8(entry.name) << "\" is restarted "
                          << action.delayMs << " ms after a failure\n";
    }

    plat::reg::Key key;
    if (const WinError e =
            plat::reg::Key::Create(plat::reg::Hive::LocalMachine, product::kRegistryBaseKey, key))
        return ReportError("cannot create the key HKLM\\" + ToUtf8(product::kRegistryBaseKey), e);
    std::cout << "registry key " << ToUtf8(key.path()) << " is in place\n";
    return kExitOk;
}

}  // namespace wardline
