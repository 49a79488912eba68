// The computer-name query under the service's machine identity.
#pragma once

#include <string>

#include "kavservicedll/core/Logger.h"

class CNetUtils {
public:
    // The computer's NetBIOS name. On failure an ERROR line goes to `log` and the name is empty.
    static bool GetName(std::u16string& name, Logger& log = Logger::Instance());
};
