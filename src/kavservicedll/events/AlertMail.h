// The text of the e-mail that tells the administrator a blocked device was connected.
#pragma once

#include <string>
#include <string_view>

class DeviceObject;

// The alert for `device`, naming the logged-on user and the computer, in UTF-8; at most 4095
// UTF-16 characters of it are kept.
std::string AlertMailText(std::string_view user, std::string_view computer,
                          const DeviceObject& device);
