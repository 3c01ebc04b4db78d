#include "gamefiles/progresslistener.h"

#include "plugin/pluginthread.h"

znProgressListener::znProgressListener(uint64_t window, znPluginThread* owner, znTessaroNP* sink,
                                       PostPluginMessageFunc postMessage)
    : window(window), owner(owner), step(0), next(0), sink(sink), postMessage(postMessage)
{
}

void znProgressListener::OnFileStart(const char* /*fileName*/, double /*size*/) {}

void znProgressListener::OnProgress(double /*received*/) {}

void znProgressListener::OnFileDone() {}

void znProgressListener::OnGroupProgress(int pass, int files, double bytes)
{
    owner->OnDownloadGroup(pass, files, bytes);
}
