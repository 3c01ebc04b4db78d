// The log line of the IM session manager and the end of the process on an
// internal programming error.
#pragma once

// Writes the formatted text to standard output as it is: the caller puts the
// line feed into the format. Returns what the formatted write returns.
int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the process at once with abort(), writing nothing: the level and the text
// only document the cause at the call site. Never for anything outside input can cause.
[[noreturn]] void FatalError(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
