/*
 * Checks the conversion between a GUID and its braced text form. Parsing accepts hex digits in
 * either case and fills Data1 to Data4 field by field, and formatting writes uppercase. Each
 * malformed text in the list is refused without writing to the output.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "platform/text.h"

namespace {

TEST(GuidTest, TheBracedTextFormReadsInEitherCaseAndWritesInUpperCase) {
    plat::GUID guid;
    ASSERT_TRUE(plat::GuidFromString(u"{53f56307-b6bf-11D0-94F2-00a0c91efb8b}", guid));
    EXPECT_EQ(guid.Data1, 0x53F56307u);
    EXPECT_EQ(guid.Data2, 0xB6BF);
    EXPECT_EQ(guid.Data3, 0x11D0);
    // Data4 holds the last two groups as eight bytes in text order: the four digits after the
    // third dash give the first two bytes, and the twelve after the fourth dash give the other
    // six.
    const std::uint8_t data4[8] = {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B};
    EXPECT_TRUE(std::equal(std::begin(data4), std::end(data4), guid.Data4));
    EXPECT_EQ(plat::GuidToString(guid), u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
}

TEST(GuidTest, AnythingElseIsRefusedAndLeavesTheGuidAlone) {
    const char16_t* cases[] = {
        u"",
        u"53F56307-B6BF-11D0-94F2-00A0C91EFB8B",     // no braces
        u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8B",    // no closing brace
        u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8}",    // a digit short
        u"{53F56307-B6BF-11D0-94F2-00A0C91EFB8BB}",  // a digit too many
        u"{53F56307-B6BF-11D0-94F200-A0C91EFB8B}",   // dash misplaced
        u"{53F5630G-B6BF-11D0-94F2-00A0C91EFB8B}",   // not hexadecimal
        u"{53F56307+B6BF-11D0-94F2-00A0C91EFB8B}",   // wrong separator
        u"(53F56307-B6BF-11D0-94F2-00A0C91EFB8B)",   // wrong brackets
    };
    for (const char16_t* text : cases) {
        plat::GUID guid;
        // A sentinel in Data1 shows whether a refused parse wrote anything, so 7 must survive
        // every case.
        guid.Data1 = 7;
        // The failing text is printed as UTF-8 so the failure message names the case that broke.
        EXPECT_FALSE(plat::GuidFromString(text, guid)) << plat::text::ToUtf8(text);
        EXPECT_EQ(guid.Data1, 7u);
    }
}

}  // namespace
