// File digest speed: md5_of_file over a 256 MiB file beside /usr/bin/md5sum of the same file,
// run as a process, in the same run; and the digest of the same bytes already in memory, the
// bound that the crypto library sets. All figures are warm: the file is read once before any
// timing, so both readers take it from the page cache. Wall-clock time throughout, since
// md5sum spends its time in another process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kavservicedll/core/Logger.h"
#include "kavservicedll/events/FileHashing.h"
#include "platform/paths.h"
#include "support/command.h"
#include "support/temp_machine.h"

namespace {

constexpr std::int64_t kFileSize = std::int64_t{256} << 20;
constexpr char16_t kPath[] = u"C:\\bench\\large.bin";
constexpr char kMd5sum[] = "/usr/bin/md5sum";

// Pseudo-random bytes, so that no layer below can make the file cheaper than real content.
std::vector<char> Content() {
    std::vector<char> bytes(kFileSize);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&bytes[i], &state, 8);
    }
    return bytes;
}

struct LargeFile {
    LargeFile() : content(Content()) {
        std::filesystem::create_directories(machine.driveC() / "bench");
        host = *plat::paths::ToHost(kPath);
        std::ofstream(host, std::ios::binary).write(content.data(), kFileSize);
        RunCommand(kMd5sum, {host.string()});  // into the page cache
    }
    TempMachine machine;
    std::vector<char> content;
    std::filesystem::path host;
};

LargeFile& TheFile() {
    static LargeFile file;
    return file;
}

void BM_Md5OfFile(benchmark::State& state) {
    const RetryWait noWait = [](std::chrono::milliseconds) {};
    TheFile();
    for (auto _ : state) {
        FileDigestCache cache;  // a fresh one, or the remembered digest would skip the read
        std::string digest;
        md5_of_file(kPath, digest, cache, noWait, Logger::Instance());
        if (digest.size() != 32) state.SkipWithError("no digest");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Md5sumProcess(benchmark::State& state) {
    const std::string host = TheFile().host.string();
    for (auto _ : state) {
        const CommandResult result = RunCommand(kMd5sum, {host});
        if (result.exitCode != 0) state.SkipWithError("md5sum failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Md5OfBufferInMemory(benchmark::State& state) {
    const std::vector<char>& content = TheFile().content;
    for (auto _ : state) benchmark::DoNotOptimize(md5_of_buffer(content.data(), content.size()));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_Md5OfFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Md5sumProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Md5OfBufferInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Prints as the console does and keeps each benchmark's rate for the comparison at the end.
class RateKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (!run.error_occurred && rate != run.counters.end())
                rates[run.benchmark_name()] = rate->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The median of repetitions when there are any, else the one run.
    auto rateOf = [&](const std::string& name) {
        const auto median = reporter.rates.find(name + "_median");
        return median != reporter.rates.end() ? median : reporter.rates.find(name);
    };
    const auto ours = rateOf("BM_Md5OfFile/min_time:3.000/real_time");
    const auto theirs = rateOf("BM_Md5sumProcess/min_time:3.000/real_time");
    if (ours != reporter.rates.end() && theirs != reporter.rates.end()) {
        constexpr double kMiB = 1 << 20;
        std::printf("\nmd5_of_file %.0f MiB/s, md5sum %.0f MiB/s (warm page cache): ratio %.2f\n",
                    ours->second / kMiB, theirs->second / kMiB, ours->second / theirs->second);
    }
    benchmark::Shutdown();
    return 0;
}
