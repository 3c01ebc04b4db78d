// Bounded copies of terminated texts into the fixed character arrays of the system's records:
// the instance's page texts, the worker thread's session, the thread table's names and the
// transfer manager's user agent.
#pragma once

#include <cstddef>
#include <cstring>

// Copies at most N - 1 characters of text into dst and terminates it; null copies as empty.
template <size_t N>
void CopyBoundedText(char (&dst)[N], const char* text) {
    std::strncpy(dst, text ? text : "", N - 1);
    dst[N - 1] = '\0';
}
