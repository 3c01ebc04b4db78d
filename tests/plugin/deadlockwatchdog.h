// Ends the test program with a line on standard error when a scope is not left in time:
// a lock-order fault deadlocks the test's own threads, and the run would otherwise hang
// until ctest gives up on it, without saying where.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class DeadlockWatchdog {
public:
    explicit DeadlockWatchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(30))
        : what_(std::move(what)), watcher_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (left_.wait_for(lock, limit, [this] { return done_; })) return;
              std::fprintf(stderr, "deadlock: %s\n", what_.c_str());
              std::abort();
          }) {}
    ~DeadlockWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        left_.notify_all();
        watcher_.join();
    }
    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable left_;
    bool done_ = false;
    std::thread watcher_;  // last: starts once the rest is built
};
