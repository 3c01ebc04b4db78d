// Pumping an XMPP session until something holds: the one deadline rule of the XMPP tests, their
// peers (xmpppeers.h, tests/im/mpclient_peers.h) and the peers program (impeers.h).
#pragma once

#include <chrono>
#include <functional>

// The deadline of a wait that names none: generous, since the full test run loads the machine,
// and a wait that succeeds ends as soon as its condition holds.
constexpr int kPumpDeadlineMs = 15000;

// Pumps until cond holds, or false once deadlineMs have passed; cond is asked after every pump,
// the last one too.
inline bool PumpUntil(const std::function<void()>& pump, const std::function<bool()>& cond,
                      int deadlineMs = kPumpDeadlineMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump();
    }
}
