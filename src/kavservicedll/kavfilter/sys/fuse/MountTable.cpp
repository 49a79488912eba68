/*
 * Reads /proc/self/mountinfo line by line and collects the type of each mount whose mount point
 * equals the path, in the order the file lists them. The mount point is the fifth field, compared
 * after undoing its octal escapes; the type is the first field after " - ", since a varying number
 * of optional fields comes before it.
 */
#include "kavservicedll/kavfilter/sys/fuse/MountTable.h"

#include <fstream>
#include <sstream>

namespace kavflt {

namespace {

// /proc/self/mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string UnescapeMountField(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded, e.g. \040 becomes a blank;
        // anything else is kept as written.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                text.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

}  // namespace

std::vector<std::string> MountTypesAt(const std::string& path) {
    std::vector<std::string> types;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (UnescapeMountField(mountPoint) != path) continue;
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream rest(line.substr(separator + 3));
        std::string type;
        rest >> type;
        types.push_back(type);
    }
    return types;
}

}  // namespace kavflt
