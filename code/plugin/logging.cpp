#include "plugin/logging.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int LogPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // One vprintf call: stdio's lock keeps the texts of different threads whole.
    const int written = vprintf(format, args);
    va_end(args);
    fflush(stdout);
    return written;
}

void FatalError(int /*level*/, const char* /*format*/, ...) { abort(); }
