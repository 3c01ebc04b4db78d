// Upload of the game core's crash report and dump with the player's description, on a
// thread of its own. "SubmitBugReport" builds the job and starts BugReportThreadMain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin/pluginmessages.h"

// Everything the bug-report thread needs; the thread owns it from its start and deletes it.
struct znBugReportJob {
    znBugReportJob(uint64_t window, const char* url, const char* description, const char* reportPath,
                   const char* dumpPath, const std::atomic<int32_t>* stopFlag, znTessaroNP* owner,
                   PostPluginMessageFunc postMessage);
    ~znBugReportJob();
    znBugReportJob(const znBugReportJob&) = delete;
    znBugReportJob& operator=(const znBugReportJob&) = delete;

    void Post(int32_t code, uint64_t a, uint64_t b);

    uint64_t window;  // the plug-in's window; not read by the thread
    std::unique_ptr<char[]> url;
    std::unique_ptr<char[]> description;
    std::unique_ptr<char[]> reportPath;
    std::unique_ptr<char[]> dumpPath;
    const std::atomic<int32_t>* stopFlag;  // the instance's closingThreadsFlag
    znTessaroNP* owner;
    PostPluginMessageFunc postMessage;
};

// Thread body (pthread signature) started with a znBugReportJob*. Sends one multipart POST
// ("description", "report", "dump"), deletes both crash files whatever happened, and posts
// PLUGIN_MSG_BUGREPORT_DONE with the transfer status unless the instance is being torn down.
void* BugReportThreadMain(void* job);
