// The printf dialect of the Windows C run-time, as log messages are written in it ("%ws" wide
// text, "%I64u" 64-bit numbers, long being 32-bit), rendered from typed arguments so that a
// wrong or missing argument prints a marker instead of reading past the caller's arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// One argument of a log call, with what its type tells: kind and, for integers, the width of
// the caller's type.
struct LogArg {
    enum class Kind : std::uint8_t { Signed, Unsigned, Double, Narrow, Wide, Pointer };

    Kind kind = Kind::Signed;
    // Bytes of the caller's integer type (1, 2, 4 or 8). Below 8 the argument travels as a
    // 32-bit value with a clear upper half, as on x64 Windows, which decides what a 64-bit
    // conversion of it prints.
    std::uint8_t bytes = 8;
    std::uint64_t bits = 0;  // Signed (sign-extended), Unsigned, Pointer
    double real = 0;
    std::string_view narrow;   // UTF-8; a null data() is a null pointer
    std::u16string_view wide;  // UTF-16; a null data() is a null pointer
};

template <typename T>
LogArg MakeLogArg(const T& value) {
    using U = std::remove_cv_t<T>;
    LogArg arg;
    if constexpr (std::is_enum_v<U>) {
        return MakeLogArg(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_null_pointer_v<U>) {
        arg.kind = LogArg::Kind::Pointer;  // a null pointer, not a null text
    } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char16_t>) {
        arg.kind = LogArg::Kind::Unsigned;
        arg.bytes = sizeof(U);
        arg.bits = static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        arg.kind = LogArg::Kind::Signed;
        arg.bytes = sizeof(U);
        arg.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<U>) {
        arg.kind = LogArg::Kind::Unsigned;
        arg.bytes = sizeof(U);
        arg.bits = static_cast<std::uint64_t>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        arg.kind = LogArg::Kind::Double;
        arg.real = static_cast<double>(value);
    } else if constexpr (std::is_convertible_v<const T&, const char*>) {
        const char* text = value;
        arg.kind = LogArg::Kind::Narrow;
        if (text) arg.narrow = text;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        arg.kind = LogArg::Kind::Narrow;
        arg.narrow = std::string_view(value);
    } else if constexpr (std::is_convertible_v<const T&, const char16_t*>) {
        const char16_t* text = value;
        arg.kind = LogArg::Kind::Wide;
        if (text) arg.wide = text;
    } else if constexpr (std::is_convertible_v<const T&, std::u16string_view>) {
        arg.kind = LogArg::Kind::Wide;
        arg.wide = std::u16string_view(value);
    } else if constexpr (std::is_pointer_v<U>) {
        arg.kind = LogArg::Kind::Pointer;
        arg.bits = reinterpret_cast<std::uintptr_t>(static_cast<const volatile void*>(value));
    } else {
        static_assert(!sizeof(T), "a log argument is a number, a text or a pointer");
    }
    return arg;
}

// Renders `format` with `args` as the Windows C run-time's printf would, wide text as UTF-8.
// A null text argument prints "(null)"; a conversion whose argument is missing or of a kind it
// cannot print prints "<?>"; an unknown conversion is copied as written.
std::string FormatLogMessage(const char* format, std::span<const LogArg> args);
