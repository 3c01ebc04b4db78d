// skarvel_testhost: a small NPAPI browser of our own for the tests. It loads the
// built libnpskarvel.so with dlopen, hands it a browser function table (448 bytes,
// version 0x1a, like QtWebKit's), plays one page per testhost::Page with a window
// object whose location.href and document the test sets, records every page event
// the plug-in raises, and lets the test call script methods by name as a page would.
// Browser memory (NPN_MemAlloc/NPN_MemFree) is counted, so leaks and double frees show.
//
//   #include "testhost.h"
//
//   TEST(Instance, SaysItIsReady) {
//       testhost::Page page("http://www.skarvel.test/play");
//       page.Define({"OnPluginReady", "OnHeartbeat"});   // the page's global functions
//       ASSERT_EQ(page.New(), 0);                        // NPP_New through the module
//       EXPECT_EQ(page.Events()[0], testhost::Event("OnPluginReady", {testhost::Value::String("0.1.0.277")}));
//       testhost::Result r = page.Call("GetErrorCodeString", {testhost::Value::Double(13)});
//       EXPECT_TRUE(r.ok);
//       EXPECT_EQ(r.value.text, "The operation ...");
//       page.Destroy();                                  // NPP_Destroy, then the browser's release
//       EXPECT_EQ(testhost::Memory().live, 0);           // what the plug-in allocated came back
//   }
//
// A page event can run test code inside the page's function (re-entrant calls):
//   page.OnEvent("OnHeartbeat", [&](const testhost::Event&) { page.Call("NoOp"); });
//
// In-process tests (linking skarvel_core directly) install BrowserTable() with
// InstallBrowserFuncs and hand a page the object they built with Page::Adopt.
// Every browser function must be called on the thread that loaded the module;
// OffThreadCalls() counts the calls that were not.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "plugin/npapi.h"

namespace testhost {

// A page-side copy of a variant.
struct Value {
    NPVariantType type = NPVariantType_Void;
    bool boolean = false;
    int32_t int32 = 0;
    double number = 0;
    std::string text;
    NPObject* object = nullptr;  // not owned

    static Value Void() { return Value(); }
    static Value Null();
    static Value Bool(bool b);
    static Value Int32(int32_t i);
    static Value Double(double d);
    static Value String(const std::string& s);

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }
};
std::ostream& operator<<(std::ostream& os, const Value& v);

struct Event {
    Event() = default;
    Event(std::string n, std::vector<Value> a = {}) : name(std::move(n)), args(std::move(a)) {}
    std::string name;
    std::vector<Value> args;
    bool operator==(const Event& other) const { return name == other.name && args == other.args; }
};
std::ostream& operator<<(std::ostream& os, const Event& e);

// What a script call gave the page.
struct Result {
    bool ok = false;        // the object's invoke (or getProperty) answered true
    Value value;            // the result variant, copied; browser strings freed
    std::string exception;  // NPN_SetException text, if any
};

struct MemoryStats {
    int64_t live = 0;  // blocks from NPN_MemAlloc not yet freed
    int64_t allocations = 0;
    int64_t badFrees = 0;  // NPN_MemFree of a pointer that is not a live block
};
MemoryStats Memory();
int64_t OffThreadCalls();

// The browser's function table (size 448, version 0x001a), one per process.
NPNetscapeFuncs* BrowserTable();

// The built plug-in module, loaded once per process and initialised with BrowserTable().
struct Module {
    static Module& Get();
    NP_InitializeFunc initialize = nullptr;
    NP_GetEntryPointsFunc getEntryPoints = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NP_GetMIMEDescriptionFunc getMIMEDescription = nullptr;
    NP_GetValueFunc getValue = nullptr;
    NPPluginFuncs funcs{};  // as NP_Initialize filled it
};

// Ways the page can fail the plug-in's reads in NPP_New and FireEvent.
enum class Break { None, WindowObject, Location, Href, HrefNotString, Document };

class Page {
public:
    explicit Page(std::string href = "http://www.skarvel.test/");
    ~Page();  // destroys the instance if still alive and drops the page's references
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // ---- the page as the plug-in sees it
    void SetHref(const std::string& href) { href_ = href; }
    void SetBreak(Break b) { break_ = b; }
    void SetBrowserWindow(unsigned long xid) { browserWindow_ = xid; }
    // Global functions the page defines; invoking any other name fails like a browser.
    void Define(std::initializer_list<std::string> names);
    void Define(const std::string& name) { defined_.insert(name); }
    void Undefine(const std::string& name) { defined_.erase(name); }
    // Runs inside the page's function, after the event is recorded.
    void OnEvent(const std::string& name, std::function<void(const Event&)> handler);

    // ---- lifecycle through the loaded module
    NPError New(const char* mimeType = "application/x-zn-skarvel");
    NPError SetWindow(uintptr_t window);
    NPError SetWindow(NPWindow* window);  // null: what QtWebKit sends before NPP_Destroy
    // NPP_Destroy, then the browser's release of the scriptable object it held.
    NPError Destroy();
    NPP Npp() { return &npp_; }
    void* Pdata() const { return npp_.pdata; }

    // ---- scripting
    // The scriptable object (NPP_GetValue once; the page keeps that reference).
    NPObject* Scriptable();
    // In-process tests: use this object (whose reference the page takes over).
    void Adopt(NPObject* obj);
    // Drops the page's reference now, as a browser does after NPP_Destroy.
    void ReleaseScriptable();
    bool HasMethod(const std::string& name);
    bool HasProperty(const std::string& name);
    Result GetProperty(const std::string& name);
    bool SetProperty(const std::string& name, const Value& value);
    bool RemoveProperty(const std::string& name);
    Result Call(const std::string& method, const std::vector<Value>& args = {});

    // ---- what the page received
    const std::vector<Event>& Events() const { return events_; }
    std::vector<Event> TakeEvents();
    std::vector<std::string> EventNames() const;

    // ---- what the browser holds (for leak checks)
    uint32_t WindowRefs() const;  // the page's own reference included: 1 when balanced
    uint32_t LocationRefs() const;
    uint32_t DocumentRefs() const;

    // Browser side, for the table's functions.
    struct HostObject;
    bool InvokeOnWindow(const std::string& name, const NPVariant* args, uint32_t count, NPVariant* result);
    bool GetHostProperty(HostObject* obj, const std::string& name, NPVariant* result);
    HostObject* Window() { return window_; }
    unsigned long BrowserWindowId() const { return browserWindow_; }
    Break GetBreak() const { return break_; }

private:
    NPP_t npp_{};
    std::string href_;
    Break break_ = Break::None;
    unsigned long browserWindow_ = 0;
    std::set<std::string> defined_;
    std::map<std::string, std::function<void(const Event&)>> handlers_;
    std::vector<Event> events_;
    HostObject* window_ = nullptr;
    HostObject* location_ = nullptr;
    HostObject* document_ = nullptr;
    NPObject* scriptable_ = nullptr;
    bool alive_ = false;  // between a successful New and Destroy
};

// The names of every page event the plug-in can raise, for pages that define them all.
const std::vector<std::string>& AllPageEvents();

}  // namespace testhost
