// Field offsets of a trace record, shared by the code that writes records, the buffer that
// compares them and the client that reads them.
#pragma once

#include <cstddef>

namespace kavflt::record {

inline constexpr std::size_t kSize = 0x00;
inline constexpr std::size_t kSequence = 0x04;
inline constexpr std::size_t kFileNameOffset = 0x08;
inline constexpr std::size_t kFileSize = 0x10;
inline constexpr std::size_t kLogonDomainOffset = 0x18;
inline constexpr std::size_t kLogonServerOffset = 0x1A;
inline constexpr std::size_t kUserNameOffset = 0x1C;
inline constexpr std::size_t kTime = 0x20;
inline constexpr std::size_t kOperations = 0x28;
inline constexpr std::size_t kDeviceIdOffset = 0x2A;
inline constexpr std::size_t kHeaderSize = 0x30;

}  // namespace kavflt::record
