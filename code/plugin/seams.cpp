// SEAM: see seams.h.
#include "plugin/seams.h"

#include <cstring>

namespace hostseam {

// Copies the four texts into strings, so none may be null; stopFlag and owner stay borrowed
// pointers.
znBugReportJob::znBugReportJob(uint64_t, const char* u, const char* d, const char* r, const char* m,
                               const std::atomic<int32_t>* flag, znTessaroNP* o, PostPluginMessageFunc post)
    : url(u), description(d), reportPath(r), dumpPath(m), stopFlag(flag), owner(o), postMessage(post) {}

// Takes over a job made with new and deletes it on both paths; a nonzero stop flag suppresses the
// post.
void* BugReportThreadMain(void* arg) {
    znBugReportJob* job = static_cast<znBugReportJob*>(arg);
    if (job->stopFlag->load() == 0) job->postMessage(job->owner, PLUGIN_MSG_BUGREPORT_DONE, 0, 0);
    delete job;
    return nullptr;
}

}  // namespace hostseam
