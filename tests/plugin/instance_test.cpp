// The instance as a browser sees it: creation by NPP_New, references, windows,
// method lookup and the "version" property, through the loaded module.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "plugin/browser.h"
#include "plugin/instance.h"
#include "testhost.h"

namespace {

using testhost::Event;
using testhost::Page;
using testhost::Value;

// The one event a successful NPP_New raises: the handler's name and, as its single argument, the
// same version text that the "version" property answers further down.
const Event Ready("OnPluginReady", {Value::String("0.1.0.277")});

// Brackets each test with a reading of the browser's memory counters. A Page declared in a test
// body is destroyed before TearDown runs, so what it releases on the way out is already counted
// there.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the reading, so browser memory taken during this call is not charged to the
        // test as a leak.
        testhost::Module::Get();
        before_ = testhost::Memory();
    }
    void TearDown() override {
        const testhost::MemoryStats after = testhost::Memory();
        // Live blocks must match exactly, so a surplus and a shortfall both fail. The counters are
        // compared with the first reading because they need not start at zero, while calls from
        // other threads must number zero outright.
        EXPECT_EQ(after.live, before_.live) << "browser memory leaked";
        EXPECT_EQ(after.badFrees, before_.badFrees) << "browser memory freed twice or never allocated";
        EXPECT_EQ(testhost::OffThreadCalls(), 0);
    }
    testhost::MemoryStats before_;
};

TEST_F(InstanceTest, AnAllowedPageGetsOnPluginReadyBeforeNewReturns) {
    Page page("http://www.skarvel.test/play/index.html");
    page.Define("OnPluginReady");
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);  // events are recorded as they happen: inside NPP_New
    ASSERT_EQ(page.Events().size(), 1u);
    EXPECT_EQ(page.Events()[0], Ready);
    EXPECT_NE(page.Pdata(), nullptr);
    // Window, location and href were each released once.
    EXPECT_EQ(page.WindowRefs(), 1u);
    EXPECT_EQ(page.LocationRefs(), 1u);
    EXPECT_EQ(page.DocumentRefs(), 1u);
    EXPECT_EQ(page.Destroy(), NPERR_NO_ERROR);
    EXPECT_EQ(page.Pdata(), nullptr);
}

TEST_F(InstanceTest, NewRefusesOrFailsWithoutAnInstance) {
    struct Case {
        const char* href;
        testhost::Break brk;
        NPError answer;
    } cases[] = {
        {"https://www.skarvel.test/", testhost::Break::None, NPERR_INVALID_URL},
        {"http://skarvel.test/", testhost::Break::None, NPERR_INVALID_URL},
        {"http://www.skarvel.test:8080/", testhost::Break::None, NPERR_INVALID_URL},
        {"file:///home/x/page.html", testhost::Break::None, NPERR_INVALID_URL},
        {"http://www.skarvel.test/", testhost::Break::WindowObject, NPERR_GENERIC_ERROR},
        {"http://www.skarvel.test/", testhost::Break::Location, NPERR_GENERIC_ERROR},
        {"http://www.skarvel.test/", testhost::Break::Href, NPERR_GENERIC_ERROR},
        {"http://www.skarvel.test/", testhost::Break::HrefNotString, NPERR_GENERIC_ERROR},
    };
    for (const Case& c : cases) {
        Page page(c.href);
        page.Define("OnPluginReady");
        // Must be set before New, which does the lookups that the break disturbs.
        page.SetBreak(c.brk);
        EXPECT_EQ(page.New(), c.answer) << c.href;
        EXPECT_EQ(page.Pdata(), nullptr) << c.href;
        EXPECT_TRUE(page.Events().empty()) << c.href;
        // A count of 1 is also what a successful New leaves, so a failure halfway has to release
        // whatever it had fetched by then.
        EXPECT_EQ(page.WindowRefs(), 1u) << c.href;
        EXPECT_EQ(page.LocationRefs(), 1u) << c.href;
    }
}

// A missing handler costs only a line on stderr that names the event; creation still succeeds. The
// capture starts before New because the event is raised inside it.
TEST_F(InstanceTest, APageWithoutOnPluginReadyStillGetsItsInstance) {
    Page page;
    testing::internal::CaptureStderr();
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Event Failure : OnPluginReady\n");
    EXPECT_NE(page.Pdata(), nullptr);
}

// Here the handler exists but the document can't be reached. New still succeeds, as the address
// check does without the document, and unlike a missing handler this leaves nothing on stderr.
TEST_F(InstanceTest, APageWithoutDocumentLosesEventsSilently) {
    Page page;
    page.Define("OnPluginReady");
    page.SetBreak(testhost::Break::Document);
    testing::internal::CaptureStderr();
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(page.Events().empty());
}

TEST_F(InstanceTest, EachScriptableRequestAddsABrowserReference) {
    Page page;
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);
    const NPPluginFuncs& funcs = testhost::Module::Get().funcs;
    NPObject* first = nullptr;
    NPObject* second = nullptr;
    // Asked for directly through the plug-in's function table, so both references belong to the
    // test, which releases them itself at the end.
    funcs.getvalue(page.Npp(), NPPVpluginScriptableNPObject, &first);
    funcs.getvalue(page.Npp(), NPPVpluginScriptableNPObject, &second);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->referenceCount, 3u);  // the plug-in's and two of the browser's
    page.Destroy();                        // the plug-in's goes; the object stays for the browser
    EXPECT_EQ(first->referenceCount, 2u);
    // The object must still take calls after NPP_Destroy. False is the ordinary answer of
    // GetCrashDump without arguments, on a live page too, and no result is wanted, hence the null
    // pointer.
    EXPECT_FALSE(first->_class->invoke(first, testhost::BrowserTable()->getstringidentifier("GetCrashDump"), nullptr, 0,
                                       nullptr));
    testhost::BrowserTable()->releaseobject(first);
    testhost::BrowserTable()->releaseobject(second);  // the last one ends the instance (ASan sees a second end)
}

TEST_F(InstanceTest, ScriptCallsAfterDestroyRaiseNoEvents) {
    // A script object kept past NPP_Destroy still answers, but the page's NPP is gone.
    Page page;
    page.Define("OnPluginReady");
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);
    NPObject* kept = page.Scriptable();
    // The test's own reference keeps the object alive through Destroy, whatever the page lets go
    // of there.
    testhost::BrowserTable()->retainobject(kept);
    page.Destroy();
    // Clears the OnPluginReady recorded during New, so an event found below can only come from the
    // NoOp call.
    page.TakeEvents();
    NPVariant result;
    result.type = NPVariantType_Void;
    EXPECT_TRUE(kept->_class->invoke(kept, testhost::BrowserTable()->getstringidentifier("NoOp"), nullptr, 0, &result));
    EXPECT_TRUE(page.Events().empty());
    testhost::BrowserTable()->releaseobject(kept);
}

// The first call fixes 0x1200005 and 0x4400001. A later plug-in window, a changed browser window
// and a null window are all answered with success, yet none replaces the stored pair.
TEST_F(InstanceTest, TheFirstSetWindowFixesTheWindows) {
    Page page;
    page.SetBrowserWindow(0x4400001);
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);
    EXPECT_EQ(page.SetWindow(0x1200005), NPERR_NO_ERROR);
    EXPECT_EQ(page.SetWindow(0x1200099), NPERR_NO_ERROR);
    page.SetBrowserWindow(0x4400077);
    EXPECT_EQ(page.SetWindow(nullptr), NPERR_NO_ERROR);  // QtWebKit's call right before NPP_Destroy
    auto* instance = static_cast<znTessaroNP*>(page.Pdata());
    // The module's instance is a copy of this class: read its fields through the same layout.
    EXPECT_EQ(instance->PluginWindow(), 0x1200005u);
    EXPECT_EQ(instance->BrowserWindow(), 0x4400001u);
}

TEST_F(InstanceTest, MethodNamesAreExactAndCaseSensitive) {
    Page page;
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);
    const char* names[] = {"LaunchGameWithCmdBuffer",
                           "StartDownloads",
                           "StopDownloads",
                           "SetDeveloperRoot",
                           "GetHardwareCvars",
                           "SetHardwareCvars",
                           "GetErrorCodeString",
                           "CaptureNextInputEvent",
                           "GetCrashReport",
                           "GetCrashDump",
                           "SetSession",
                           "IsCrashDumpPresent",
                           "SubmitBugReport",
                           "CancelBugReport",
                           "IsPakFilePresent",
                           "IM_GetPrivacyListNames",
                           "IM_GetPrivacyList",
                           "IM_RemovePrivacyList",
                           "IM_SetPrivacyList",
                           "IM_ActivatePrivacyList",
                           "IM_GetRoster",
                           "IM_SendMessage",
                           "IM_Subscribe",
                           "IM_Unsubscribe",
                           "IM_AnswerSubscribeRequest",
                           "IsPluginInstanceActive",
                           "IsGameRunning",
                           "SendGameCommand",
                           "WriteTextFile",
                           "NoOp"};
    for (const char* name : names) EXPECT_TRUE(page.HasMethod(name)) << name;
    // Near misses: wrong case, a trailing space, the empty name, a property's name, and a real
    // name cut short or lengthened by one character.
    for (const char* name : {"noop", "NOOP", "NoOp ", "", "version", "GetCrashDum", "NoOpX"})
        EXPECT_FALSE(page.HasMethod(name)) << name;
    // Both calls fail, but for different reasons: GetCrashDump is a known method that refuses a
    // call without arguments, while "noop" is not found at all.
    EXPECT_FALSE(page.Call("GetCrashDump").ok);
    EXPECT_FALSE(page.Call("noop").ok);
    const testhost::Result noop = page.Call("NoOp");
    EXPECT_TRUE(noop.ok);
    // Success with a void value, which a page can tell apart from a failed call.
    EXPECT_EQ(noop.value, Value::Void());
}

// Properties and methods are separate sets: NoOp is no property here, just as "version" is no
// method above.
TEST_F(InstanceTest, VersionIsAReadOnlyString) {
    Page page;
    ASSERT_EQ(page.New(), NPERR_NO_ERROR);
    EXPECT_TRUE(page.HasProperty("version"));
    EXPECT_FALSE(page.HasProperty("Version"));
    EXPECT_FALSE(page.HasProperty("NoOp"));
    const testhost::Result v = page.GetProperty("version");
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.value, Value::String("0.1.0.277"));
    EXPECT_EQ(v.value.text.size(), 9u);
    EXPECT_FALSE(page.SetProperty("version", Value::String("9.9")));
    EXPECT_FALSE(page.RemoveProperty("version"));
    EXPECT_FALSE(page.GetProperty("other").ok);
    // Read again after the refused write and removal, to show that neither changed the value.
    EXPECT_EQ(page.GetProperty("version").value, Value::String("0.1.0.277"));
}

}  // namespace
