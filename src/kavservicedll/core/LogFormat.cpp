/*
 * Renders a printf format in the Windows run-time's dialect against a span of typed arguments. Run
 * walks the format, copying plain text and collapsing "%%". For each conversion, Parse fills a
 * Conversion from the flags, width, precision and size prefix, and Render dispatches on the type
 * letter to one renderer. Every renderer takes its argument through Next, so arguments are
 * consumed strictly left to right, star widths and precisions included, and a missing or
 * ill-kinded argument appends a marker instead. Field does the padding shared by integers,
 * pointers, characters and text, while reals go to snprintf through a rebuilt spec.
 */
#include "kavservicedll/core/LogFormat.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/text.h"

namespace {

// Printed for a null text argument and cut by the precision like any text; it is also the whole
// result when the format itself is null.
constexpr std::string_view kNullText = "(null)";
// Appended in place of a conversion whose argument is absent or of a kind that conversion cannot
// print.
constexpr std::string_view kMismatch = "<?>";
// Bounds a width or precision so that a broken format cannot ask for gigabytes of padding.
constexpr int kMaxFieldSize = 1 << 16;

// One parsed conversion specification; the defaults are what a flagless conversion with no size
// prefix gets.
struct Conversion {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;            // none
    int integerBytes = 4;          // no size prefix: int; long is 32-bit on Windows as well
    std::optional<bool> wideText;  // from an h, l or w size prefix
    char type = 0;
};

// Single-use: Run moves out_ away and next_ only advances, so each FormatLogMessage call builds
// its own.
class Formatter {
public:
    explicit Formatter(std::span<const LogArg> args) : args_(args) {}

    std::string Run(const char* format) {
        if (!format) return std::string(kNullText);
        const char* p = format;
        while (*p) {
            if (*p != '%') {
                out_ += *p++;
                continue;
            }
            // The start is kept so that an unknown conversion can be copied back verbatim, from
            // the '%' through its type letter.
            const char* start = p++;
            if (*p == '%') {
                out_ += '%';
                ++p;
                continue;
            }
            Conversion c;
            p = Parse(p, c);
            // An unknown conversion such as "%k" is copied as written, though any '*' inside it
            // has already consumed an argument.
            if (!Render(c)) out_.append(start, p);
        }
        return std::move(out_);
    }

private:
    // Gives null once the arguments run out, which each renderer turns into the marker and
    // StarValue into 0.
    const LogArg* Next() { return next_ < args_.size() ? &args_[next_++] : nullptr; }

    // A '*' takes an int argument, read as a Windows int would be.
    int StarValue() {
        // A missing or non-integer argument gives 0, and only the low 32 bits count, so bits of
        // 0x1FFFFFFFF read as -1.
        const LogArg* arg = Next();
        if (!arg || (arg->kind != LogArg::Kind::Signed && arg->kind != LogArg::Kind::Unsigned))
            return 0;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(arg->bits));
    }

    static int ReadNumber(const char*& p) {
        // Clamps at every digit so that a long run cannot overflow int: "99999999" stops at 65536.
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            value = std::min(value * 10 + (*p - '0'), kMaxFieldSize);
            ++p;
        }
        return value;
    }

    const char* Parse(const char* p, Conversion& c) {
        for (;; ++p) {
            // Flags may repeat and come in any order, and a '0' here is a flag, so in "%05d" the
            // width is read from the 5.
            if (*p == '-') {
                c.left = true;
            } else if (*p == '+') {
                c.plus = true;
            } else if (*p == ' ') {
                c.space = true;
            } else if (*p == '#') {
                c.alternate = true;
            } else if (*p == '0') {
                c.zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            ++p;
            c.width = StarValue();
            // A negative star width means left alignment with its magnitude; INT32_MIN, whose
            // negation would overflow, goes straight to the cap.
            if (c.width < 0) {
                c.left = true;
                c.width = c.width == INT32_MIN ? kMaxFieldSize : -c.width;
            }
            c.width = std::min(c.width, kMaxFieldSize);
        } else {
            c.width = ReadNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                const int precision = StarValue();
                c.precision = precision < 0 ? -1 : std::min(precision, kMaxFieldSize);
            } else {
                // A '.' with no digits reads as precision 0, so "%.s" prints no text and "%.d" of
                // 0 prints nothing.
                c.precision = ReadNumber(p);
            }
        }
        // Prefixes are read in a loop, and a later one overrides what an earlier one set; I64 and
        // I32 skip two characters here plus the loop's own step.
        for (;; ++p) {
            if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
                c.integerBytes = 8;
                p += 2;
            } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
                c.integerBytes = 4;
                p += 2;
            } else if (*p == 'I' || *p == 'z' || *p == 'j' || *p == 't') {
                c.integerBytes = 8;  // pointer-sized on x64
            } else if (p[0] == 'l' && p[1] == 'l') {
                c.integerBytes = 8;
                ++p;
            } else if (*p == 'l' || *p == 'w') {
                c.integerBytes = 4;
                c.wideText = true;
            } else if (p[0] == 'h' && p[1] == 'h') {
                c.integerBytes = 1;
                c.wideText = false;
                ++p;
            } else if (*p == 'h') {
                c.integerBytes = 2;
                c.wideText = false;
            } else if (*p == 'L') {
                // long double is double on Windows
            } else {
                break;
            }
        }
        c.type = *p;
        // A format ending mid-specification, such as a trailing lone '%', leaves type 0 and p on
        // the terminator, so Render rejects it, the '%' is copied, and Run stops.
        return *p ? p + 1 : p;
    }

    // Puts `body` into the field, padded on the side the flags ask for; zero padding goes
    // between `prefix` (sign, "0x") and the body. `shown` is the length the run-time counts.
    void Field(const Conversion& c, std::string_view prefix, std::string_view body, size_t shown,
               bool zeroPad) {
        // Padding is measured with `shown`, not the body's bytes, so converted wide text pads by
        // UTF-16 units: "%5ws" of a two-unit text gets three spaces whatever its UTF-8 length.
        const size_t used = prefix.size() + shown;
        const size_t pad = static_cast<size_t>(c.width) > used ? c.width - used : 0;
        if (c.left) {
            out_.append(prefix).append(body).append(pad, ' ');
        } else if (zeroPad) {
            out_.append(prefix).append(pad, '0').append(body);
        } else {
            out_.append(pad, ' ').append(prefix).append(body);
        }
    }

    void Mismatch() { out_.append(kMismatch); }

    // The bits a Windows va_arg of `bytes` width would read from the argument's slot.
    static std::uint64_t SlotBits(const LogArg& arg, int bytes) {
        std::uint64_t slot = arg.bits;
        // A non-pointer narrower than 8 bytes keeps only its low 32 bits, then the conversion's
        // width masks further. An int -1 prints 4294967295 with "%I64u" and 65535 with "%hu"; the
        // shift is skipped at 8 bytes, where it would be 64.
        if (arg.kind != LogArg::Kind::Pointer && arg.bytes < 8) slot &= 0xFFFFFFFFu;
        if (bytes < 8) slot &= (std::uint64_t{1} << (bytes * 8)) - 1;
        return slot;
    }

    void Integer(const Conversion& c) {
        const LogArg* arg = Next();
        if (!arg) return Mismatch();
        if (arg->kind == LogArg::Kind::Double || arg->kind == LogArg::Kind::Narrow ||
            arg->kind == LogArg::Kind::Wide)
            return Mismatch();
        std::uint64_t magnitude = SlotBits(*arg, c.integerBytes);
        bool negative = false;
        const bool isSigned = c.type == 'd' || c.type == 'i';
        if (isSigned) {
            // Sign-extends from the conversion's width by shifting its top bit to bit 63 and
            // arithmetically back: "%hd" of 0xFFFF uses shift 48 and gives -1. Negating in
            // unsigned arithmetic gives even INT64_MIN a magnitude.
            const int shift = 64 - c.integerBytes * 8;
            const auto value = static_cast<std::int64_t>(magnitude << shift) >> shift;
            negative = value < 0;
            magnitude = static_cast<std::uint64_t>(value);
            if (negative) magnitude = 0 - magnitude;
        }
        const unsigned base = c.type == 'o' ? 8 : (c.type == 'x' || c.type == 'X') ? 16 : 10;
        const char* digitSet = c.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string digits;
        // Digits are built lowest first, and a zero magnitude yields none here.
        for (std::uint64_t v = magnitude; v; v /= base)
            digits.insert(digits.begin(), digitSet[v % base]);
        // The precision is a minimum digit count: "%.5x" of 0x1F gives 0001f.
        if (c.precision >= 0 && digits.size() < static_cast<size_t>(c.precision))
            digits.insert(0, c.precision - digits.size(), '0');
        // Zero with precision 0 stays empty; any other zero prints as "0".
        if (digits.empty() && c.precision != 0) digits = "0";
        // A leading zero is added only when the digits lack one, so "%#.3o" of 8 stays 010.
        if (c.alternate && base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");

        std::string prefix;
        // A minus wins over '+', which wins over ' '; unsigned conversions take no sign.
        if (negative) {
            prefix = "-";
        } else if (isSigned && c.plus) {
            prefix = "+";
        } else if (isSigned && c.space) {
            prefix = " ";
        }
        // The "0x" prefix is added only for nonzero values.
        if (c.alternate && base == 16 && magnitude != 0) prefix += c.type == 'X' ? "0X" : "0x";
        // The '0' flag pads only when no precision is given; Field applies '-' first, so left
        // alignment also overrides it.
        Field(c, prefix, digits, digits.size(), c.zero && c.precision < 0);
    }

    void Pointer(const Conversion& c) {
        const LogArg* arg = Next();
        if (!arg) return Mismatch();
        if (arg->kind == LogArg::Kind::Double || arg->kind == LogArg::Kind::Narrow ||
            arg->kind == LogArg::Kind::Wide)
            return Mismatch();
        char digits[17];
        // The output is always sixteen uppercase hex digits of the full slot with no "0x"; only
        // the width and '-' affect the field.
        std::snprintf(digits, sizeof digits, "%016llX",
                      static_cast<unsigned long long>(SlotBits(*arg, 8)));
        Field(c, {}, digits, 16, false);
    }

    void Character(const Conversion& c) {
        const LogArg* arg = Next();
        if (!arg || (arg->kind != LogArg::Kind::Signed && arg->kind != LogArg::Kind::Unsigned))
            return Mismatch();
        // With no h, l or w prefix, %C is wide and %c narrow; a prefix decides either way.
        if (c.wideText.value_or(c.type == 'C')) {
            // The low 16 bits form one UTF-16 unit, counted as one column whatever its UTF-8
            // length; the narrow case below takes the low byte.
            const char16_t unit = static_cast<char16_t>(arg->bits);
            Field(c, {}, plat::text::ToUtf8(std::u16string_view(&unit, 1)), 1, c.zero);
        } else {
            const char byte = static_cast<char>(arg->bits);
            Field(c, {}, std::string_view(&byte, 1), 1, c.zero);
        }
    }

    // Text is printed from what the argument is, whichever of %s, %hs, %S, %ls or %ws names
    // it; the precision counts bytes of narrow text and UTF-16 units of wide text.
    void Text(const Conversion& c) {
        const LogArg* arg = Next();
        if (!arg) return Mismatch();
        // No precision means npos, which substr treats as the whole text.
        const size_t limit = c.precision < 0 ? std::string_view::npos : c.precision;
        if (arg->kind == LogArg::Kind::Narrow && arg->narrow.data()) {
            const std::string_view text = arg->narrow.substr(0, limit);
            return Field(c, {}, text, text.size(), c.zero);
        }
        if (arg->kind == LogArg::Kind::Wide && arg->wide.data()) {
            const std::u16string_view text = arg->wide.substr(0, limit);
            return Field(c, {}, plat::text::ToUtf8(text), text.size(), c.zero);
        }
        // A null narrow or wide text, or a null pointer, prints "(null)"; any other kind, such as
        // an integer, prints the marker.
        const bool null = arg->kind == LogArg::Kind::Narrow || arg->kind == LogArg::Kind::Wide ||
                          (arg->kind == LogArg::Kind::Pointer && arg->bits == 0);
        if (!null) return Mismatch();
        // The "(null)" text is cut as well: "%.3s" of a null text prints "(nu".
        const std::string_view text = kNullText.substr(0, limit);
        Field(c, {}, text, text.size(), c.zero);
    }

    void Real(const Conversion& c) {
        const LogArg* arg = Next();
        if (!arg || arg->kind != LogArg::Kind::Double) return Mismatch();
        // The parsed, already capped flags, width and precision are written back into a spec.
        // snprintf is asked for the length first, then writes into a buffer one byte longer for
        // its terminator, which is then dropped.
        std::string spec = "%";
        if (c.left) spec += '-';
        if (c.plus) spec += '+';
        if (c.space) spec += ' ';
        if (c.alternate) spec += '#';
        if (c.zero) spec += '0';
        spec += std::to_string(c.width);
        if (c.precision >= 0) spec += '.' + std::to_string(c.precision);
        spec += c.type;
        const int size = std::snprintf(nullptr, 0, spec.c_str(), arg->real);
        if (size <= 0) return;
        std::string text(static_cast<size_t>(size) + 1, '\0');
        std::snprintf(text.data(), text.size(), spec.c_str(), arg->real);
        text.resize(static_cast<size_t>(size));
        out_ += text;
    }

    // False for a conversion the run-time does not know; the caller copies it as written.
    bool Render(const Conversion& c) {
        // Letters not listed here, "n" among them, return false and are copied as text.
        switch (c.type) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                Integer(c);
                return true;
            case 'p':
                Pointer(c);
                return true;
            case 'c':
            case 'C':
                Character(c);
                return true;
            case 's':
            case 'S':
                Text(c);
                return true;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                Real(c);
                return true;
            default:
                return false;
        }
    }

    // The arguments are only viewed, so they must outlive the Formatter.
    std::span<const LogArg> args_;
    size_t next_ = 0;
    std::string out_;
};

}  // namespace

std::string FormatLogMessage(const char* format, std::span<const LogArg> args) {
    return Formatter(args).Run(format);
}
