// Download progress: the ProgressListener interface the installation updater reports to, and
// znProgressListener, which turns the reports into page messages for its instance and hands
// the group announcements to the worker thread.
#pragma once

#include <cstdint>

#include "plugin/pluginmessages.h"

class znPluginThread;
class znTessaroNP;

class ProgressListener {
public:
    virtual void OnFileStart(const char* fileName, double size) = 0;
    virtual void OnProgress(double received) = 0;
    virtual void OnFileDone() = 0;
    virtual void OnGroupProgress(int pass, int files, double bytes) = 0;

protected:
    ~ProgressListener() = default;
};

class znProgressListener : public ProgressListener {
public:
    znProgressListener(uint64_t window, znPluginThread* owner, znTessaroNP* sink, PostPluginMessageFunc postMessage);
    virtual ~znProgressListener() = default;

    // Posts PLUGIN_MSG_XFER_STARTED with a heap copy of the name and the size.
    void OnFileStart(const char* fileName, double size) override;
    // Posts PLUGIN_MSG_XFER_UPDATE each time another 2 % of the file has arrived.
    void OnProgress(double received) override;
    void OnFileDone() override;
    // The worker thread stores the announcement and posts PLUGIN_MSG_DOWNLOAD_GROUP.
    void OnGroupProgress(int pass, int files, double bytes) override;

private:
    [[maybe_unused]] uint64_t window;  // the run's context; not used
    znPluginThread* owner;
    double step;
    double next;
    znTessaroNP* sink;
    PostPluginMessageFunc postMessage;
};
