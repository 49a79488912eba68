/*
 * Loads device templates from the devices folder under BinDir, or parses edited template text, and
 * plugs them into the model, turning load, parse or plug errors into non-fatal test failures.
 */
#include "support/devices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_machine.h"

plat::devices::Change PlugTemplate(const std::string& name,
                                   const plat::devices::PlugOptions& options) {
    plat::devices::DeviceTemplate device;
    std::string message;
    plat::devices::Change change;
    if (!plat::devices::LoadTemplate(BinDir() / "devices" / (name + ".json"), device, message)) {
        ADD_FAILURE() << message;
        return change;
    }
    // A nonzero WinError is a failure; the change is still returned as Plug left it.
    if (const plat::WinError e = plat::devices::Plug(device, options, change, message))
        ADD_FAILURE() << "plug " << name << ": error " << e << ": " << message;
    return change;
}

std::string TemplateText(const std::string& name) {
    std::ifstream in(BinDir() / "devices" / (name + ".json"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A missing or unreadable file leaves the text empty, which fails this check.
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

std::string WithNodeMembers(std::string json, const std::string& idStart,
                            const std::string& extra) {
    // The search is for literal text with exactly one space after the colon; other spacing is not
    // found.
    const std::string key = "\"instanceId\": \"" + idStart;
    const size_t at = json.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    // Only the first match changes: inserting before the key puts `extra` ahead of instanceId,
    // e.g. `"needsRestart": true, "instanceId": "...`.
    if (at != std::string::npos) json.insert(at, extra + ", ");
    return json;
}

plat::devices::Change PlugTemplateJson(const std::string& json) {
    plat::devices::DeviceTemplate device;
    std::string message;
    plat::devices::Change change;
    if (!plat::devices::ParseTemplate(json, "test", device, message)) {
        ADD_FAILURE() << message;
        return change;
    }
    if (const plat::WinError e = plat::devices::Plug(device, {}, change, message))
        ADD_FAILURE() << "plug: error " << e << ": " << message;
    return change;
}
