/*
 * Builds, runs and tears down a plug-in instance, and connects the browser's object callbacks to
 * it. The browser calls through the NPClass stored inside the instance; each callback recovers the
 * instance and forwards to the matching member. A script call first delivers the queued messages
 * and then runs its handler, so page code may run in the middle of it. Lifetime follows
 * referenceCount, and the destructor stops the threads before it frees what they were given.
 */
#include "plugin/instance.h"

#include <cstring>
#include <new>
#include <string>

#include "im/mpclient.h"
#include "plugin/boundedtext.h"
#include "plugin/browser.h"
#include "plugin/version.h"

// Each call gives a fresh lock, so it marks its own instance as active and does not look for
// others.
InstanceLock* CreateInstanceLock(const char* /*name*/) { return new InstanceLock(); }

// Null is accepted because an inactive instance reaches the destructor without a lock.
void DestroyInstanceLock(InstanceLock* lock) {
    if (lock == nullptr) return;
    lock->Clear();
    delete lock;
}

namespace {

// The NPClass callbacks: each turns the browser's NPObject back into the instance.

void NPDeallocate(NPObject* obj) { delete znTessaroNP::FromObject(obj); }

bool NPHasMethodEntry(NPObject* obj, NPIdentifier name) {
    znTessaroNP* self = znTessaroNP::FromObject(obj);
    return self != nullptr && self->NPHasMethod(name);
}

bool NPInvokeEntry(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    znTessaroNP* self = znTessaroNP::FromObject(obj);
    return self != nullptr && self->NPInvoke(name, args, argCount, result);
}

bool NPHasPropertyEntry(NPObject* obj, NPIdentifier name) {
    znTessaroNP* self = znTessaroNP::FromObject(obj);
    return self != nullptr && self->NPHasProperty(name);
}

bool NPGetPropertyEntry(NPObject* obj, NPIdentifier name, NPVariant* result) {
    znTessaroNP* self = znTessaroNP::FromObject(obj);
    return self != nullptr && self->NPGetProperty(name, result);
}

bool NPSetPropertyEntry(NPObject* obj, NPIdentifier name, const NPVariant* value) {
    znTessaroNP* self = znTessaroNP::FromObject(obj);
    return self != nullptr && self->NPSetProperty(name, value);
}

bool NPRemovePropertyEntry(NPObject* obj, NPIdentifier name) {
    znTessaroNP* self = znTessaroNP::FromObject(obj);
    return self != nullptr && self->NPRemoveProperty(name);
}

bool IsVersionProperty(NPIdentifier name) { return browser::IdentifierText(name) == "version"; }

// The date and time are those of compiling this source file, so they stay the same in a build that
// does not recompile it.
std::string BuildBanner() {
    return std::string("Skarvel NPAPI  ") + PLUGIN_VERSION + " linux-x64 " + __DATE__ + " " + __TIME__;
}

}  // namespace

// Has to run before any step that can throw: the destructor tests these pointers and thread
// handles to see what exists, and would otherwise act on indeterminate values.
void znTessaroNP::InitFields(NPP npp_, NPNetscapeFuncs* browserFuncs_, const char* baseUrl_) {
    browserFuncs = browserFuncs_;
    npp = npp_;
    instanceLock = nullptr;
    gameInterface = nullptr;
    browserWindow = 0;
    pluginWindow = 0;
    inputThread = 0;
    bugReportThread = 0;
    developerRoot = nullptr;
    mpClient = nullptr;
    pluginThread = nullptr;

    closingThreadsFlag = 0;
    // A new instance holds no reference, so its creator must call Retain. A Release without one
    // would step past 0 and not destroy the instance.
    referenceCount = 0;
    std::memset(gameInts, 0, sizeof gameInts);

    // Callbacks not set below stay null. As the class record is a member, _class is valid only as
    // long as the instance itself.
    std::memset(&npClass, 0, sizeof npClass);
    npClass.structVersion = NP_CLASS_STRUCT_VERSION;
    npClass.allocate = nullptr;  // the plug-in makes its instances, never the browser
    npClass.deallocate = NPDeallocate;
    npClass.hasMethod = NPHasMethodEntry;
    npClass.invoke = NPInvokeEntry;
    npClass.hasProperty = NPHasPropertyEntry;
    npClass.getProperty = NPGetPropertyEntry;
    npClass.setProperty = NPSetPropertyEntry;
    npClass.removeProperty = NPRemovePropertyEntry;
    _class = &npClass;
    reservedText[0] = userName[0] = password[0] = sessionText[0] = '\0';

    CopyBoundedText(baseUrl, baseUrl_);
}

// Leaves instanceLock null, so IsActive() is false, and creates neither the client nor the worker
// thread.
znTessaroNP::znTessaroNP(NPP npp_, NPNetscapeFuncs* browserFuncs_, const char* baseUrl_, znInactiveInstance) {
    InitFields(npp_, browserFuncs_, baseUrl_);
}

// Delegating: should a step below run out of memory, the destructor undoes the
// steps before it.
znTessaroNP::znTessaroNP(NPP npp_, NPNetscapeFuncs* browserFuncs_, const char* baseUrl_)
    : znTessaroNP(npp_, browserFuncs_, baseUrl_, znInactiveInstance{}) {
    instanceLock = CreateInstanceLock(PLUGIN_INSTANCE_LOCK_NAME);
    if (instanceLock == nullptr) return;
    // The client has to exist before the worker thread, which receives it along with this
    // instance; the destructor takes them down in the opposite order.
    mpClient = new znMPClient("", BuildBanner().c_str());
    pluginThread = new znPluginThread(mpClient, this, PostPluginMessage);
    pluginThread->Start(PLUGIN_THREAD_NAME, 0, PLUGIN_THREAD_STACK_SIZE);
}

znTessaroNP::~znTessaroNP() {
    delete[] developerRoot;
    developerRoot = nullptr;
    // Set before the joins below, which would otherwise wait for threads that have no sign to end.
    closingThreadsFlag = 1;
    // Both on-demand threads watch closingThreadsFlag and end on their own.
    if (inputThread != 0) {
        pthread_join(inputThread, nullptr);
        inputThread = 0;
    }
    if (bugReportThread != 0) {
        pthread_join(bugReportThread, nullptr);
        bugReportThread = 0;
    }
    if (gameInterface != nullptr) {
        gameInterface->RequestQuit();
        delete gameInterface;
        gameInterface = nullptr;
    }
    // The worker was given mpClient, so it is stopped and deleted before the client goes.
    if (pluginThread != nullptr) {
        pluginThread->Stop(true);
        delete pluginThread;
        pluginThread = nullptr;
    }
    delete mpClient;
    mpClient = nullptr;
    PlatformShutdownHook();
    DestroyInstanceLock(instanceLock);
    instanceLock = nullptr;
    // The message queue (dropping what is still queued) and the IM event queue
    // go with the members.
}

znTessaroNP* znTessaroNP::Retain() {
    ++referenceCount;
    return this;
}

// After null comes back the instance is gone, and the caller must not touch it again.
znTessaroNP* znTessaroNP::Release() {
    if (--referenceCount == 0) {
        delete this;
        return nullptr;
    }
    return this;
}

// If the browser query fails, browserWindow stays 0, so the next call tries again and also
// replaces pluginWindow.
void znTessaroNP::SetWindow(NPP npp_, NPWindow* window) {
    // The windows of the first call stay for the instance's life.
    if (browserWindow != 0) return;
    unsigned long netscapeWindow = 0;
    if (!browser::GetValue(npp_, NPNVnetscapeWindow, &netscapeWindow)) netscapeWindow = 0;
    pluginWindow = window != nullptr ? reinterpret_cast<uintptr_t>(window->window) : 0;
    browserWindow = netscapeWindow;
    PlatformSetWindowHook();
}

void znTessaroNP::DetachNpp() { npp = nullptr; }

// Compares by text and returns the row's number field, not its position in the table. An integer
// identifier has empty text.
int znTessaroNP::LookupMethod(NPIdentifier name) const {
    const std::string text = browser::IdentifierText(name);
    const ScriptMethodRow* table = ScriptMethodTable();
    for (int i = 0; i < SCRIPT_METHOD_COUNT; ++i)
        if (text == table[i].name) return table[i].number;
    return SCRIPT_METHOD_NONE;
}

bool znTessaroNP::NPInvoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    // A page event handler may remove the page's plug-in element, and the browser
    // then drops its reference at once: hold one of our own until the call is done.
    Retain();
    // The name is resolved before queued messages are delivered, because their handlers can run
    // page code.
    const int number = LookupMethod(name);
    DispatchMessages();  // before anything else, even for an unknown name
    bool answered = true;
    // Both cases answer false without reaching a handler, but the queue has been delivered by
    // then. The no-op method answers true and leaves result as the browser passed it.
    if (number == SCRIPT_METHOD_NONE || number == SCRIPT_METHOD_GET_CRASH_DUMP)
        answered = false;
    else if (number != SCRIPT_METHOD_NOOP)
        RunScriptMethod(number, args, argCount, result);
    // This may drop the last reference and destroy the instance, so only the local answered is
    // used afterwards.
    Release();
    return answered;
}

bool znTessaroNP::NPHasMethod(NPIdentifier name) const { return LookupMethod(name) != SCRIPT_METHOD_NONE; }

bool znTessaroNP::NPHasProperty(NPIdentifier name) const { return IsVersionProperty(name); }

// False comes back for another name and also when browser memory for the text cannot be had.
bool znTessaroNP::NPGetProperty(NPIdentifier name, NPVariant* result) const {
    if (!IsVersionProperty(name)) return false;
    return browser::SetStringResult(result, PLUGIN_VERSION, std::strlen(PLUGIN_VERSION));
}

// Writes are refused for every name, which keeps "version" read-only.
bool znTessaroNP::NPSetProperty(NPIdentifier, const NPVariant*) { return false; }

bool znTessaroNP::NPRemoveProperty(NPIdentifier) { return false; }

void znTessaroNP::SetGameInts(int32_t a, int32_t b, int32_t c, int32_t d) {
    gameInts[0] = a;
    gameInts[1] = b;
    gameInts[2] = c;
    gameInts[3] = d;
}

// Having a game object is not enough; its own IsRunning() decides, and the null test covers an
// instance without one.
bool znTessaroNP::GameIsRunning() const { return gameInterface != nullptr && gameInterface->IsRunning(); }
