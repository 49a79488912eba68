/*
 * Copies UTF-16 text into and out of the record's fixed 260-character fields, byte by byte.
 */
#include "kavservicedll/events/FileOperationRecord.h"

#include <algorithm>
#include <cstring>

void StoreRecordText(void* field, std::u16string_view text) {
    // Capping at 259 always leaves room for a NUL, and the memset clears stale bytes.
    const std::size_t chars = std::min(text.size(), kFileRecordTextChars - 1);
    auto* bytes = static_cast<unsigned char*>(field);
    std::memcpy(bytes, text.data(), chars * sizeof(char16_t));
    std::memset(bytes + chars * sizeof(char16_t), 0,
                (kFileRecordTextChars - chars) * sizeof(char16_t));
}

std::u16string LoadRecordText(const void* field) {
    std::u16string text(kFileRecordTextChars, u'\0');
    std::memcpy(text.data(), field, kFileRecordTextChars * sizeof(char16_t));
    // With no NUL, find gives npos, and min keeps all 260.
    text.resize(std::min(text.find(u'\0'), text.size()));
    return text;
}
