// znPluginThread: the instance's worker thread "plugin". It owns the IM session
// manager and the three packet handlers, starts and pumps the XMPP session, and
// drives the download runs of the installation updater, one run in the process at
// a time. Its recursive mutex serialises the page's calls with the loop's passes.
#pragma once

#include "im/packethandlers.h"
#include "plugin/linux/sysmutex.h"
#include "plugin/linux/systhread.h"
#include "plugin/pluginmessages.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class MGIMListener;
class znMGClient;
class znMPClient;
class znProgressListener;
class znTessaroNP;

// The request of one download run, owned by the worker thread from QueueDownload
// until StopDownloads ends its run.
class znDownloadRequest {
public:
    znDownloadRequest(uint64_t context, const char* developerRoot, const char* manifestBaseUrl,
                      const char* manifestPath, const char* manifestName);

    void SetManifestBaseUrl(const char* text) { manifestBaseUrl = text ? text : ""; }
    void SetManifestPath(const char* text) { manifestPath = text ? text : ""; }
    void SetManifestName(const char* text) { manifestName = text ? text : ""; }
    // A missing text is ignored.
    void SetDeveloperRoot(const char* text);

    const char* ManifestBaseUrl() const { return manifestBaseUrl.c_str(); }
    const char* ManifestPath() const { return manifestPath.c_str(); }
    const char* ManifestName() const { return manifestName.c_str(); }
    // Null when the run has none.
    const char* DeveloperRoot() const { return hasDeveloperRoot ? developerRoot.c_str() : nullptr; }

    uint64_t context;
    uint8_t purgeOnStop;

private:
    std::string manifestBaseUrl;
    std::string manifestPath;
    std::string manifestName;
    std::string developerRoot;
    bool hasDeveloperRoot;
};

class znPluginThread : public znSysThread {
public:
    static constexpr int PASS_SLEEP_DOWNLOADING_US = 20000;
    static constexpr int PASS_SLEEP_IDLE_US = 200000;

    znPluginThread(znMPClient* mpClient, znTessaroNP* owner, PostPluginMessageFunc postMessage);
    // The owner stops the thread with waiting first; a thread still running is stopped here.
    ~znPluginThread() override;

    int Run() override;

    // The pause before each pass, given the microseconds the loop asks for. Tests set
    // their own before Start to see them; without one the thread waits on the monotonic
    // clock, cut short by a stop.
    using PassPause = std::function<void(int microseconds)>;
    void SetPassPause(PassPause pause) { passPause = std::move(pause); }

    // Takes the mutex itself. The next pass starts the session once both texts are set.
    void SetSession(const char* sessionText, const char* userName, const char* password, const char* developerRoot,
                    MGIMListener* listener, uint64_t window, int suppressPresence);

    // The page's download commands; the caller holds Mutex().
    bool SetDownloadParams(uint64_t context, const char* developerRoot, const char* manifestBaseUrl,
                           const char* fileUrlPrefix, const char* manifestPath, const char* manifestName);
    bool QueueDownload();
    znDownloadRequest* GetPendingDownload() { return pendingDownload; }
    bool SetPendingDownload(znDownloadRequest* request);
    // Also the page's "StopDownloads" (caller holds Mutex()); a queued run stays queued.
    void StopDownloads();

    // Worker thread, inside a pass.
    void StartDownloads();
    void UpdateDownloads();
    // From the progress listener: store the announcement and tell the page to read it.
    void OnDownloadGroup(int pass, int files, double bytes);
    // The last announcement; the caller holds Mutex().
    void GetDownloadGroup(int& pass, int& files, double& bytes) const;

    // Browser thread, without the mutex.
    void SetIMPumpEnabled(bool enabled) { imPumpEnabled = enabled; }
    bool IsIMPumpEnabled() const { return imPumpEnabled.load(); }
    // Worker thread, after the loop.
    void ShutdownIM();

    // Each takes the mutex itself and answers what the session manager answers.
    bool IMAnswerSubscribeRequest(const char* player, bool accept);
    bool IMUnsubscribe(const char* jid);
    bool IMSubscribe(const char* player);
    bool IMSendMessage(const char* to, const char* body);
    bool IMGetRoster(std::string& out);
    bool IMActivatePrivacyList(const char* name);
    bool IMRemovePrivacyList(const char* name);
    bool IMSetPrivacyList(const char* name, const char* json);
    bool IMGetPrivacyList(const char* name);
    bool IMGetPrivacyListNames();

    // The first lock of the system's lock order.
    znRecursiveMutex& Mutex() { return mutex; }
    znMGClient* MGClient() const { return mgClient; }
    bool IsDownloading() const { return downloading.load() == 1; }
    // Passes completed so far (each one whole under the mutex).
    uint32_t PassCount() const { return passes.load(); }

protected:
    void OnStopRequested() override { wake.Post(); }

private:
    void Pass();
    void StartSession();
    // Ends the current run: the updater stopped, managers and listener gone, the error
    // posted, the request deleted, and the process's run slot given back.
    void EndDownloadRun(bool purge);

    znRecursiveMutex mutex;
    uint64_t window;
    znTessaroNP* owner;
    PostPluginMessageFunc postMessage;
    char sessionText[1024];
    char userName[64];
    char password[64];
    znMGClient* mgClient;
    znTourneyPacketHandler tourneyHandler;
    znLFGPacketHandler lfgHandler;
    znCommPacketHandler commHandler;
    std::atomic<bool> imPumpEnabled;
    std::atomic<int32_t> downloading;
    znDownloadRequest* pendingDownload;
    int32_t downloadError;
    znProgressListener* progressListener;
    int32_t fileIndex;
    std::string environment;
    int32_t groupPass;
    int32_t groupFiles;
    double groupBytes;
    uint64_t downloadContext;
    std::string developerRoot;
    std::string manifestBaseUrl;
    std::string fileUrlPrefix;
    std::string manifestPath;
    std::string manifestName;
    std::atomic<uint32_t> passes;
    // Posted by a stop: the loop's sleep ends early so that teardown does not wait it out.
    znSemaphore wake;
    PassPause passPause;
};
