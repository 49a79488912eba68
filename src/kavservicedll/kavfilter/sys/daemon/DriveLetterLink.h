// The drive letter links of the model (dosdevices/<letter>:), as the driver moves them between
// a volume's backing folder and the driver's mount of it.
#pragma once

#include <filesystem>

namespace kavflt {

// Points the letter at `target` (relative to dosdevices/) by renaming a new link over the old
// one, so that a program opening a path on the drive never finds the letter missing. False
// when the link cannot be made.
bool PointDriveLetter(char letter, const std::filesystem::path& target);

// Where the letter's link leads, as an absolute normalised path; empty when there is no link.
std::filesystem::path DriveLetterTarget(char letter);

}  // namespace kavflt
