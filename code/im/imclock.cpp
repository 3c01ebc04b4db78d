/*
 * Reads milliseconds from the wall clock, or from a replacement source held in an atomic pointer.
 */
#include "im/imclock.h"

#include <sys/time.h>

#include <atomic>

namespace {
std::atomic<IMClockSource> clockSource{nullptr};

int32_t WallClockMs() {
    timeval now;
    gettimeofday(&now, nullptr);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}
}  // namespace

int32_t GetTimeMs() {
    // Loaded once, so a concurrent reset to null can't fall between test and call.
    const IMClockSource source = clockSource.load();
    return source ? source() : WallClockMs();
}

void SetIMClockSource(IMClockSource source) { clockSource.store(source); }
