/*
 * Converts between UTF-8 and UTF-16 through single code points: ToUtf16 decodes with DecodeUtf8
 * and re-encodes with AppendUtf16, while ToUtf8 joins surrogate pairs and encodes with AppendUtf8.
 * Case folding maps each UTF-16 unit to upper case, ASCII by arithmetic and other non-surrogate
 * units through a C.UTF-8 locale created on first use. The UTF-8 and comparison helpers are built
 * on these.
 */
#include "platform/text.h"

#include <clocale>
#include <cwctype>

namespace plat::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Every caller here passes at most 0x10FFFF. For example, U+00E9 becomes 0xC3 0xA9, from
// 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// For example, U+1F600 less 0x10000 is 0xF600, which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 =
// 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one UTF-8 sequence at s[i], advancing i; malformed input yields U+FFFD and skips
// one byte so decoding resynchronises.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the string consumes only its lead byte, so each byte left
    // over is decoded on its own.
    if (i + extra >= s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    // A well-formed but overlong, out-of-range or surrogate sequence is consumed whole before it
    // is replaced; C0 80 yields one U+FFFD, not two.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    return cp;
}

// The C locale folds ASCII only; Windows folds the whole Basic Multilingual Plane.
locale_t UnicodeLocale() {
    // Built once and never freed. It is null if newlocale fails, and FoldCase then folds ASCII
    // only.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

}  // namespace

std::string ToUtf8(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = wide[i];
        // D83D followed by DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600, and the low unit is
        // skipped.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string ToUtf16(std::string_view narrow) {
    std::u16string out;
    out.reserve(narrow.size());
    for (size_t i = 0; i < narrow.size();) AppendUtf16(out, DecodeUtf8(narrow, i));
    return out;
}

// The output keeps the input's length unit for unit. Surrogate units pass unchanged, so characters
// outside the Basic Multilingual Plane are never folded.
std::u16string FoldCase(std::u16string_view wide) {
    std::u16string out(wide);
    for (auto& c : out) {
        if (c < 0x80) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        } else if (c < 0xD800 || c > 0xDFFF) {
            if (const locale_t locale = UnicodeLocale())
                c = static_cast<char16_t>(towupper_l(static_cast<wint_t>(c), locale));
        }
    }
    return out;
}

std::string FoldCaseUtf8(std::string_view narrow) {
    return ToUtf8(FoldCase(ToUtf16(narrow)));
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    // The size check is sound because folding never changes the length, and it saves folding when
    // lengths differ.
    return a.size() == b.size() && FoldCase(a) == FoldCase(b);
}

// Bytes outside a–z compare exactly, so multibyte UTF-8 characters must match byte for byte.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace plat::text
