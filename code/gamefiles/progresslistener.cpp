/*
 * Turns download reports into plugin messages and thins out the byte counts on the way.
 * OnFileStart must come before a file's progress reports, because it sets the threshold they are
 * measured against.
 */
#include "gamefiles/progresslistener.h"

#include <cstring>

#include "plugin/pluginthread.h"

namespace {

const double PROGRESS_STEP = 0.02;  // of the file's size between two progress messages

}  // namespace

znProgressListener::znProgressListener(uint64_t window, znPluginThread* owner, znTessaroNP* sink,
                                       PostPluginMessageFunc postMessage)
    : window(window), owner(owner), step(0), next(0), sink(sink), postMessage(postMessage) {}

void znProgressListener::OnFileStart(const char* fileName, double size) {
    next = 0;
    step = size * PROGRESS_STEP;
    const size_t length = fileName ? strlen(fileName) : 0;
    // The receiver frees the copy (a full queue frees it at once).
    char* copy = new char[length + 1];
    if (length) memcpy(copy, fileName, length);
    copy[length] = '\0';
    // Going through a signed integer keeps a negative size defined, as a direct cast to unsigned
    // would not be.
    postMessage(sink, PLUGIN_MSG_XFER_STARTED, reinterpret_cast<uint64_t>(copy),
                static_cast<uint64_t>(static_cast<int64_t>(size)));
}

void znProgressListener::OnProgress(double received) {
    // For a file of 1000 bytes the step is 20: a report of 15 is posted and moves the threshold to
    // 35, 30 is dropped, and 40 is posted.
    if (received <= next) return;
    postMessage(sink, PLUGIN_MSG_XFER_UPDATE, 0, static_cast<uint64_t>(static_cast<int64_t>(received)));
    next = received + step;
}

void znProgressListener::OnFileDone() { postMessage(sink, PLUGIN_MSG_XFER_DONE, 0, 0); }

void znProgressListener::OnGroupProgress(int pass, int files, double bytes) {
    owner->OnDownloadGroup(pass, files, bytes);
}
