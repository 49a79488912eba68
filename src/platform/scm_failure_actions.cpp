// The failure actions of a service, in its key as Windows keeps them: the reset period, two
// unused words (the reboot message and the command), the number of actions, an unused word,
// then each action's type and delay; 32-bit little-endian numbers.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/scm.h"
#include "platform/scm_internal.h"

namespace plat::scm {

namespace {

constexpr char16_t kFailureActionsValue[] = u"FailureActions";
// Five 32-bit words: reset period, two unused words, action count, and one more unused word.
constexpr std::size_t kHeaderSize = 20;
// Each action is two words, its type then its delay in milliseconds.
constexpr std::size_t kActionSize = 8;

// Appends the value as four little-endian bytes, low byte first.
void PutU32(std::vector<std::uint8_t>& out, DWORD value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

DWORD GetU32(const std::uint8_t* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

// Writes zero into every unused word. Decode never reads those words, so only the reset period,
// the count and the actions round-trip.
std::vector<std::uint8_t> Encode(const FailureActions& actions) {
    std::vector<std::uint8_t> out;
    PutU32(out, actions.resetPeriodSeconds);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, static_cast<DWORD>(actions.actions.size()));
    PutU32(out, 0);
    for (const ScAction& action : actions.actions) {
        PutU32(out, action.type);
        PutU32(out, action.delayMs);
    }
    return out;
}

bool Decode(const std::vector<std::uint8_t>& data, FailureActions& actions) {
    if (data.size() < kHeaderSize) return false;
    // The count is the fourth word, at byte offset 12.
    const std::size_t count = GetU32(data.data() + 12);
    // Rejects an oversized count before the size check. The size must match the count exactly: two
    // actions need 20 + 2 × 8 = 36 bytes, and 35 or 37 bytes is invalid.
    if (count > kMaxFailureActions || data.size() != kHeaderSize + count * kActionSize)
        return false;
    actions.resetPeriodSeconds = GetU32(data.data());
    actions.actions.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data.data() + kHeaderSize + i * kActionSize;
        actions.actions.push_back({GetU32(p), GetU32(p + 4)});
    }
    return true;
}

}  // namespace

namespace detail {

// Resets `actions` first, so every return leaves either a full decode or no actions.
WinError ReadFailureActions(std::u16string_view name, FailureActions& actions) {
    actions = FailureActions();
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, KeyPath(name), key))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    reg::Value value;
    const WinError e = key.QueryValue(kFailureActionsValue, value);
    // A service without the value has no failure actions, and that is success.
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (e) return e;
    // A value of the wrong type or shape is reported as ERROR_INVALID_DATA. The output is reset to
    // empty instead of being left partly decoded.
    if (value.type != reg::REG_BINARY || !Decode(value.data, actions)) {
        actions = FailureActions();
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

bool RestartsOnFailure(const FailureActions& actions) {
    return std::any_of(actions.actions.begin(), actions.actions.end(),
                       [](const ScAction& a) { return a.type == SC_ACTION_RESTART; });
}

}  // namespace detail

// Needs SERVICE_QUERY_CONFIG on this handle; the read itself does no access check of its own.
WinError Service::QueryFailureActions(FailureActions& actions) const {
    if (WinError e = Require(SERVICE_QUERY_CONFIG)) return e;
    return detail::ReadFailureActions(name_, actions);
}

// Checks run in a fixed order: the config right, the action count, each action's type, then
// SERVICE_START if any action restarts. Only after all of them pass is the value written.
WinError Service::ChangeFailureActions(const FailureActions& actions) {
    if (WinError e = Require(SERVICE_CHANGE_CONFIG)) return e;
    if (actions.actions.size() > kMaxFailureActions) return ERROR_INVALID_PARAMETER;
    for (const ScAction& action : actions.actions) {
        // Reboot and run-command actions are well-formed but refused as unsupported. Any other
        // unknown type is an invalid parameter.
        if (action.type == SC_ACTION_REBOOT || action.type == SC_ACTION_RUN_COMMAND)
            return ERROR_NOT_SUPPORTED;
        if (action.type != SC_ACTION_NONE && action.type != SC_ACTION_RESTART)
            return ERROR_INVALID_PARAMETER;
    }
    // Whoever may not start the service may not have the manager start it either.
    if (detail::RestartsOnFailure(actions))
        if (WinError e = Require(SERVICE_START)) return e;
    reg::Key key;
    if (reg::Key::Open(reg::Hive::LocalMachine, detail::KeyPath(name_), key))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    // The whole value is replaced; an empty action list still writes a header with a count of
    // zero.
    const std::vector<std::uint8_t> data = Encode(actions);
    return key.SetValue(kFailureActionsValue, reg::REG_BINARY, data.data(),
                        static_cast<DWORD>(data.size()));
}

}  // namespace plat::scm
