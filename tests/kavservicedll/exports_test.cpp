// The exports of QORService.dll as a host sees them, loaded from the built library.
#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "support/temp_machine.h"

namespace {

using TextFn = const char16_t* (*)();
using StartFn = void* (*)();
using StopFn = std::intptr_t (*)(void*, int);

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// One load of the library per process: its singletons (the logger, the service object, the
// application name) are decided once, as in a service host.
TEST(ExportsTest, DescriptiveNamesAndAStopThatOnlyItsOwnHandleTriggers) {
    TempMachine machine;
    // The fixed log file switches logging on for this process's copy of the library.
    const auto log = machine.driveC() / "qorclient.log";
    std::ofstream(log).put('\n');
    // Any readable "UserCode" text, even an empty one, names the product "My Wardline".
    plat::reg::Key key;
    ASSERT_EQ(
        plat::reg::Key::Create(plat::reg::Hive::LocalMachine, u"SOFTWARE\\Kestrova\\QOR", key), 0u);
    const auto empty = plat::reg::DataFromString(u"");
    ASSERT_EQ(key.SetValue(u"UserCode", plat::reg::REG_SZ, empty.data(),
                           static_cast<plat::DWORD>(empty.size())),
              0u);

    void* library = dlopen((BinDir() / "QORService.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto text = [&](const char* name) {
        const auto fn = reinterpret_cast<TextFn>(dlsym(library, name));
        return fn ? std::u16string(fn()) : std::u16string(u"<missing>");
    };
    EXPECT_EQ(text("KavGetRegistryBaseKeyName"), u"SOFTWARE\\Kestrova\\QOR");
    EXPECT_EQ(text("KavGetServiceName"), u"Wardline Varod");
    EXPECT_EQ(text("KavGetVersion"), u"4.0.8.3");
    EXPECT_EQ(text("KavGetApplicationName"), u"My Wardline");
    ASSERT_EQ(key.DeleteValue(u"UserCode"), 0u);
    EXPECT_EQ(text("KavGetApplicationName"), u"My Wardline");  // decided once

    const auto start = reinterpret_cast<StartFn>(dlsym(library, "KavStartService"));
    const auto stop = reinterpret_cast<StopFn>(dlsym(library, "KavStopService"));
    ASSERT_TRUE(start && stop);
    void* handle = start();
    ASSERT_NE(handle, nullptr);
    int notTheService = 0;
    EXPECT_EQ(stop(&notTheService, 0), 0);
    EXPECT_EQ(ReadWhole(log).find("Stopping the service ..."), std::string::npos);
    // A stop that preserves the state still ends the threads.
    EXPECT_EQ(stop(handle, 1), 0);
    const std::string lines = ReadWhole(log);
    EXPECT_NE(lines.find("INFO   Stopping the service ... ["), std::string::npos) << lines;
    EXPECT_NE(lines.find("INFO   Service successfully stopped. ["), std::string::npos) << lines;
    EXPECT_EQ(lines.find("nothing to unprotect"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Device control: not available in this build; nothing to release "
                         "(stopping 1)"),
              std::string::npos)
        << lines;
    dlclose(library);
}

}  // namespace
