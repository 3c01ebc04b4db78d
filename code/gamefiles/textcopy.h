// Heap copies of terminated texts for the game-file records that own their texts
// (manifest entries, transfer requests, the updater's URLs); released with delete[].
#pragma once

#include <cstring>

// A copy of text allocated with new[]; null for null.
inline char* CopyText(const char* text) {
    if (!text) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

// Puts a copy of text (null for null) in place of the field's own copy, which it frees.
inline void ReplaceText(char*& field, const char* text) {
    char* copy = CopyText(text);  // before the free: text may be the field's own
    delete[] field;
    field = copy;
}
