/*
 * Plays the browser's side of NPAPI so that a plug-in library can be driven in-process.
 * BrowserTable supplies the functions the plug-in calls back into, while Module loads the library
 * and hands it that table. Page holds one instance: its methods call the plug-in's class table
 * directly, and the plug-in's calls on the window object return through Invoke to InvokeOnWindow,
 * which records them as events. Memory blocks, bad frees and off-thread calls are counted in
 * shared globals under a mutex. The thread that first asks for BrowserTable becomes the browser
 * thread, so the Page constructor does that before anything else.
 */
#include "testhost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace testhost {

// Deriving from NPObject lets a pointer handed to the plug-in be cast back once AsHostObject has
// recognised its class.
struct Page::HostObject : NPObject {
    enum Kind { Window, Location, Document };
    // Set to null by the Page destructor, because a reference held elsewhere can outlive the page.
    // Callbacks test it before use.
    Page* page;
    Kind kind;
};

namespace {

std::mutex g_mutex;  // guards the counters; every other call is on the browser thread
// Blocks handed out by MemAlloc and not yet freed. Membership is what tells a valid free from a
// bad one.
std::unordered_set<void*> g_blocks;
// Objects made by CreateObject are not counted in allocations or live, but an excess ReleaseObject
// does add to badFrees.
MemoryStats g_stats;
int64_t g_offThread = 0;
std::thread::id g_browserThread;
// Holds only the latest message. TakeResult moves it into the Result and empties it, so it belongs
// to one call into the plug-in at a time.
std::string g_lastException;

// Takes g_mutex itself when the thread differs, and std::mutex is not recursive, so callers must
// run this before taking the lock. Until BrowserTable has stored the thread id, the default id
// matches no running thread and each call counts as off-thread. Nested calls count separately: one
// off-thread UTF8FromIdentifier on a string identifier adds 3, for itself, IdentifierIsString and
// MemAlloc.
void CheckThread() {
    if (std::this_thread::get_id() != g_browserThread) {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_offThread;
    }
}

// ---- memory ----

void* MemAlloc(uint32_t size) {
    CheckThread();
    // A request for 0 bytes still gets a 1-byte block, so it has an address of its own to track in
    // g_blocks.
    void* p = std::malloc(size ? size : 1);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_blocks.insert(p);
    ++g_stats.allocations;
    ++g_stats.live;
    return p;
}

void MemFree(void* p) {
    CheckThread();
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The entry is erased before the block is freed, with the lock held throughout. Otherwise
    // malloc could reuse the address on another thread and the new block's entry would be the one
    // removed.
    if (g_blocks.erase(p) == 0) {
        ++g_stats.badFrees;  // never ours, or freed before: keep the block alone
        return;
    }
    --g_stats.live;
    std::free(p);
}

uint32_t MemFlush(uint32_t) { return 0; }

// Allocates through MemAlloc so that the receiver can free the text with memfree or
// releasevariantvalue, and so that it shows up in the live count until then. The terminator is
// extra: "abc" takes 4 bytes, while callers that report a length give 3.
char* CopyToBrowserMemory(const std::string& s) {
    char* p = static_cast<char*>(MemAlloc(static_cast<uint32_t>(s.size() + 1)));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// ---- identifiers ----

struct Identifier {
    bool isString;
    std::string text;
    int32_t number;
};
// Entries are only appended, and push_back on a deque leaves existing elements where they are.
// Both maps and the plug-in hold raw pointers into it, so a vector would not do here.
std::deque<Identifier> g_identifiers;  // stable addresses
std::map<std::string, Identifier*> g_stringIds;
std::map<int32_t, Identifier*> g_intIds;

// Interns the name: equal text yields the same pointer for the life of the process, so identifiers
// can be compared by address. The plug-in does not free them.
NPIdentifier GetStringIdentifier(const NPUTF8* name) {
    CheckThread();
    if (name == nullptr) return nullptr;
    auto it = g_stringIds.find(name);
    if (it != g_stringIds.end()) return it->second;
    g_identifiers.push_back({true, name, 0});
    return g_stringIds[name] = &g_identifiers.back();
}

// Goes through the single lookup for each entry, so a null name gives a null identifier at the
// same index and a count of 0 writes nothing.
void GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
    for (int32_t i = 0; i < count; ++i) ids[i] = GetStringIdentifier(names[i]);
}

// Numbers are interned in a map apart from strings, so the number 7 and the text "7" are different
// identifiers.
NPIdentifier GetIntIdentifier(int32_t number) {
    CheckThread();
    auto it = g_intIds.find(number);
    if (it != g_intIds.end()) return it->second;
    g_identifiers.push_back({false, std::string(), number});
    return g_intIds[number] = &g_identifiers.back();
}

bool IdentifierIsString(NPIdentifier id) {
    CheckThread();
    return id != nullptr && static_cast<Identifier*>(id)->isString;
}

// Each call returns a fresh copy that the caller must free. Null and integer identifiers give null
// and allocate nothing.
NPUTF8* UTF8FromIdentifier(NPIdentifier id) {
    CheckThread();
    if (!IdentifierIsString(id)) return nullptr;
    return CopyToBrowserMemory(static_cast<Identifier*>(id)->text);
}

// Answers 0 for null and for string identifiers as well as for the number 0; IdentifierIsString
// tells the string case apart.
int32_t IntFromIdentifier(NPIdentifier id) {
    CheckThread();
    return id != nullptr && !static_cast<Identifier*>(id)->isString ? static_cast<Identifier*>(id)->number : 0;
}

std::string TextOf(NPIdentifier id) {
    return IdentifierIsString(id) ? static_cast<Identifier*>(id)->text : std::string();
}

// ---- objects ----

void DeallocateHostObject(NPObject* obj) { delete static_cast<Page::HostObject*>(obj); }

// The address of this table marks an object as the host's own. Only the version and the deallocate
// slot are filled, so the functions below must pick out host objects with AsHostObject before
// looking for a class method.
NPClass g_hostClass = {NP_CLASS_STRUCT_VERSION,
                       nullptr,
                       DeallocateHostObject,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

Page::HostObject* AsHostObject(NPObject* obj) {
    return obj != nullptr && obj->_class == &g_hostClass ? static_cast<Page::HostObject*>(obj) : nullptr;
}

// The class may allocate a larger object of its own; without an allocate hook a bare NPObject is
// malloc'ed. The class pointer and the count are written afterwards, replacing whatever the hook
// stored there. The caller owns the one reference.
NPObject* CreateObject(NPP npp, NPClass* aClass) {
    CheckThread();
    if (aClass == nullptr) return nullptr;
    NPObject* obj =
        aClass->allocate ? aClass->allocate(npp, aClass) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (obj == nullptr) return nullptr;
    obj->_class = aClass;
    obj->referenceCount = 1;
    return obj;
}

// Returns its argument so that a reference can be taken and handed out in one expression, as
// GetValue and GetHostProperty do.
NPObject* RetainObject(NPObject* obj) {
    CheckThread();
    if (obj != nullptr) ++obj->referenceCount;
    return obj;
}

// Drops one reference and destroys the object with the last: created at 1 and retained to 2, it
// goes on the second release. A class without a deallocate hook gets plain free, which matches the
// malloc in CreateObject.
void ReleaseObject(NPObject* obj) {
    CheckThread();
    if (obj == nullptr) return;
    if (obj->referenceCount == 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_stats.badFrees;  // released more often than retained
        return;
    }
    if (--obj->referenceCount == 0) {
        if (obj->_class != nullptr && obj->_class->deallocate != nullptr)
            obj->_class->deallocate(obj);
        else
            std::free(obj);
    }
}

void ReleaseVariantValue(NPVariant* v) {
    CheckThread();
    if (v == nullptr) return;
    if (v->type == NPVariantType_String)
        MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
    else if (v->type == NPVariantType_Object)
        ReleaseObject(v->value.objectValue);
    // With the type reset to Void, a second release of the same variant finds nothing to free.
    v->type = NPVariantType_Void;
}

// The Page constructor stores itself in ndata, which is how a callback that receives only the NPP
// finds its page.
Page* PageOf(NPP npp) { return npp != nullptr ? static_cast<Page*>(npp->ndata) : nullptr; }

// Calls on the window go to the page, which decides whether such a function exists. Location and
// document refuse, as does a host object whose page is gone. Objects of other classes are sent to
// their own invoke hook.
bool Invoke(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
    CheckThread();
    // Cleared first, so that a refused call leaves a variant that can be released without effect.
    if (result != nullptr) result->type = NPVariantType_Void;
    if (Page::HostObject* host = AsHostObject(obj)) {
        if (host->page == nullptr || host->kind != Page::HostObject::Window) return false;
        (void)npp;
        return host->page->InvokeOnWindow(TextOf(name), args, count, result);
    }
    if (obj == nullptr || obj->_class == nullptr || obj->_class->invoke == nullptr) return false;
    return obj->_class->invoke(obj, name, args, count, result);
}

bool InvokeDefault(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant* result) {
    CheckThread();
    if (result != nullptr) result->type = NPVariantType_Void;
    return false;
}

// There is no script engine behind this host, so evaluation is refused and the result is left
// Void.
bool Evaluate(NPP, NPObject*, NPString*, NPVariant* result) {
    CheckThread();
    if (result != nullptr) result->type = NPVariantType_Void;
    return false;
}

// Host objects are answered by their page, other objects by their class. A string or object result
// belongs to the caller, who must release it.
bool GetProperty(NPP, NPObject* obj, NPIdentifier name, NPVariant* result) {
    CheckThread();
    if (result != nullptr) result->type = NPVariantType_Void;
    if (Page::HostObject* host = AsHostObject(obj))
        return host->page != nullptr && host->page->GetHostProperty(host, TextOf(name), result);
    if (obj == nullptr || obj->_class->getProperty == nullptr) return false;
    return obj->_class->getProperty(obj, name, result);
}

// Host objects are read-only to the plug-in, so a write is refused before the class table is
// consulted.
bool SetProperty(NPP, NPObject* obj, NPIdentifier name, const NPVariant* value) {
    CheckThread();
    if (AsHostObject(obj) || obj == nullptr || obj->_class->setProperty == nullptr) return false;
    return obj->_class->setProperty(obj, name, value);
}

bool RemoveProperty(NPP, NPObject* obj, NPIdentifier name) {
    CheckThread();
    if (AsHostObject(obj) || obj == nullptr || obj->_class->removeProperty == nullptr) return false;
    return obj->_class->removeProperty(obj, name);
}

// Host objects answer false here, even for a name such as location that GetProperty can deliver.
bool HasProperty(NPP, NPObject* obj, NPIdentifier name) {
    CheckThread();
    if (AsHostObject(obj) || obj == nullptr || obj->_class->hasProperty == nullptr) return false;
    return obj->_class->hasProperty(obj, name);
}

// The window answers false even for functions the page has defined; only Invoke consults that set.
bool HasMethod(NPP, NPObject* obj, NPIdentifier name) {
    CheckThread();
    if (AsHostObject(obj) || obj == nullptr || obj->_class->hasMethod == nullptr) return false;
    return obj->_class->hasMethod(obj, name);
}

// The object is ignored, so an exception counts for whichever call collects it next. A later
// message replaces an earlier one, and null empties it.
void SetException(NPObject*, const NPUTF8* message) {
    CheckThread();
    g_lastException = message ? message : "";
}

// Window requests fail when the page is set to break there, which exercises the plug-in's error
// path. For a failing or unlisted variable the output is left untouched.
NPError GetValue(NPP npp, NPNVariable variable, void* value) {
    CheckThread();
    Page* page = PageOf(npp);
    if (page == nullptr || value == nullptr) return NPERR_INVALID_PARAM;
    switch (variable) {
        // The plug-in receives a reference of its own and must release it; WindowRefs shows one
        // more until it does.
        case NPNVWindowNPObject:
            if (page->GetBreak() == Break::WindowObject) return NPERR_GENERIC_ERROR;
            *static_cast<NPObject**>(value) = RetainObject(page->Window());
            return NPERR_NO_ERROR;
        case NPNVnetscapeWindow:
            *static_cast<unsigned long*>(value) = page->BrowserWindowId();
            return NPERR_NO_ERROR;
        case NPNVSupportsXEmbedBool:
        case NPNVjavascriptEnabledBool:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        default:
            return NPERR_GENERIC_ERROR;
    }
}

// Reports success without storing anything, so a setting made by the plug-in has no effect on the
// host.
NPError SetValue(NPP, NPPVariable, void*) {
    CheckThread();
    return NPERR_NO_ERROR;
}

const char* UserAgent(NPP) {
    CheckThread();
    return "skarvel-testhost";
}

void Status(NPP, const char*) { CheckThread(); }

// Makes a copy that outlives the variant, except for objects: these keep only the pointer, with no
// reference taken, so it serves for comparison and may dangle later.
Value ToValue(const NPVariant& v) {
    switch (v.type) {
        case NPVariantType_Null:
            return Value::Null();
        case NPVariantType_Bool:
            return Value::Bool(v.value.boolValue);
        case NPVariantType_Int32:
            return Value::Int32(v.value.intValue);
        case NPVariantType_Double:
            return Value::Double(v.value.doubleValue);
        case NPVariantType_String: {
            const NPString& s = v.value.stringValue;
            // Copies by length, since NPString text need not be terminated; embedded zero bytes
            // survive.
            return Value::String(s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string());
        }
        case NPVariantType_Object: {
            Value r;
            r.type = NPVariantType_Object;
            r.object = v.value.objectValue;
            return r;
        }
        default:
            return Value::Void();
    }
}

// Borrows the value's text: valid while the Value lives.
NPVariant ToVariant(const Value& v) {
    // Objects are passed without a retain and text is not a MemAlloc block, so the variant must
    // not go to ReleaseVariantValue: its text would count as a bad free.
    NPVariant r;
    std::memset(&r, 0, sizeof r);
    r.type = v.type;
    switch (v.type) {
        case NPVariantType_Bool:
            r.value.boolValue = v.boolean;
            break;
        case NPVariantType_Int32:
            r.value.intValue = v.int32;
            break;
        case NPVariantType_Double:
            r.value.doubleValue = v.number;
            break;
        case NPVariantType_String:
            r.value.stringValue.UTF8Characters = v.text.data();
            r.value.stringValue.UTF8Length = static_cast<uint32_t>(v.text.size());
            break;
        case NPVariantType_Object:
            r.value.objectValue = v.object;
            break;
        default:
            break;
    }
    return r;
}

// Turns a finished call into a Result that owns its data. The value is copied before the variant
// is released, because releasing frees the text. It runs for failed calls too, so anything the
// plug-in left in the variant is still given back.
Result TakeResult(bool ok, NPVariant& result) {
    Result r;
    r.ok = ok;
    r.value = ToValue(result);
    // Releasing the variant may destroy the object, so the pointer is dropped. The type stays
    // Object, which still tells the caller what was returned.
    r.value.object = nullptr;
    ReleaseVariantValue(&result);  // the browser frees what the plug-in allocated
    r.exception = g_lastException;
    g_lastException.clear();
    return r;
}

Page::HostObject* NewHostObject(Page* page, Page::HostObject::Kind kind) {
    auto* obj = new Page::HostObject();
    obj->_class = &g_hostClass;
    // This reference is given up in the Page destructor, so balanced retains and releases by the
    // plug-in cannot destroy the object while the page exists.
    obj->referenceCount = 1;  // the page's own
    obj->page = page;
    obj->kind = kind;
    return obj;
}

}  // namespace

// ---- Value -------------------------------------------------------------------

Value Value::Null() {
    Value v;
    v.type = NPVariantType_Null;
    return v;
}
Value Value::Bool(bool b) {
    Value v;
    v.type = NPVariantType_Bool;
    v.boolean = b;
    return v;
}
Value Value::Int32(int32_t i) {
    Value v;
    v.type = NPVariantType_Int32;
    v.int32 = i;
    return v;
}
Value Value::Double(double d) {
    Value v;
    v.type = NPVariantType_Double;
    v.number = d;
    return v;
}
Value Value::String(const std::string& s) {
    Value v;
    v.type = NPVariantType_String;
    v.text = s;
    return v;
}

// Types must match exactly: Int32(1) differs from Double(1.0). Objects compare by address, so two
// object values from TakeResult are equal, both pointers having been nulled. Two Voids or two
// Nulls are equal, having no payload.
bool Value::operator==(const Value& o) const {
    if (type != o.type) return false;
    switch (type) {
        case NPVariantType_Bool:
            return boolean == o.boolean;
        case NPVariantType_Int32:
            return int32 == o.int32;
        case NPVariantType_Double:
            return number == o.number;
        case NPVariantType_String:
            return text == o.text;
        case NPVariantType_Object:
            return object == o.object;
        default:
            return true;
    }
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
    switch (v.type) {
        case NPVariantType_Void:
            return os << "Void";
        case NPVariantType_Null:
            return os << "Null";
        case NPVariantType_Bool:
            return os << "Bool(" << (v.boolean ? "true" : "false") << ")";
        case NPVariantType_Int32:
            return os << "Int32(" << v.int32 << ")";
        case NPVariantType_Double:
            return os << "Double(" << v.number << ")";
        case NPVariantType_String:
            return os << "String(\"" << v.text << "\")";
        case NPVariantType_Object:
            return os << "Object(" << v.object << ")";
    }
    return os;
}

// Commas go between arguments only: an event named E with arguments 1 and "a" prints as
// E(Int32(1), String("a")).
std::ostream& operator<<(std::ostream& os, const Event& e) {
    os << e.name << "(";
    for (size_t i = 0; i < e.args.size(); ++i) os << (i ? ", " : "") << e.args[i];
    return os << ")";
}

// ---- process-wide ------------------------------------------------------------

MemoryStats Memory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_stats;
}

int64_t OffThreadCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_offThread;
}

// Built once, on first use, and the calling thread is recorded as the browser thread for the rest
// of the process. A test must therefore make its first call from the thread it means to use.
NPNetscapeFuncs* BrowserTable() {
    static NPNetscapeFuncs table = [] {
        g_browserThread = std::this_thread::get_id();
        NPNetscapeFuncs t;
        // Entries not assigned below stay null, which is how the plug-in can tell that the host
        // does not offer them.
        std::memset(&t, 0, sizeof t);
        t.size = sizeof t;  // 448, as QtWebKit passes
        t.version = 0x001a;
        t.status = Status;
        t.uagent = UserAgent;
        t.memalloc = MemAlloc;
        t.memfree = MemFree;
        t.memflush = MemFlush;
        t.getvalue = GetValue;
        t.setvalue = SetValue;
        t.getstringidentifier = GetStringIdentifier;
        t.getstringidentifiers = GetStringIdentifiers;
        t.getintidentifier = GetIntIdentifier;
        t.identifierisstring = IdentifierIsString;
        t.utf8fromidentifier = UTF8FromIdentifier;
        t.intfromidentifier = IntFromIdentifier;
        t.createobject = CreateObject;
        t.retainobject = RetainObject;
        t.releaseobject = ReleaseObject;
        t.invoke = Invoke;
        t.invokeDefault = InvokeDefault;
        t.evaluate = Evaluate;
        t.getproperty = GetProperty;
        t.setproperty = SetProperty;
        t.removeproperty = RemoveProperty;
        t.hasproperty = HasProperty;
        t.hasmethod = HasMethod;
        t.releasevariantvalue = ReleaseVariantValue;
        t.setexception = SetException;
        return t;
    }();
    return &table;
}

// Loads and initialises the plug-in once per process, so all pages share it. Any failure aborts,
// since without the module no test could run. The library handle is not kept and the library stays
// loaded, which keeps the function pointers valid.
Module& Module::Get() {
    static Module module = [] {
        Module m;
        // RTLD_NOW makes an unresolved symbol fail here with a message rather than at some later
        // call. RTLD_LOCAL keeps the plug-in's symbols from satisfying references in libraries
        // loaded afterwards.
        void* lib = dlopen(SKARVEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "testhost: cannot load %s: %s\n", SKARVEL_PLUGIN_PATH, dlerror());
            std::abort();
        }
        m.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(lib, "NP_Initialize"));
        m.getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(lib, "NP_GetEntryPoints"));
        m.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(lib, "NP_Shutdown"));
        m.getMIMEDescription = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(lib, "NP_GetMIMEDescription"));
        m.getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(lib, "NP_GetValue"));
        if (!m.initialize || !m.getEntryPoints || !m.shutdown || !m.getMIMEDescription || !m.getValue) {
            std::fprintf(stderr, "testhost: %s lacks an entry point\n", SKARVEL_PLUGIN_PATH);
            std::abort();
        }
        std::memset(&m.funcs, 0, sizeof m.funcs);
        // The size tells the plug-in how much of the table it may fill, so it has to be set before
        // NP_Initialize.
        m.funcs.size = sizeof m.funcs;
        const NPError e = m.initialize(BrowserTable(), &m.funcs);
        if (e != NPERR_NO_ERROR) {
            std::fprintf(stderr, "testhost: NP_Initialize answered %d\n", e);
            std::abort();
        }
        return m;
    }();
    return module;
}

// Listing a name here does not make a page accept it: InvokeOnWindow looks only in the page's own
// defined set.
const std::vector<std::string>& AllPageEvents() {
    static const std::vector<std::string> names = {
        "OnPluginReady",      "OnGameExit",          "OnFileXferStarted",     "OnFileXferUpdate",
        "OnFileXferDone",     "OnCvarChanged",       "OnBindChanged",         "OnInputEvent",
        "OnVidRestart",       "OnEventTourneyStart", "OnEventMatchCheckin",   "OnEventBoutStart",
        "OnHeartbeat",        "OnDownloadGroup",     "OnDownloadError",       "OnLFGNotify",
        "OnLFGCancel",        "OnCommNotice",        "IM_OnConnected",        "IM_OnDisconnected",
        "IM_OnMessage",       "IM_OnPresence",       "IM_OnSubscribeRequest", "IM_OnItemAdded",
        "IM_OnItemRemoved",   "IM_OnItemUpdated",    "IM_OnItemSubscribed",   "IM_OnItemUnsubscribed",
        "IM_OnSelfPresence",  "IM_OnPrivacyList",    "IM_OnPrivacyNames",     "IM_OnPrivacyChanged",
        "IM_OnPrivacyResult", "IM_OnKicked",         "IM_OnConnectFail",      "IM_OnRosterFilled",
    };
    return names;
}

// ---- Page ----------------------------------------------------------------------

Page::Page(std::string href) : href_(std::move(href)) {
    // Records the browser thread before any call that checks it.
    BrowserTable();
    npp_.ndata = this;
    window_ = NewHostObject(this, HostObject::Window);
    location_ = NewHostObject(this, HostObject::Location);
    document_ = NewHostObject(this, HostObject::Document);
}

// The order matters. The instance goes first, while the host objects still have a page to answer
// its calls; then the scriptable object, which may have been adopted after Destroy; and the host
// objects last.
Page::~Page() {
    if (alive_) Destroy();
    ReleaseScriptable();
    for (HostObject* obj : {window_, location_, document_}) {
        obj->page = nullptr;  // a reference the plug-in leaked must not reach a dead page
        ReleaseObject(obj);
    }
}

// Adds to the set of functions the window accepts; calls under other names fail and leave no
// event.
void Page::Define(std::initializer_list<std::string> names) {
    for (const std::string& n : names) defined_.insert(n);
}

// One handler per name, a later one replacing the earlier. It runs only if the name has also been
// defined.
void Page::OnEvent(const std::string& name, std::function<void(const Event&)> handler) {
    handlers_[name] = std::move(handler);
}

// The instance counts as alive only if the plug-in accepts it, so a failed New is not followed by
// a destroy call.
NPError Page::New(const char* mimeType) {
    Module& m = Module::Get();
    npp_.pdata = nullptr;
    const NPError e = m.funcs.newp(const_cast<char*>(mimeType), &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr);
    alive_ = (e == NPERR_NO_ERROR);
    return e;
}

NPError Page::SetWindow(uintptr_t window) {
    // This struct lives only for the call. Fields not set below are zero.
    NPWindow w;
    std::memset(&w, 0, sizeof w);
    w.window = reinterpret_cast<void*>(window);
    w.width = 800;
    w.height = 600;
    w.type = NPWindowTypeWindow;
    return SetWindow(&w);
}

NPError Page::SetWindow(NPWindow* window) { return Module::Get().funcs.setwindow(&npp_, window); }

NPError Page::Destroy() {
    NPError e = NPERR_NO_ERROR;
    if (alive_) {
        // Cleared before calling the plug-in, so that a page handler running during the destroy
        // cannot destroy it twice, and Scriptable does not ask a dying instance for its object.
        alive_ = false;
        e = Module::Get().funcs.destroy(&npp_, nullptr);
    }
    // Released after the instance is gone, so the plug-in's object has to survive its own instance
    // until this point.
    ReleaseScriptable();
    return e;
}

// Asks the plug-in once and keeps the reference it hands over. A null answer is not remembered, so
// the next call asks again. After Destroy nothing is requested, but an adopted object is still
// returned.
NPObject* Page::Scriptable() {
    if (scriptable_ == nullptr && alive_) {
        NPObject* obj = nullptr;
        Module::Get().funcs.getvalue(&npp_, NPPVpluginScriptableNPObject, &obj);
        scriptable_ = obj;
    }
    return scriptable_;
}

// Takes over the caller's reference without adding one, and gives up the object held before.
void Page::Adopt(NPObject* obj) {
    ReleaseScriptable();
    scriptable_ = obj;
}

void Page::ReleaseScriptable() {
    NPObject* obj = scriptable_;
    // The field is emptied before the release, because deallocating may run plug-in code that
    // comes back to this page.
    scriptable_ = nullptr;
    if (obj != nullptr) ReleaseObject(obj);
}

bool Page::HasMethod(const std::string& name) {
    NPObject* obj = Scriptable();
    return obj != nullptr && obj->_class->hasMethod != nullptr &&
           obj->_class->hasMethod(obj, GetStringIdentifier(name.c_str()));
}

bool Page::HasProperty(const std::string& name) {
    NPObject* obj = Scriptable();
    return obj != nullptr && obj->_class->hasProperty != nullptr &&
           obj->_class->hasProperty(obj, GetStringIdentifier(name.c_str()));
}

Result Page::GetProperty(const std::string& name) {
    NPObject* obj = Scriptable();
    NPVariant result;
    result.type = NPVariantType_Void;
    // Discards a message left by an earlier call such as SetProperty, which does not collect one.
    // It comes after Scriptable, which can itself run plug-in code.
    g_lastException.clear();
    const bool ok = obj != nullptr && obj->_class->getProperty != nullptr &&
                    obj->_class->getProperty(obj, GetStringIdentifier(name.c_str()), &result);
    return TakeResult(ok, result);
}

bool Page::SetProperty(const std::string& name, const Value& value) {
    NPObject* obj = Scriptable();
    // Borrows the text of the value, which the caller keeps alive throughout the call.
    const NPVariant v = ToVariant(value);
    return obj != nullptr && obj->_class->setProperty != nullptr &&
           obj->_class->setProperty(obj, GetStringIdentifier(name.c_str()), &v);
}

bool Page::RemoveProperty(const std::string& name) {
    NPObject* obj = Scriptable();
    return obj != nullptr && obj->_class->removeProperty != nullptr &&
           obj->_class->removeProperty(obj, GetStringIdentifier(name.c_str()));
}

Result Page::Call(const std::string& method, const std::vector<Value>& args) {
    NPObject* obj = Scriptable();
    std::vector<NPVariant> argv;
    // The variants point into args, so only argv may be rebuilt here; args must stay unchanged
    // until the call returns.
    for (const Value& v : args) argv.push_back(ToVariant(v));
    NPVariant result;
    result.type = NPVariantType_Void;
    g_lastException.clear();
    // No reference of its own for the call: a page handler that removes the plug-in
    // must find the object keeping itself alive.
    const bool ok = obj != nullptr && obj->_class->invoke != nullptr &&
                    obj->_class->invoke(obj, GetStringIdentifier(method.c_str()), argv.data(),
                                        static_cast<uint32_t>(argv.size()), &result);
    return TakeResult(ok, result);
}

// Hands over the recorded events and leaves the list empty, so the next call returns only what
// came after. EventNames reads without clearing.
std::vector<Event> Page::TakeEvents() {
    std::vector<Event> taken;
    taken.swap(events_);
    return taken;
}

std::vector<std::string> Page::EventNames() const {
    std::vector<std::string> names;
    for (const Event& e : events_) names.push_back(e.name);
    return names;
}

// A count of 1 is the page's own reference; anything above that is held by others, so 3 means two
// outstanding.
uint32_t Page::WindowRefs() const { return window_->referenceCount; }
uint32_t Page::LocationRefs() const { return location_->referenceCount; }
uint32_t Page::DocumentRefs() const { return document_->referenceCount; }

// The receiving end of the plug-in's calls into the page. The event is recorded before its handler
// runs, so the handler already finds it in EventNames. The handler gets the local copy, which
// stays valid if it takes or clears the recorded events.
bool Page::InvokeOnWindow(const std::string& name, const NPVariant* args, uint32_t count, NPVariant* result) {
    if (defined_.count(name) == 0) return false;  // the page has no such function
    Event event(name);
    for (uint32_t i = 0; i < count; ++i) event.args.push_back(ToValue(args[i]));
    events_.push_back(event);
    auto it = handlers_.find(name);
    if (it != handlers_.end()) it->second(event);
    if (result != nullptr) result->type = NPVariantType_Void;
    return true;
}

// Serves window.location, window.document and location.href, each of which can be made to fail
// through break_. Objects are retained and text is copied for the caller to release. Other names,
// and anything asked of the document, answer false.
bool Page::GetHostProperty(HostObject* obj, const std::string& name, NPVariant* result) {
    switch (obj->kind) {
        case HostObject::Window:
            if (name == "location" && break_ != Break::Location) {
                result->type = NPVariantType_Object;
                result->value.objectValue = RetainObject(location_);
                return true;
            }
            if (name == "document" && break_ != Break::Document) {
                result->type = NPVariantType_Object;
                result->value.objectValue = RetainObject(document_);
                return true;
            }
            return false;
        case HostObject::Location:
            if (name != "href" || break_ == Break::Href) return false;
            // Succeeds with a number where text is expected, so the plug-in has to check the type
            // and not just the return value.
            if (break_ == Break::HrefNotString) {
                result->type = NPVariantType_Int32;
                result->value.intValue = 0;
                return true;
            }
            result->type = NPVariantType_String;
            result->value.stringValue.UTF8Characters = CopyToBrowserMemory(href_);
            // The length leaves out the terminator that the copy carries.
            result->value.stringValue.UTF8Length = static_cast<uint32_t>(href_.size());
            return true;
        case HostObject::Document:
            return false;
    }
    return false;
}

}  // namespace testhost
