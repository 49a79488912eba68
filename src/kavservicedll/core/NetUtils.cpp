/*
 * Reads the computer's NetBIOS name for the machine identity, growing the buffer once when the
 * first one is too small and logging any failure to the caller's logger.
 */
#include "kavservicedll/core/NetUtils.h"

#include "platform/session.h"

namespace {

constexpr plat::DWORD kFirstBufferChars = 128;

}  // namespace

bool CNetUtils::GetName(std::u16string& name, Logger& log) {
    std::u16string buffer(kFirstBufferChars, u'\0');
    plat::DWORD size = kFirstBufferChars;
    plat::WinError error = plat::session::GetComputerNameNetBios(buffer.data(), size);
    // On ERROR_MORE_DATA the call has put the needed length into size; the buffer is regrown to
    // that plus one for the terminator and the query is tried exactly once more, so a second
    // failure is logged and returned like the first.
    if (error == plat::ERROR_MORE_DATA) {
        buffer.assign(size + 1, u'\0');
        size = static_cast<plat::DWORD>(buffer.size());
        error = plat::session::GetComputerNameNetBios(buffer.data(), size);
    }
    if (error != plat::ERROR_SUCCESS) {
        KLOG_TO(log, LogLevel::Error, "GetComputerNameEx failed, last error is: %d", error);
        name.clear();
        return false;
    }
    // After success, size holds the length the call used for the name, so the copy stops there and
    // leaves out the buffer's trailing terminator and padding.
    name.assign(buffer.data(), size);
    return true;
}
