// A page's worker thread as the tests see it: the messages it posts, recorded per
// owner, and the thread with the page's download commands.
#pragma once

#include "im/mgclient.h"
#include "im/mpclient.h"
#include "plugin/pluginthread.h"

#include "waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace workerpage {

struct Posted {
    znTessaroNP* owner;
    int32_t code;
    uint64_t a, b;
    std::string text;  // what a message that carries a heap text carried; the text is freed
};

inline std::mutex postedLock;
inline std::vector<Posted> posted;

inline int RecordPost(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b) {
    std::lock_guard<std::mutex> hold(postedLock);
    std::string text;
    if (code == PLUGIN_MSG_XFER_STARTED) {
        char* copy = reinterpret_cast<char*>(static_cast<uintptr_t>(a));
        text = copy;
        delete[] copy;
    }
    posted.push_back({owner, code, a, b, text});
    return 0;
}

inline std::vector<Posted> PostedOf(znTessaroNP* owner, int32_t code) {
    std::lock_guard<std::mutex> hold(postedLock);
    std::vector<Posted> out;
    for (const Posted& p : posted)
        if (p.owner == owner && p.code == code) out.push_back(p);
    return out;
}

// The worker's pause as a test sees it: the loop records each pause it asks for and
// then waits in it until the test lets one more pass run, or releases it for good.
class SteppedPauses {
public:
    znPluginThread::PassPause Pause() {
        return [this](int microseconds) {
            std::unique_lock<std::mutex> hold(lock_);
            requested_.push_back(microseconds);
            changed_.notify_all();
            changed_.wait(hold, [this] { return released_ || steps_ > 0; });
            if (!released_) --steps_;
        };
    }
    // The pauses asked for so far, once there are at least n.
    std::vector<int> Requested(size_t n) {
        std::unique_lock<std::mutex> hold(lock_);
        EXPECT_TRUE(changed_.wait_for(hold, std::chrono::seconds(10), [&] { return requested_.size() >= n; }))
            << "the loop asked for " << requested_.size() << " pauses, not " << n;
        return requested_;
    }
    void Step() {
        std::lock_guard<std::mutex> hold(lock_);
        ++steps_;
        changed_.notify_all();
    }
    // Every pause from now on ends at once, so that the thread can stop.
    void Release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> requested_;
    int steps_ = 0;
    bool released_ = false;
};

// A page's instance as far as its worker thread sees it: an owner address, the XMPP
// facade, the thread; torn down in the instance's order.
struct Page {
    // With pauses, the loop makes one pass per Step of the test.
    explicit Page(int id, SteppedPauses* pauses = nullptr)
        : owner(reinterpret_cast<znTessaroNP*>(static_cast<uintptr_t>(0x1000 * id))),
          facade(new znMPClient("", "test")),
          thread(new znPluginThread(facade.get(), owner, RecordPost)),
          pauses(pauses) {
        if (pauses) thread->SetPassPause(pauses->Pause());
        thread->Start("plugin", 0, 0x100000);
    }
    ~Page() {
        if (pauses) pauses->Release();
        thread->Stop(true);
        delete thread;
        facade.reset();
    }

    // As "StartDownloads" does it.
    bool StartDownloads(const std::string& baseUrl, const std::string& fileUrlPrefix, const char* root = "dev") {
        znScopedLock hold(thread->Mutex());
        if (thread->GetPendingDownload()) return false;
        thread->SetDownloadParams(0x77, root, baseUrl.c_str(), fileUrlPrefix.c_str(), "/game/manifest.json",
                                  "manifest.json");
        return thread->QueueDownload();
    }
    void StopDownloads() {
        znScopedLock hold(thread->Mutex());
        thread->StopDownloads();
    }
    bool Pending() {
        znScopedLock hold(thread->Mutex());
        return thread->GetPendingDownload() != nullptr;
    }
    bool Idle() { return !thread->IsDownloading() && !Pending(); }
    void WaitPasses(uint32_t n) {
        const uint32_t target = thread->PassCount() + n;
        ASSERT_TRUE(WaitFor([&] { return thread->PassCount() >= target; }));
    }

    znTessaroNP* owner;
    std::unique_ptr<znMPClient> facade;
    znPluginThread* thread;
    SteppedPauses* pauses;
};

inline int CountOf(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; }));
}

}  // namespace workerpage
