// Plugging template devices into a test's workstation model from inside the test process.
#pragma once

#include <string>

#include "platform/sim/device_sim.h"

// Plugs the installed template `name`; fails the test (and returns an empty change) on error.
plat::devices::Change PlugTemplate(const std::string& name,
                                   const plat::devices::PlugOptions& options = {});

// The installed template `name` as JSON text, to be edited by a test.
std::string TemplateText(const std::string& name);
// `json` with the members `extra` ("\"needsRestart\": true") added to the node whose
// "instanceId" text (as written in the JSON, backslashes doubled) starts with `idStart`.
std::string WithNodeMembers(std::string json, const std::string& idStart, const std::string& extra);
// Plugs a device made from template text; fails the test on error.
plat::devices::Change PlugTemplateJson(const std::string& json);
