// The IM session manager's clock: wall-clock milliseconds cut to a signed 32-bit value,
// with wrap-around sums and signed comparisons. Its reading is a seam that tests move
// (wrap-around, a clock that goes back, back-off pauses that pass in no time).
#pragma once

#include <cstdint>

// gettimeofday in milliseconds, cut to its low 32 bits and read as signed: it wraps about
// every 49.7 days and may be negative. The seam's source when one is set.
int32_t GetTimeMs();

// t + ms in 32-bit arithmetic, wrapping.
inline int32_t ClockAdd(int32_t t, int32_t ms) {
    return static_cast<int32_t>(static_cast<uint32_t>(t) + static_cast<uint32_t>(ms));
}

// How long after `then` it is at `now`, in 32-bit arithmetic: right across the wrap, and
// negative when the clock went back. Periods are measured this way, never as then + period
// compared with now, which breaks down in the period before every wrap.
inline int32_t ClockSince(int32_t now, int32_t then) {
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(then));
}

// The seam: a source that replaces the reading for the whole process; null restores the
// wall clock. Safe to set while other threads read the clock.
using IMClockSource = int32_t (*)();
void SetIMClockSource(IMClockSource source);
