// Device templates are data files anyone can drop beside the tool: whatever a file holds, the
// parser must end in a template or in a message that names the file, never in a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sim/device_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string source = "fuzzed.json";
    plat::devices::DeviceTemplate parsed;
    std::string message;
    if (plat::devices::ParseTemplate(text, source, parsed, message)) {
        // Plugging builds paths from the instance id's parts: an accepted one has them.
        const std::string& id = parsed.device.row.instanceId;
        if (id.find('\\') == std::string::npos || id.front() == '\\' || id.back() == '\\')
            std::abort();
    } else if (message.rfind(source, 0) != 0) {
        std::abort();  // a refusal must say which file it is about
    }
    return 0;
}
