/*
 * Runs a plugin instance's background loop: each turn sleeps, then, under the mutex, pumps or
 * starts the IM session and moves the download run one step on. A download's texts are stored by
 * SetDownloadParams and copied into a request by QueueDownload; the request waits as
 * pendingDownload until a pass claims the process-wide slot. Later passes update the run, and
 * EndDownloadRun clears it away whether it failed, finished or was stopped. pendingDownload stays
 * set throughout the run, so no second request can be queued meanwhile.
 */
#include "plugin/pluginthread.h"

#include "gamefiles/filetransfer.h"
#include "gamefiles/installation.h"
#include "gamefiles/progresslistener.h"
#include "im/mgclient.h"
#include "plugin/boundedtext.h"
#include "plugin/errorcodes.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The updater and the transfer manager are one per process while every instance has
// its own worker thread: the thread whose run holds this slot is the only one that
// may start a run. Deliberately process-wide.
std::atomic<znPluginThread*> downloadRunOwner{nullptr};

bool ClaimDownloadRun(znPluginThread* thread) {
    znPluginThread* expected = nullptr;
    // A failed exchange writes the current holder into expected, so a thread that already holds
    // the slot also gets true.
    return downloadRunOwner.compare_exchange_strong(expected, thread) || expected == thread;
}

void ReleaseDownloadRun(znPluginThread* thread) {
    znPluginThread* expected = thread;
    // Clears the slot only if this thread holds it. A call without a claim, as the destructor may
    // make, leaves another instance's run alone.
    downloadRunOwner.compare_exchange_strong(expected, nullptr);
}

// The pause before a pass, cut short by a stop. It runs on the monotonic clock: a step of
// the wall clock must not stretch it, or the session would go unpumped for as long.
void SleepBeforePass(znSemaphore& wake, int microseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += static_cast<long>(microseconds) * 1000L;
    // The carry must come before the remainder is taken, and sem_clockwait rejects a nanosecond
    // part of a full second or more. Example: 900000000 ns plus a pause of 200000 us gives
    // 1100000000, which becomes one more second and 100000000 ns.
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    // The deadline is absolute, so a wait repeated after a signal does not lengthen the pause. A
    // post or the timeout ends the loop.
    while (sem_clockwait(wake.Native(), CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {}
}

}  // namespace

znDownloadRequest::znDownloadRequest(uint64_t ctx, const char* root, const char* baseUrl, const char* path,
                                     const char* name)
    : context(ctx), purgeOnStop(0), hasDeveloperRoot(false) {
    SetManifestBaseUrl(baseUrl);
    SetManifestPath(path);
    SetManifestName(name);
    SetDeveloperRoot(root);
}

void znDownloadRequest::SetDeveloperRoot(const char* text) {
    if (!text) return;
    developerRoot = text;
    hasDeveloperRoot = true;
}

znPluginThread::znPluginThread(znMPClient* mpClient, znTessaroNP* ownerInstance, PostPluginMessageFunc post)
    : window(0),
      owner(nullptr),
      postMessage(nullptr),
      mgClient(nullptr),
      imPumpEnabled(true),
      downloading(0),
      pendingDownload(nullptr),
      downloadError(0),
      progressListener(nullptr),
      fileIndex(-1),
      environment("skarvel"),
      groupPass(0),
      groupFiles(0),
      groupBytes(0),
      downloadContext(0),
      passes(0) {
    // Empty texts keep Pass from starting a session until SetSession has filled in both the user
    // name and the password.
    sessionText[0] = 0;
    userName[0] = 0;
    password[0] = 0;
    mgClient = new znMGClient(mpClient);
    owner = ownerInstance;
    postMessage = post;
}

znPluginThread::~znPluginThread() {
    // The stop comes first because the loop uses mgClient and pendingDownload, which are deleted
    // below. It must also happen in this destructor: in the base class's, the OnStopRequested
    // override that wakes the sleep would no longer be reached.
    Stop(true);
    delete mgClient;
    mgClient = nullptr;
    // Only a run that never reached the loop's end is left: its thread never ran.
    delete pendingDownload;
    ReleaseDownloadRun(this);
}

int znPluginThread::Run() {
    while (!IsTerminating()) {
        // Chosen afresh each turn: 20 ms while a run is active, at most 50 passes a second,
        // otherwise 200 ms, at most 5. The sleep is outside the mutex so that page calls can get
        // in between passes.
        const int pause = downloading.load() == 1 ? PASS_SLEEP_DOWNLOADING_US : PASS_SLEEP_IDLE_US;
        if (passPause)
            passPause(pause);
        else
            SleepBeforePass(wake, pause);
        {
            znScopedLock hold(mutex);
            Pass();
        }
        passes.fetch_add(1);
    }
    // Without the mutex: the instance is being torn down and no page call can come.
    ShutdownIM();
    StopDownloads();
    return 0;
}

// One pass; the caller holds the mutex for all of it.
void znPluginThread::Pass() {
    if (mgClient->IsInitialized()) {
        // With the pump switched off the session is left alone, but downloads still advance below.
        if (imPumpEnabled.load()) mgClient->Frame(true);
    } else if (userName[0] && password[0]) {
        StartSession();
    }
    UpdateDownloads();
}

// Once per thread: Init marks the manager initialised whatever becomes of the connection.
void znPluginThread::StartSession() {
    mgClient->Init(userName, password, environment.c_str(), 0);
    mgClient->RegisterPacketHandler("tourney", &tourneyHandler);
    mgClient->RegisterPacketHandler("lfgame", &lfgHandler);
    mgClient->RegisterPacketHandler("comm", &commHandler);
    for (znPostingPacketHandler* handler :
         {static_cast<znPostingPacketHandler*>(&tourneyHandler), static_cast<znPostingPacketHandler*>(&lfgHandler),
          static_cast<znPostingPacketHandler*>(&commHandler)}) {
        // The window number travels in the pointer-sized context field; it is not the address of
        // an object.
        handler->context = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
        handler->owner = owner;
        handler->postMessage = postMessage;
    }
}

void znPluginThread::SetSession(const char* session, const char* user, const char* pass, const char* root,
                                MGIMListener* listener, uint64_t pluginWindow, int suppressPresence) {
    // Held across all the copies, so that a pass cannot start a session with the new user name and
    // the old password.
    znScopedLock hold(mutex);
    CopyBoundedText(sessionText, session);
    CopyBoundedText(userName, user);
    CopyBoundedText(password, pass);
    mgClient->SetSuppressPresence(suppressPresence != 0);
    mgClient->SetListener(listener);
    window = pluginWindow;
    if (root) environment = root;
}

bool znPluginThread::SetDownloadParams(uint64_t context, const char* root, const char* baseUrl, const char* urlPrefix,
                                       const char* path, const char* name) {
    // Checked before anything is stored, so a refused call leaves the earlier set whole instead of
    // mixing two.
    if (!root || !baseUrl || !urlPrefix || !path || !name) return false;
    downloadContext = context;
    developerRoot = root;
    manifestBaseUrl = baseUrl;
    fileUrlPrefix = urlPrefix;
    manifestPath = path;
    manifestName = name;
    mgClient->SetBaseUrl(urlPrefix);
    return true;
}

bool znPluginThread::QueueDownload() {
    // The request gets its own copies of these texts. The file URL prefix is not among them:
    // StartDownloads reads it from the member when the run begins.
    auto* request = new znDownloadRequest(downloadContext, developerRoot.c_str(), manifestBaseUrl.c_str(),
                                          manifestPath.c_str(), manifestName.c_str());
    request->purgeOnStop = 1;
    if (SetPendingDownload(request)) return true;
    delete request;
    return false;
}

// Ownership passes to the thread only on true; after false the caller still has to delete the
// request.
bool znPluginThread::SetPendingDownload(znDownloadRequest* request) {
    if (pendingDownload) return false;
    pendingDownload = request;
    return true;
}

void znPluginThread::UpdateDownloads() {
    if (downloading.load() == 1) {
        znGameInstallationManager* updater = znGameInstallationManager::GetInstance();
        if (updater && znFileTransferManager::GetInstance()) {
            if (!updater->Update(progressListener, fileIndex, downloadError)) StopDownloads();
        }
    } else if (pendingDownload && ClaimDownloadRun(this)) {
        // Another page's run holds the managers: this request stays queued for a later pass.
        StartDownloads();
    }
}

// Needs a pending request and the claimed slot. The first Update comes in the next pass, not in
// this one.
void znPluginThread::StartDownloads() {
    progressListener = new znProgressListener(pendingDownload->context, this, owner, postMessage);
    znFileTransferManager::CreateInstance();
    znFileTransferManager::GetInstance()->SetUserAgent(sessionText);
    znGameInstallationManager::CreateInstance();
    fileIndex = -1;
    downloadError = znGameInstallationManager::GetInstance()->Start(
        pendingDownload->DeveloperRoot(), pendingDownload->ManifestBaseUrl(), fileUrlPrefix.c_str(),
        pendingDownload->ManifestPath(), pendingDownload->ManifestName(), progressListener);
    if (downloadError == INSTALL_ERR_NONE) {
        downloading = 1;
        return;
    }
    // StopDownloads would return at once here because downloading is still 0, so the failed start
    // is cleaned up directly. A thread that is terminating passes false whatever the request asks
    // for.
    EndDownloadRun(IsTerminating() ? false : pendingDownload->purgeOnStop != 0);
}

void znPluginThread::StopDownloads() {
    // Our own flag first: the managers belong to whichever page's run holds the slot.
    if (downloading.load() != 1 || !znGameInstallationManager::GetInstance()) return;
    // Reading the request is valid because downloading is 1 only while pendingDownload is set;
    // EndDownloadRun clears both.
    EndDownloadRun(IsTerminating() ? false : pendingDownload->purgeOnStop != 0);
}

// The order matters: the listener is deleted after the updater that was given it, and the slot is
// released last. Released earlier, it would let another instance create managers that this call
// then destroys.
void znPluginThread::EndDownloadRun(bool purge) {
    if (znGameInstallationManager* updater = znGameInstallationManager::GetInstance()) updater->Stop(purge);
    znGameInstallationManager::DestroyInstance();
    znFileTransferManager::DestroyInstance();
    delete progressListener;
    progressListener = nullptr;
    // A run that ends without an error posts nothing from here.
    if (downloadError != INSTALL_ERR_NONE)
        postMessage(owner, PLUGIN_MSG_DOWNLOAD_ERROR, static_cast<uint64_t>(PageCodeOfInstallError(downloadError)), 0);
    delete pendingDownload;
    pendingDownload = nullptr;
    downloading = 0;
    ReleaseDownloadRun(this);
}

void znPluginThread::OnDownloadGroup(int pass, int files, double bytes) {
    groupPass = pass;
    groupFiles = files;
    groupBytes = bytes;
    // The values travel apart from the message: the page sees those current at delivery.
    postMessage(owner, PLUGIN_MSG_DOWNLOAD_GROUP, 0, 0);
}

void znPluginThread::GetDownloadGroup(int& pass, int& files, double& bytes) const {
    pass = groupPass;
    files = groupFiles;
    bytes = groupBytes;
}

void znPluginThread::ShutdownIM() {
    // Detached before Disconnect, so that the teardown does not report to the listener.
    mgClient->SetListener(nullptr);
    mgClient->UnregisterPacketHandler("comm", commHandler.GetName());
    mgClient->UnregisterPacketHandler("lfgame", lfgHandler.GetName());
    mgClient->UnregisterPacketHandler("tourney", tourneyHandler.GetName());
    mgClient->Disconnect(true);
}

bool znPluginThread::IMAnswerSubscribeRequest(const char* player, bool accept) {
    // Waits for a pass in progress, so the page's call can take as long as the rest of that pass.
    znScopedLock hold(mutex);
    return mgClient->AnswerSubscribeRequest(player, accept);
}

bool znPluginThread::IMUnsubscribe(const char* jid) {
    znScopedLock hold(mutex);
    return mgClient->Unsubscribe(jid);
}

bool znPluginThread::IMSubscribe(const char* player) {
    znScopedLock hold(mutex);
    return mgClient->Subscribe(player);
}

bool znPluginThread::IMSendMessage(const char* to, const char* body) {
    znScopedLock hold(mutex);
    return mgClient->SendMessage(to, body);
}

bool znPluginThread::IMGetRoster(std::string& out) {
    // The caller's string is filled while the lock is held, so no pass runs in the middle of it.
    znScopedLock hold(mutex);
    return mgClient->GetRosterJson(out);
}

bool znPluginThread::IMActivatePrivacyList(const char* name) {
    znScopedLock hold(mutex);
    return mgClient->ActivatePrivacyList(name);
}

bool znPluginThread::IMRemovePrivacyList(const char* name) {
    znScopedLock hold(mutex);
    return mgClient->RemovePrivacyList(name);
}

bool znPluginThread::IMSetPrivacyList(const char* name, const char* json) {
    znScopedLock hold(mutex);
    return mgClient->SetPrivacyList(name, json);
}

bool znPluginThread::IMGetPrivacyList(const char* name) {
    znScopedLock hold(mutex);
    // Only the Bool comes back: unlike IMGetRoster, this call has no parameter to carry the list
    // out.
    return mgClient->RequestPrivacyList(name);
}

bool znPluginThread::IMGetPrivacyListNames() {
    znScopedLock hold(mutex);
    return mgClient->RequestPrivacyListNames();
}
