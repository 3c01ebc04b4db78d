// SEAM: stand-ins for modules that other engineers are writing and that are not
// on main yet. Each block uses the names its module will have, with the least body
// that lets the instance build and run; it lives in its own namespace so that it
// never clashes with the real module. Delete a block (and its using line in
// instance.h) when its module lands.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "plugin/npapi.h"
#include "plugin/pluginmessages.h"

namespace hostseam {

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
