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
#include "plugin/linux/sysmutex.h"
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
    znRecursiveMutex& Mutex() { return mutex_; }
    void SetIMPumpEnabled(bool enabled) { imPumpEnabled = enabled; }
    void SetSession(const char* session, const char* user, const char* pass, const char* root,
                    IMEventQueue* listener, uint64_t window, int suppressPresence);
    bool SetDownloadParams(uint64_t context, const char* developerRoot, const char* manifestBaseUrl,
                           const char* fileUrlPrefix, const char* manifestPath, const char* manifestName);
    bool QueueDownload();
    void* GetPendingDownload() { return pending ? this : nullptr; }
    void StopDownloads() {}
    void GetDownloadGroup(int& pass, int& files, double& bytes) const;
    bool IMAnswerSubscribeRequest(const char*, bool) { return false; }
    bool IMUnsubscribe(const char*) { return false; }
    bool IMSubscribe(const char*) { return false; }
    bool IMSendMessage(const char*, const char*) { return false; }
    bool IMGetRoster(std::string&) { return false; }
    bool IMActivatePrivacyList(const char*) { return false; }
    bool IMRemovePrivacyList(const char*) { return false; }
    bool IMSetPrivacyList(const char*, const char*) { return false; }
    bool IMGetPrivacyList(const char*) { return false; }
    bool IMGetPrivacyListNames() { return false; }

    // What the stand-in keeps, for the tests of the script side.
    std::atomic<bool> imPumpEnabled{true};
    std::string session, user, pass, environment = "skarvel", manifestBaseUrl, fileUrlPrefix;
    bool pending = false;
    int suppress = 0;
    int32_t groupPass = 0;
    int32_t groupFiles = 0;
    double groupBytes = 0;

private:
    znRecursiveMutex mutex_;
};

// ---- launcher/bugreport.h (the upload thread): its body only posts its end ----
struct znBugReportJob {
    znBugReportJob(uint64_t window, const char* url, const char* description, const char* reportPath,
                   const char* dumpPath, const std::atomic<int32_t>* stopFlag, znTessaroNP* owner,
                   PostPluginMessageFunc postMessage);
    std::string url, description, reportPath, dumpPath;
    const std::atomic<int32_t>* stopFlag;
    znTessaroNP* owner;
    PostPluginMessageFunc postMessage;
};
void* BugReportThreadMain(void* job);

}  // namespace hostseam
