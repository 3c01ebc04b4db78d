// Stands in for the instance in tests of the on-demand threads: records what a thread posts
// through the message function, so a test can wait for it; and starts such a thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class znTessaroNP;

struct PostedMessage {
    int32_t code;
    uint64_t a;
    uint64_t b;
};

class MessageSink {
public:
    // The owner pointer handed to the thread; RecordMessage turns it back into the sink.
    znTessaroNP* Owner() { return reinterpret_cast<znTessaroNP*>(this); }

    static int RecordMessage(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b) {
        MessageSink* sink = reinterpret_cast<MessageSink*>(owner);
        std::lock_guard<std::mutex> lock(sink->mutex_);
        sink->messages_.push_back({code, a, b});
        sink->posted_.notify_all();
        return 0;
    }

    bool WaitForMessage(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return posted_.wait_for(lock, timeout, [this] { return !messages_.empty(); });
    }

    // Everything posted so far, leaving the sink empty.
    std::vector<PostedMessage> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<PostedMessage> taken;
        taken.swap(messages_);
        return taken;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<PostedMessage> messages_;
};

// Starts a thread the way the script methods start the on-demand threads: joinable, 256 KiB stack.
inline pthread_t StartOnDemandThread(void* (*body)(void*), void* argument) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 0x40000);
    pthread_t thread{};
    EXPECT_EQ(pthread_create(&thread, &attr, body, argument), 0);
    pthread_attr_destroy(&attr);
    return thread;
}
