// Polls a condition that another thread makes true, for at most `ms` milliseconds.
#pragma once

#include <unistd.h>

#include <chrono>

template <class Pred>
bool WaitFor(Pred pred, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(1000);
    }
    return true;
}
