// The bug-report thread: one multipart POST of the description and both crash files.
#include "launcher/bugreport.h"

#include <sys/stat.h>

#include "gamefiles/filetransfer.h"
#include "gamefiles/gamepaths.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::unique_ptr<char[]> CopyText(const char* text) {
    size_t length = text ? strlen(text) : 0;
    std::unique_ptr<char[]> copy(new char[length + 1]());
    if (length) memcpy(copy.get(), text, length);
    return copy;
}

// There, and no regular file: stat opens nothing, so a FIFO cannot hold the caller.
bool IsSpecialFile(const char* path) {
    struct stat info;
    return path && stat(path, &info) == 0 && !S_ISREG(info.st_mode);
}

}  // namespace

znBugReportJob::znBugReportJob(uint64_t window, const char* url, const char* description, const char* reportPath,
                               const char* dumpPath, const std::atomic<int32_t>* stopFlag, znTessaroNP* owner,
                               PostPluginMessageFunc postMessage)
    : window(window),
      url(CopyText(url)),
      description(CopyText(description)),
      reportPath(CopyText(reportPath)),
      dumpPath(CopyText(dumpPath)),
      stopFlag(stopFlag),
      owner(owner),
      postMessage(postMessage) {}

znBugReportJob::~znBugReportJob() {
    stopFlag = nullptr;
    owner = nullptr;
    postMessage = nullptr;
}

void znBugReportJob::Post(int32_t code, uint64_t a, uint64_t b) { postMessage(owner, code, a, b); }

void* BugReportThreadMain(void* arg) {
    std::unique_ptr<znBugReportJob> job(static_cast<znBugReportJob*>(arg));
    int status = XFER_OK;
    bool stopped = false;
    {
        // A manager of its own: the process-wide one may be serving a download run meanwhile.
        znFileTransferManager manager;
        // libcurl opens the crash files itself: one that is there but is no regular file (a
        // FIFO) would hold this thread, and the page's close that joins it, for good.
        bool started = !IsSpecialFile(job->reportPath.get()) && !IsSpecialFile(job->dumpPath.get()) &&
                       manager.BeginUpload(job->url.get()) &&
                       manager.AddFormPart(XFER_FORM_COPYCONTENTS, "description", job->description.get()) &&
                       manager.AddFormPart(XFER_FORM_FILECONTENT, "report", job->reportPath.get()) &&
                       manager.AddFormPart(XFER_FORM_FILECONTENT, "dump", job->dumpPath.get()) && manager.StartUpload();
        if (!started) status = XFER_FAILED;
        while (started) {
            bool running = manager.PollUpload(&status);
            if (job->stopFlag->load() != 0) {
                stopped = true;  // teardown: abandon the upload; the instance joins us itself
                break;
            }
            if (!running) break;
            // Each poll returns at once; a short pause keeps the wait from burning a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        manager.EndUpload();
    }
    // The crash files go whatever became of the upload, so an old crash is never sent twice.
    DeleteFile(job->reportPath.get());
    DeleteFile(job->dumpPath.get());
    if (!stopped) job->Post(PLUGIN_MSG_BUGREPORT_DONE, 0, static_cast<uint64_t>(status));
    return nullptr;
}
