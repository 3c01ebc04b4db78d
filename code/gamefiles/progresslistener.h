// Download progress: the ProgressListener interface the installation updater reports
// to, and znProgressListener, which turns the reports into page messages.
//
// SEAM: znProgressListener forwards the group announcements to the worker thread
// and posts nothing else yet; the file messages come with the updater's own change.
#pragma once

#include "plugin/pluginmessages.h"

#include <cstdint>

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

    void OnFileStart(const char* fileName, double size) override;
    void OnProgress(double received) override;
    void OnFileDone() override;
    void OnGroupProgress(int pass, int files, double bytes) override;

private:
    [[maybe_unused]] uint64_t window;
    znPluginThread* owner;
    [[maybe_unused]] double step;
    [[maybe_unused]] double next;
    [[maybe_unused]] znTessaroNP* sink;
    [[maybe_unused]] PostPluginMessageFunc postMessage;
};
