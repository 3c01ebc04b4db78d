// znTessaroNP: the plug-in instance of one page. It is at once the NPAPI instance
// data (the page's NPP pdata) and the scriptable object the page's scripts call,
// and it owns everything a page session needs: the XMPP facade, the worker thread,
// the IM event queue, the current game, the message queue and the command slots.
// Built by NPP_New (npentry.cpp); everything here runs on the browser thread except
// PostMessage, which any thread may call.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "im/imeventqueue.h"
#include "launcher/gamelauncher.h"
#include "plugin/npapi.h"
#include "plugin/pluginmessages.h"
#include "plugin/pluginthread.h"
#include "plugin/scriptmethods.h"

class znMPClient;

// Present means the instance is active. The name means nothing on this platform.
struct InstanceLock {
    uint64_t handle = 0;
    void Clear() { handle = 0; }
};
InstanceLock* CreateInstanceLock(const char* name);
void DestroyInstanceLock(InstanceLock* lock);

constexpr const char* PLUGIN_BASE_URL_FORMAT = "http://%s/";
constexpr const char* PLUGIN_INSTANCE_LOCK_NAME = "Skarvel_Plugin_Lock";
constexpr const char* PLUGIN_THREAD_NAME = "plugin";
constexpr int PLUGIN_THREAD_STACK_SIZE = 0x100000;

// Tests build an inactive instance with this; the platform never makes one.
struct znInactiveInstance {};

class znTessaroNP : public NPObject {
public:
    znTessaroNP(NPP npp, NPNetscapeFuncs* browserFuncs, const char* baseUrl);
    znTessaroNP(NPP npp, NPNetscapeFuncs* browserFuncs, const char* baseUrl, znInactiveInstance);
    virtual ~znTessaroNP();
    znTessaroNP(const znTessaroNP&) = delete;
    znTessaroNP& operator=(const znTessaroNP&) = delete;

    // The instance behind an NPObject the browser hands back (null stays null).
    static znTessaroNP* FromObject(NPObject* obj) { return static_cast<znTessaroNP*>(obj); }

    znTessaroNP* Retain();
    // Drops one reference; the last one destroys the instance and gives null.
    znTessaroNP* Release();

    bool IsActive() const { return instanceLock != nullptr; }
    void SetWindow(NPP npp, NPWindow* window);
    // NPP_Destroy: the page's NPP is gone, so no later page event may use it.
    void DetachNpp();

    // Method number 0..29, or SCRIPT_METHOD_NONE (30).
    int LookupMethod(NPIdentifier name) const;
    bool NPInvoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
    bool NPHasMethod(NPIdentifier name) const;
    bool NPHasProperty(NPIdentifier name) const;
    bool NPGetProperty(NPIdentifier name, NPVariant* result) const;
    bool NPSetProperty(NPIdentifier name, const NPVariant* value);
    bool NPRemoveProperty(NPIdentifier name);

    // The message queue (pluginmessages.cpp). PostMessage is callable from any thread.
    void PostMessage(int32_t code, uint64_t a, uint64_t b);
    void DispatchMessages();
    void FireEvent(const char* name, const NPVariant* args, uint32_t count);

    // One handler per message code, run by DispatchMessages on the browser thread.
    void OnGameExitMsg(const PluginMessage& msg);
    void OnFileXferStartedMsg(const PluginMessage& msg);
    void OnFileXferUpdateMsg(const PluginMessage& msg);
    void OnFileXferDoneMsg(const PluginMessage& msg);
    void JoinBugReportThread(const PluginMessage& msg);
    void OnCvarChangedMsg(const PluginMessage& msg);
    void OnBindChangedMsg(const PluginMessage& msg);
    void OnInputEventMsg(const PluginMessage& msg);
    void OnVidRestartMsg(const PluginMessage& msg);
    void DeliverIMEvents(const PluginMessage& msg);
    void OnTourneyEventTextMsg(const PluginMessage& msg);
    void OnTourneyEventMsg(const PluginMessage& msg);
    void OnHeartbeatMsg(const PluginMessage& msg);
    void OnDownloadGroupMsg(const PluginMessage& msg);
    void OnDownloadErrorMsg(const PluginMessage& msg);
    void OnLFGTextMsg(const PluginMessage& msg);
    void OnLFGMsg(const PluginMessage& msg);
    void OnCommNoticeTextMsg(const PluginMessage& msg);
    void OnCommNoticeMsg(const PluginMessage& msg);
    void OnCallMsg(const PluginMessage& msg);

    // Offered to platforms that pass four integers to the game; nothing calls it here.
    void SetGameInts(int32_t a, int32_t b, int32_t c, int32_t d);

    // Read-only views for the script methods and tests.
    NPP Npp() const { return npp; }
    uint64_t PluginWindow() const { return pluginWindow; }
    uint64_t BrowserWindow() const { return browserWindow; }
    const char* BaseUrl() const { return baseUrl; }
    IMEventQueue& IMEvents() { return imEvents; }
    znPluginThread* PluginThread() const { return pluginThread; }
    znPluginGameInterface* GameInterface() const { return gameInterface; }
    const char* DeveloperRoot() const { return developerRoot; }
    const char* SessionText() const { return sessionText; }
    const char* UserName() const { return userName; }
    const char* Password() const { return password; }

    // Per-platform hooks, empty on Linux.
    void PlatformSetWindowHook() {}
    void PlatformShutdownHook() {}

private:
    // Runs handler `number` of the method table (scriptmethods.cpp).
    void RunScriptMethod(int number, const NPVariant* args, uint32_t argCount, NPVariant* result);
    void InitFields(NPP npp, NPNetscapeFuncs* browserFuncs, const char* baseUrl);

    // The thirty handlers (scriptmethods.cpp); numbers 9 and 29 need none.
    friend const ScriptMethodRow* ScriptMethodTable();
    void LaunchGameWithCmdBuffer(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void StartDownloads(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void StopDownloads(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void SetDeveloperRoot(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void GetHardwareCvars(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void SetHardwareCvars(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void GetErrorCodeString(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void CaptureNextInputEvent(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void GetCrashReport(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void SetSession(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IsCrashDumpPresent(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void SubmitBugReport(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void CancelBugReport(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IsPakFilePresent(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMGetPrivacyListNames(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMGetPrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMRemovePrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMSetPrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMActivatePrivacyList(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMGetRoster(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMSendMessage(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMSubscribe(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMUnsubscribe(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IMAnswerSubscribeRequest(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IsPluginInstanceActive(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void IsGameRunning(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void SendGameCommand(const NPVariant* args, uint32_t argCount, NPVariant* result);
    void WriteTextFile(const NPVariant* args, uint32_t argCount, NPVariant* result);

    bool GameIsRunning() const;
    // The home directory of the current developer root; empty when it cannot be had.
    std::string HomePath() const;
    // Starts an on-demand thread unless the last one has not been joined yet.
    bool StartOnDemandThread(pthread_t& handle, void* (*body)(void*), void* arg);

    NPNetscapeFuncs* browserFuncs;
    NPClass npClass;
    InstanceLock* instanceLock;
    znPluginGameInterface* gameInterface;
    uint64_t browserWindow;
    uint64_t pluginWindow;
    NPP npp;
    pthread_t inputThread;
    pthread_t bugReportThread;
    char* developerRoot;
    char reservedText[64];
    char sessionText[1024];
    char userName[64];
    char password[64];
    char baseUrl[256];
    znMPClient* mpClient;
    znPluginThread* pluginThread;
    IMEventQueue imEvents;
    std::atomic<int32_t> closingThreadsFlag;
    PluginMessageQueue messages;  // with messageCount, messageMutex and commandSlots
    int32_t gameInts[4];
};
