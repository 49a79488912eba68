/*
 * Checks that FormatLogMessage renders a printf-style format against a list of LogArg values as
 * UTF-8 text. Args wraps each test value through MakeLogArg, and each Case pairs a format and its
 * arguments with the exact expected output. ExpectRendered runs a table of cases and tags any
 * failure with its format. The tables cover text conversions, integer sizes (long is 32-bit, plus
 * the I, I32 and I64 prefixes), flags, width and precision, characters, pointers and floating
 * point, and formats that are broken or whose arguments do not match.
 */
#include "kavservicedll/core/LogFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

template <typename... T>
std::vector<LogArg> Args(const T&... values) {
    // Expands the pack so each value goes through MakeLogArg on its own. Each LogArg keeps the
    // argument's own type, which the formatter then checks against the conversion.
    return {MakeLogArg(values)...};
}

// A 16-bit enum shows that an enum argument prints its numeric value, 33, under %d.
enum class Device : std::uint16_t { Keyboard = 33 };

const std::string kNarrowString = "stick";
const std::u16string kWideString = u"E:\\dir\\a.txt";
// Typed null pointers send the null case through the narrow and the wide text overloads, not only
// through nullptr_t.
const char* const kNullNarrow = nullptr;
const char16_t* const kNullWide = nullptr;

struct Case {
    const char* format;
    std::vector<LogArg> args;
    std::string expected;
};

void ExpectRendered(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The format is checked for null before streaming, because one case passes a null format.
        SCOPED_TRACE(testing::Message() << "format \"" << (c.format ? c.format : "null") << "\"");
        EXPECT_EQ(FormatLogMessage(c.format, c.args), c.expected);
    }
}

TEST(LogFormatTest, TextConversionsPrintNarrowAndWideTextAsUtf8) {
    ExpectRendered({
        {"%s", Args("abc"), "abc"},
        {"%hs", Args("abc"), "abc"},
        {"%s", Args(kNarrowString), "stick"},
        {"%ws", Args(u"Wardline"), "Wardline"},
        {"%S", Args(u"caf\u00e9"), "caf\xc3\xa9"},
        {"%ls", Args(kWideString), "E:\\dir\\a.txt"},
        {"%ws", Args(u"\U0001F5B4"), "\xf0\x9f\x96\xb4"},
        // The argument's own type decides, so a text given to the other conversion still prints.
        {"%s", Args(u"wide"), "wide"},
        {"%ws", Args("narrow"), "narrow"},
        {"[%6s]", Args("ab"), "[    ab]"},
        {"[%-6s]", Args("ab"), "[ab    ]"},
        {"[%05s]", Args("ab"), "[000ab]"},
        {"[%.2s]", Args("abcdef"), "[ab]"},
        {"[%.3ws]", Args(u"abcdef"), "[abc]"},
        // Width counts UTF-16 units of wide text, bytes of narrow text.
        {"[%4ws]", Args(u"\u00e9"), "[   \xc3\xa9]"},
        {"[%4s]", Args("\xc3\xa9"), "[  \xc3\xa9]"},
        {"%s|%ws|%s", Args(kNullNarrow, kNullWide, nullptr), "(null)|(null)|(null)"},
    });
}

TEST(LogFormatTest, IntegerConversionsReadTheWidthWindowsGivesThem) {
    const std::uint64_t max64 = UINT64_MAX;
    const std::int64_t min64 = INT64_MIN;
    // 0x100000005 has 5 in its low 32 bits, so a 32-bit conversion prints 5.
    const std::int64_t above32 = 0x100000005LL;
    // The low half is all ones, so %ld reads it as a signed 32-bit -1.
    const std::int64_t allOnes32 = 0xFFFFFFFFLL;
    // 2^32 + 7: only the 7 survives in the low half that %lu reads.
    const std::uint64_t seven = (std::uint64_t{1} << 32) + 7;
    const std::int64_t minusOne64 = -1;
    // 2^40, which is 1099511627776, needs all 64 bits, so %Iu and %zu must read the full size_t.
    const std::size_t bigSize = std::size_t{1} << 40;
    ExpectRendered({
        {"%d", Args(-5), "-5"},
        {"%i", Args(42), "42"},
        {"%u", Args(-1), "4294967295"},
        {"%x", Args(255), "ff"},
        {"%X", Args(255u), "FF"},
        {"%o", Args(8), "10"},
        {"%I64u", Args(max64), "18446744073709551615"},
        {"%I64d", Args(min64), "-9223372036854775808"},
        {"%I64x", Args(std::uint64_t{0x1122334455667788}), "1122334455667788"},
        {"%I64X", Args(std::uint64_t{0xABCDEF0123}), "ABCDEF0123"},
        {"%llu", Args(std::uint64_t{1} << 40), "1099511627776"},
        {"%lld", Args(minusOne64), "-1"},
        {"%Iu|%zu", Args(bigSize, bigSize), "1099511627776|1099511627776"},
        // long is 32-bit: a 64-bit argument prints its low half.
        {"%d", Args(above32), "5"},
        {"%ld", Args(allOnes32), "-1"},
        {"%lu", Args(seven), "7"},
        {"%lx", Args(minusOne64), "ffffffff"},
        {"%I32d", Args(above32), "5"},
        {"%hd|%hu|%hhu", Args(65535, 65535, 257), "-1|65535|1"},
        // A narrower argument sits in a 64-bit slot with a clear upper half.
        {"%I64u", Args(4000000000u), "4000000000"},
        {"%I64d", Args(-1), "4294967295"},
        {"%I64d", Args(static_cast<short>(-2)), "4294967294"},
        {"%d|%u|%d|%c", Args('A', true, Device::Keyboard, 'A'), "65|1|33|A"},
    });
}

TEST(LogFormatTest, FlagsWidthAndPrecisionShapeNumbers) {
    // Follows printf rules. A precision turns off the 0 flag ("%05.3d" pads with spaces). A
    // negative width from * left-justifies. A negative precision from * is ignored, so the whole
    // text prints.
    ExpectRendered({
        {"%+d|% d|%+d", Args(5, 5, -5), "+5| 5|-5"},
        {"%+u", Args(5u), "5"},
        {"[%5d]", Args(-42), "[  -42]"},
        {"[%-5d]", Args(42), "[42   ]"},
        {"[%05d]", Args(-42), "[-0042]"},
        {"[%.3d]", Args(7), "[007]"},
        {"[%05.3d]", Args(7), "[  007]"},
        {"[%.0d]", Args(0), "[]"},
        {"%08X", Args(0xBEEFu), "0000BEEF"},
        {"%#x|%#X|%#x", Args(255, 255, 0), "0xff|0XFF|0"},
        {"[%#06x]", Args(255), "[0x00ff]"},
        {"%#o|%#o", Args(8, 0), "010|0"},
        {"[%*d]", Args(5, 42), "[   42]"},
        {"[%-*d]", Args(4, 7), "[7   ]"},
        {"[%*d]", Args(-4, 7), "[7   ]"},
        {"[%.*s]", Args(3, "abcdef"), "[abc]"},
        {"[%.*s]", Args(-1, "abc"), "[abc]"},
    });
}

TEST(LogFormatTest, CharactersPointersAndFloatingPoint) {
    int local = 0;
    const void* address = &local;
    char expectedAddress[32];
    // The expected pointer text is 16 uppercase hex digits with leading zeros, built from the same
    // address the test passes.
    std::snprintf(expectedAddress, sizeof expectedAddress, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    ExpectRendered({
        {"%c%c", Args('o', 107), "ok"},
        {"[%3c]", Args('x'), "[  x]"},
        {"%C|%lc|%wc", Args(u'\u00e9', u'\u00e9', u'A'), "\xc3\xa9|\xc3\xa9|A"},
        {"%p", Args(address), expectedAddress},
        {"%p", Args(nullptr), "0000000000000000"},
        {"%p", Args(0xABCDu), "000000000000ABCD"},
        {"[%20p]", Args(nullptr), "[    0000000000000000]"},
        {"%f", Args(3.5), "3.500000"},
        {"%f", Args(0.5f), "0.500000"},
        {"%.2f|%8.3f|%-8.1f|", Args(3.14159, 3.14159, 3.14159), "3.14|   3.142|3.1     |"},
        {"%+.1f|%08.2f", Args(2.5, -1.5), "+2.5|-0001.50"},
        {"%e|%E", Args(12345.678, 12345.678), "1.234568e+04|1.234568E+04"},
        {"%g|%G", Args(0.0001, 1e20), "0.0001|1E+20"},
        {"%.*f", Args(2, 3.14159), "3.14"},
    });
}

TEST(LogFormatTest, MissingMismatchedAndUnknownNeverReadPastTheArguments) {
    // A missing argument, or one whose type does not fit the conversion, prints "<?>" instead of
    // being read. Unknown conversions, a trailing "%" and an unfinished "%-" are copied as they
    // stand. "%%" prints one percent sign, extra arguments are ignored, and a null format prints
    // "(null)".
    ExpectRendered({
        {"%d and %s", Args(5), "5 and <?>"},
        {"%ws", Args(), "<?>"},
        {"[%*d]", Args(), "[<?>]"},
        {"%d", Args(2.5), "<?>"},
        {"%d", Args("text"), "<?>"},
        {"%x", Args(u"text"), "<?>"},
        {"%f", Args(3), "<?>"},
        {"%s", Args(7), "<?>"},
        {"%c", Args("x"), "<?>"},
        {"%p", Args(1.0), "<?>"},
        {"plain", Args(1, "extra"), "plain"},
        {"100%% and %%d", Args(), "100% and %d"},
        {"%y|%5y", Args(1), "%y|%5y"},
        {"50%", Args(), "50%"},
        {"%-", Args(), "%-"},
        {nullptr, Args(), "(null)"},
    });
    // A width from a broken format is bounded rather than filling memory.
    EXPECT_LE(FormatLogMessage("%999999999999d", Args(1)).size(), 65536u);
}

// Mixes wide text, a 64-bit value beyond 32 bits, an int, a zero-padded hex status and narrow text
// in one line.
TEST(LogFormatTest, ATypicalServiceMessage) {
    const std::u16string instance = u"USBSTOR\\DISK&VEN_KINGSTON";
    const std::uint64_t eventId = 5000000000ULL;
    ExpectRendered({
        {"device %ws: event %I64u, right %d, status 0x%08X, name %s",
         Args(instance, eventId, 10, 0xC0000022u, "Kingston DataTraveler"),
         "device USBSTOR\\DISK&VEN_KINGSTON: event 5000000000, right 10, status 0xC0000022, "
         "name Kingston DataTraveler"},
    });
}

}  // namespace
