// The real host, service library and guard under the model's service manager, driven through
// the wardline tool as an administrator would.
#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "support/command.h"
#include "support/installed_product.h"

using namespace std::chrono_literals;

namespace {

constexpr char kService[] = "Wardline Varod";
constexpr char kGuard[] = "fenwatch";

class ServiceLifecycleTest : public InstalledProduct {
protected:
    void StartProduct() {
        const auto start = Wardline({"service", "start", kService});
        ASSERT_EQ(start.exitCode, 0) << start.out << start.err;
        ASSERT_TRUE(WaitUntil([] { return Running(u"Wardline Varod"); }, 30s));
        // The service's watch brings its guard up.
        ASSERT_TRUE(WaitUntil([] { return Running(u"fenwatch"); }, 30s));
    }

    // Kills the service's process and waits until it is gone; returns its pid.
    static plat::DWORD Kill(const std::u16string& name) {
        const plat::DWORD pid = StatusOf(name).processId;
        plat::process::Identity identity;
        EXPECT_TRUE(plat::process::IdentityOf(pid, identity));
        EXPECT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
        EXPECT_TRUE(WaitUntil([&] { return !plat::process::IsAlive(identity); }, 10s));
        return pid;
    }

    // No restart may come for a while: long enough for several passes of either watch.
    static bool StaysDown(const std::u16string& name) {
        return !WaitUntil([&] { return StatusOf(name).currentState != plat::scm::SERVICE_STOPPED; },
                          4s);
    }
};

TEST_F(ServiceLifecycleTest, StartLogsTheVersionLineAndAFullStopEndsTheHost) {
    StartProduct();
    const plat::DWORD hostPid = StatusOf(u"Wardline Varod").processId;
    plat::process::Identity host;
    ASSERT_TRUE(plat::process::IdentityOf(hostPid, host));

    const std::regex startLine(
        R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d{4,} INFO   Starting the QOR service\. Version: )"
        R"(4\.0\.8\.3, WinVer: 10\.0\.19045 x64 \[CKAVService::KavStartService KAVService\.cpp:\d+\]\n)");
    EXPECT_TRUE(std::regex_search(ReadLog(), startLine)) << ReadLog();

    const auto stop = Wardline({"service", "stop", "--all"});
    ASSERT_EQ(stop.exitCode, 0) << stop.out << stop.err;
    EXPECT_EQ(StatusOf(u"Wardline Varod").currentState, plat::scm::SERVICE_STOPPED);
    EXPECT_EQ(StatusOf(u"fenwatch").currentState, plat::scm::SERVICE_STOPPED);
    EXPECT_NE(ReadLog().find("INFO   Service successfully stopped. ["), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return !plat::process::IsAlive(host); }, 10s));
}

TEST_F(ServiceLifecycleTest, StoppingOneOfThePairWarnsThatTheOtherRestartsIt) {
    StartProduct();
    const auto stop = Wardline({"service", "stop", kService});
    EXPECT_NE(stop.err.find("fenwatch"), std::string::npos) << stop.err;
    EXPECT_NE(stop.err.find("--all"), std::string::npos) << stop.err;
    // And it does: the guard brings the service back.
    EXPECT_TRUE(WaitUntil([] { return Running(u"Wardline Varod"); }, 20s));
}

TEST_F(ServiceLifecycleTest, EachSideRestartsTheOtherAfterAKill) {
    StartProduct();
    const auto host = Kill(u"Wardline Varod");
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto status = StatusOf(u"Wardline Varod");
            return status.currentState == plat::scm::SERVICE_RUNNING && status.processId != host;
        },
        20s));

    const auto guard = Kill(u"fenwatch");
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto status = StatusOf(u"fenwatch");
            return status.currentState == plat::scm::SERVICE_RUNNING && status.processId != guard;
        },
        20s));
}

TEST_F(ServiceLifecycleTest, StoppingTheGuardEndsItsWatch) {
    StartProduct();
    // End the service's own watch first, or it would start the guard again.
    plat::WinError error = 0;
    auto serviceWatchStop = plat::sync::NamedEvent::CreateOrOpen(u"Global\\kav.evt.stop.42de-BFE2",
                                                                 false, false, error);
    ASSERT_TRUE(serviceWatchStop);
    ASSERT_EQ(serviceWatchStop->Set(), 0u);
    const auto stop = Wardline({"service", "stop", kGuard});
    ASSERT_EQ(stop.exitCode, 0) << stop.err;
    ASSERT_EQ(StatusOf(u"fenwatch").currentState, plat::scm::SERVICE_STOPPED);

    Kill(u"Wardline Varod");
    EXPECT_TRUE(StaysDown(u"Wardline Varod"));
    EXPECT_TRUE(StaysDown(u"fenwatch"));
}

TEST_F(ServiceLifecycleTest, RemovalMarkerEndsBothWatches) {
    // The service's side: the guard, killed, is not started again.
    StartProduct();
    ASSERT_EQ(Wardline({"reg", "add", "HKLM\\SOFTWARE\\Kestrova\\QOR", "/v", "InstallPhase", "/t",
                        "REG_DWORD", "/d", "2", "/f"})
                  .exitCode,
              0);
    Kill(u"fenwatch");
    EXPECT_TRUE(StaysDown(u"fenwatch"));
    Kill(u"Wardline Varod");

    // The guard's side, with the marker as text: the service, killed, is not started again.
    // (The service deletes the marker when it starts, so it is set once both run.)
    StartProduct();
    ASSERT_EQ(Wardline({"reg", "add", "HKLM\\SOFTWARE\\Kestrova\\QOR", "/v", "InstallPhase", "/t",
                        "REG_SZ", "/d", "2", "/f"})
                  .exitCode,
              0);
    Kill(u"Wardline Varod");
    EXPECT_TRUE(StaysDown(u"Wardline Varod"));
}

TEST_F(ServiceLifecycleTest, TheGuardMakesADisabledServiceAutomaticAndStartsIt) {
    ASSERT_EQ(Wardline({"service", "config", kService, "start=", "disabled"}).exitCode, 0);
    const auto start = Wardline({"service", "start", kGuard});
    ASSERT_EQ(start.exitCode, 0) << start.err;
    // The first pass finds the service disabled and makes it automatic; a later pass starts it.
    EXPECT_TRUE(WaitUntil([] { return Running(u"Wardline Varod"); }, 20s));
    const auto status = Wardline({"service", "status", kService});
    EXPECT_NE(status.out.find("AUTO"), std::string::npos) << status.out;
}

}  // namespace
