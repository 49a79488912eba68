// The driver's action bits and trace operation flags as words people type and read: an action
// is "read-only+trace", an operation "read+written". The words are named after the bits in
// FilterConstants.h, so that a client never hard-codes a meaning of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavservicedll/kavfilter/sys/interface/FilterConstants.h"

namespace kavflt {

// An action written as terms joined with '+': at most one access mode (allow, read-only,
// deny), the flags trace and white-list, and numbers (decimal or 0x..) for bits that have no
// word; the terms' bits are combined. A single number is the whole action. On failure `error`
// says what is wrong with the text and lists the words.
std::optional<KavAction> ParseAction(std::string_view text, std::string& error);

// The words of an action, read back by ParseAction to the same value: the access mode's word
// first, then the flags; an access mode without a word (2) and bits without one as 0x.. terms.
std::string ActionWords(KavAction action);

// The operation flags of a trace record as words joined with '+' (read, written, renamed,
// deleted, white-list-pending); bits without a word as one 0x.. term, no flag at all as 0x00.
std::string OperationWords(std::uint16_t operations);

// "allow, read-only or deny, with +trace and +white-list as needed (read-only+trace), or a
// number 0..255": what an action may be, for help texts and errors.
std::string ActionSyntax();

}  // namespace kavflt
