/*
 * Validates and decodes the little-endian buffers of the control requests. Each parser checks the
 * pointer, the size and the field ranges before it writes its output, so a rejected request leaves
 * the output as it was.
 */
#include "kavservicedll/kavfilter/sys/ControlRequests.h"

#include "kavservicedll/kavfilter/sys/interface/LittleEndian.h"

namespace kavflt {

namespace {

// A 12-byte header holds the total size at offset 0, the action byte at 2, three character counts
// at 4, 6 and 8, and the force flag at 10. Three UTF-16 texts follow it back to back. The minimum
// of 14 bytes is the header plus one NUL.
constexpr std::size_t kVolumeActionHeaderSize = 12;
constexpr std::size_t kVolumeActionMinimumSize = 14;
constexpr std::size_t kProcessListSize = 8;
constexpr std::size_t kDefaultActionSize = 8;
constexpr std::uint32_t kDefaultActionTag = 8;

// charIndex counts UTF-16 units from the start of the texts, 2 bytes each.
bool EndsWithNul(const std::uint8_t* texts, std::size_t charIndex) {
    return le::ReadU16(texts + 2 * charIndex) == 0;
}

}  // namespace

NTSTATUS ParseSetVolumeAction(const std::uint8_t* input, std::size_t size,
                              SetVolumeActionInput& request) {
    if (input == nullptr || size < kVolumeActionMinimumSize) return STATUS_INVALID_PARAMETER;
    const std::size_t total = le::ReadU16(input);
    const std::size_t c1 = le::ReadU16(input + 4);
    const std::size_t c2 = le::ReadU16(input + 6);
    const std::size_t c3 = le::ReadU16(input + 8);
    const std::uint16_t force = le::ReadU16(input + 10);
    // The volume name needs at least its NUL: with none, the first terminator check would
    // read in front of the texts.
    if (c1 == 0 || total < kVolumeActionMinimumSize + 2 * (c1 + c2 + c3) || total > size ||
        force > 1) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::uint8_t* texts = input + kVolumeActionHeaderSize;
    // The counts include each text's NUL. When c2 is 0, the second check reads the first text's
    // terminator again.
    if (!EndsWithNul(texts, c1 - 1) || !EndsWithNul(texts, c1 + c2 - 1) ||
        !EndsWithNul(texts, c1 + c2 + c3 - 1)) {
        return STATUS_INVALID_PARAMETER;
    }
    request.action = input[2];
    request.volumeName = le::ReadText(texts, c1);
    if (c3 > 0) {
        // The device id comes after the volume name and the second text; the second text is
        // skipped and never read.
        request.deviceId = le::ReadText(texts + 2 * (c1 + c2), c3);
    } else {
        request.deviceId.reset();
    }
    request.force = force == 1;
    return STATUS_SUCCESS;
}

NTSTATUS ParseVolumeName(const std::uint8_t* input, std::size_t size, std::u16string& name) {
    // The size must be a whole number of UTF-16 units ending in a NUL. For example, "E:" with its
    // NUL is 6 bytes and gives 3 units.
    if (input == nullptr || size < 2 || size % 2 != 0 || le::ReadU16(input + size - 2) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    name = le::ReadText(input, size / 2);
    return STATUS_SUCCESS;
}

NTSTATUS ParseProcessList(const std::uint8_t* input, std::size_t size, ProcessListInput& request) {
    // Exactly 8 bytes: the process id at offset 0 and the operation at offset 4, where 1 means add
    // and 0 means remove. Bytes 6 and 7 are never read.
    if (input == nullptr || size != kProcessListSize) return STATUS_INVALID_PARAMETER;
    const std::uint16_t operation = le::ReadU16(input + 4);
    if (operation > 1) return STATUS_INVALID_PARAMETER;
    request.processId = le::ReadU32(input);
    request.add = operation == 1;
    return STATUS_SUCCESS;
}

NTSTATUS ParseDefaultAction(const std::uint8_t* input, std::size_t size, KavAction& action) {
    // Exactly 8 bytes, with a first dword equal to 8 and the action byte at offset 4.
    if (input == nullptr || size != kDefaultActionSize || le::ReadU32(input) != kDefaultActionTag) {
        return STATUS_INVALID_PARAMETER;
    }
    action = input[4];
    return STATUS_SUCCESS;
}

}  // namespace kavflt
