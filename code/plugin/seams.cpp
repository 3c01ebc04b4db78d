// SEAM: see seams.h.
#include "plugin/seams.h"

#include <cstring>

namespace hostseam {

int32_t IMEventQueue::Count() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return count_;
}

IMEvent IMEventQueue::EventAt(int32_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return events_[index];
}

void IMEventQueue::Clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    count_ = 0;
}

void IMEventQueue::Wire(uint64_t window, znTessaroNP* owner, PostPluginMessageFunc post) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pluginWindow_ = window;
    owner_ = owner;
    postMessage_ = post;
    count_ = 0;
}

void IMEventQueue::Store(int32_t type, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (count_ == 10 || postMessage_ == nullptr) return;
    events_[count_].type = type;
    events_[count_].text = text;
    ++count_;
    postMessage_(owner_, PLUGIN_MSG_IM_EVENTS, 0, 0);
}

void znPluginThread::SetSession(const char* s, const char* u, const char* p, const char* root, IMEventQueue*,
                                uint64_t, int suppressPresence) {
    znScopedLock lock(mutex_);
    session = s;
    user = u;
    pass = p;
    if (root != nullptr) environment = root;
    suppress = suppressPresence;
}

bool znPluginThread::SetDownloadParams(uint64_t, const char* developerRoot, const char* base, const char* prefix,
                                       const char* path, const char* name) {
    if (!developerRoot || !base || !prefix || !path || !name) return false;
    manifestBaseUrl = base;
    fileUrlPrefix = prefix;
    return true;
}

bool znPluginThread::QueueDownload() {
    if (pending) return false;
    pending = true;
    return true;
}

void znPluginThread::GetDownloadGroup(int& p, int& f, double& b) const {
    p = groupPass;
    f = groupFiles;
    b = groupBytes;
}

znBugReportJob::znBugReportJob(uint64_t, const char* u, const char* d, const char* r, const char* m,
                               const std::atomic<int32_t>* flag, znTessaroNP* o, PostPluginMessageFunc post)
    : url(u), description(d), reportPath(r), dumpPath(m), stopFlag(flag), owner(o), postMessage(post) {}

void* BugReportThreadMain(void* arg) {
    znBugReportJob* job = static_cast<znBugReportJob*>(arg);
    if (job->stopFlag->load() == 0) job->postMessage(job->owner, PLUGIN_MSG_BUGREPORT_DONE, 0, 0);
    delete job;
    return nullptr;
}

}  // namespace hostseam
