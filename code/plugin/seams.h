// SEAM: stand-ins for modules that other engineers are writing and that are not
// on main yet. Each block uses the names its module will have, with the least body
// that lets the instance build and run; it lives in its own namespace so that it
// never clashes with the real module. Delete a block (and its using line in
// instance.h) when its module lands.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "plugin/npapi.h"
#include "plugin/pluginmessages.h"

namespace hostseam {

// ---- im/mpclient.h (thread-safe XMPP facade) ----
class znMPClient {
public:
    znMPClient(const char* /*server*/, const char* /*banner*/) {}
};

// ---- im/imeventqueue.h (IM events waiting for the page) ----
struct IMEvent {
    int32_t type = 0;
    std::string text;
};

class IMEventQueue {
public:
    std::recursive_mutex& Mutex() { return mutex_; }
    int32_t Count();
    IMEvent EventAt(int32_t index);
    void Clear();
    void Wire(uint64_t window, znTessaroNP* owner, PostPluginMessageFunc post);
    // What the notifications do: store one event and announce it.
    void Store(int32_t type, const std::string& text);

private:
    std::recursive_mutex mutex_;
    uint64_t pluginWindow_ = 0;
    znTessaroNP* owner_ = nullptr;
    PostPluginMessageFunc postMessage_ = nullptr;
    int32_t count_ = 0;
    IMEvent events_[10];
};

// ---- plugin/pluginthread.h (worker thread); no thread runs in the stand-in ----
class znPluginThread {
public:
    znPluginThread(znMPClient*, znTessaroNP*, PostPluginMessageFunc) {}
    bool Start(const char*, int, int) { return true; }
    void Stop(bool) {}
    std::recursive_mutex& Mutex() { return mutex_; }
    void SetIMPumpEnabled(bool enabled) { imPumpEnabled = enabled; }

    std::atomic<bool> imPumpEnabled{true};
    int32_t groupPass = 0;
    int32_t groupFiles = 0;
    double groupBytes = 0;

private:
    std::recursive_mutex mutex_;
};

// ---- launcher/gamelauncher.h (the game of one launch) ----
class znPluginGameInterface {
public:
    znPluginGameInterface(const char* /*baseUrl*/, const char* /*reserved*/) {}
    bool IsRunning() const { return running; }
    void RequestQuit() { quitRequested = 1; }
    void SetNotRunning() { running = false; }
    bool IsQuitRequested() const { return quitRequested != 0; }

    std::atomic<bool> running{false};
    std::atomic<int32_t> quitRequested{0};
};

}  // namespace hostseam
