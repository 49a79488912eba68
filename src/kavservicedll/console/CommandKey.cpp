/*
 * Cuts a command text to its key: first at any NUL, then just before its second colon, so
 * "GET:LOG:COUNT:" becomes "GET:LOG".
 */
#include "kavservicedll/console/CommandKey.h"

std::u16string_view CommandKeyPart(std::u16string_view text) {
    const size_t end = text.find(u'\0');
    if (end != std::u16string_view::npos) text = text.substr(0, end);
    const size_t first = text.find(u':');
    if (first == std::u16string_view::npos) return text;
    const size_t second = text.find(u':', first + 1);
    return second == std::u16string_view::npos ? text : text.substr(0, second);
}
