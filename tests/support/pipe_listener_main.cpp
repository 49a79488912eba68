// A stand-in for the tray notifier or the console in tests: serves one logical pipe of the
// workstation named by $WARDLINE_MACHINE and appends every message it receives, in UTF-8, as
// one line of the file it is given. Runs until it is killed.
//
// Usage: pipe_listener NAME FILE
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/global_memory.h"
#include "platform/text.h"
#include "qor/pipes/QORNamedPipesClient.h"

namespace {

std::FILE* g_out = nullptr;

qorpipes::HRESULT Record(const void* request, plat::memory::HGLOBAL*, std::uint32_t*, void*) {
    const std::string line = plat::text::ToUtf8(static_cast<const char16_t*>(request));
    std::fprintf(g_out, "%s\n", line.c_str());
    std::fflush(g_out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pipe_listener NAME FILE\n");
        return 2;
    }
    g_out = std::fopen(argv[2], "a");
    if (!g_out) return 1;
    const std::u16string name = plat::text::ToUtf16(argv[1]);
    if (KavStartPipeServer(name.c_str(), &Record, nullptr) != 0) return 1;
    for (;;) pause();
}
