// A page of the test host drives the built plug-in module through a game of the stand-in core:
// what the core is handed, every notice it posts as the page event it raises, the launch
// answers by game package, and the page going away while the game still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "refusethreads.h"
#include "tempdir.h"
#include "testhost.h"

namespace fs = std::filesystem;

namespace {

using testhost::Event;
using testhost::Value;

Value S(const std::string& s) { return Value::String(s); }
Value I(int32_t i) { return Value::Int32(i); }

class GamePage : public ::testing::Test {
protected:
    void SetUp() override {
        memoryBefore = testhost::Memory();
        for (const std::string& name : testhost::AllPageEvents()) page.Define(name);
        page.SetBrowserWindow(0x5678);
        ASSERT_EQ(page.New(), 0);
        page.SetWindow(0x1234);
        Call("SetDeveloperRoot", {S("standin")});
        base = fs::path(home.Path()) / ".skarvel" / "standin";
        fs::create_directories(base / "basekr");
    }

    void Install(const char* variant) {
        fs::copy_file(fs::path(STANDIN_PACKAGE_DIR) / (std::string(variant) + ".kpk"), base / "basekr" / "bin.kpk",
                      fs::copy_options::overwrite_existing);
    }

    Value Call(const std::string& method, const std::vector<Value>& args = {}) {
        const testhost::Result r = page.Call(method, args);
        EXPECT_TRUE(r.ok) << method;
        return r.value;
    }

    // Calls NoOp, as a page does, until an event of that name has arrived; what arrived is
    // moved to `events`.
    bool WaitForEvent(const std::string& name) {
        for (int i = 0; i < 1000; ++i) {
            Call("NoOp");
            for (Event& e : page.TakeEvents()) events.push_back(std::move(e));
            for (const Event& e : events)
                if (e.name == name) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    TempHome home;
    testhost::Page page;
    fs::path base;
    std::vector<Event> events;
    testhost::MemoryStats memoryBefore;
};

TEST_F(GamePage, EveryCoreNoticeRaisesItsPageEvent) {
    Install("bin");
    ASSERT_EQ(Call("LaunchGameWithCmdBuffer", {S("+set standin_gate 1 +set name 'two words'")}), I(0));
    for (const char* command : {"bind mouse1 +attack now", "vid 1", "vid 0", "heartbeat", "echo hello there",
                                "crash at the gate", "call 7", "quit"})
        EXPECT_EQ(Call("SendGameCommand", {S(command)}), I(0));
    std::ofstream((base / "home" / "basekr" / "standin.go").string());
    ASSERT_TRUE(WaitForEvent("OnGameExit"));
    // The call runs on the browser thread and posts from there, so its notice may come later
    // than the core's next ones (but within the same drain).
    const Event call("OnCvarChanged", {S("call"), S("browser thread"), I(7)});
    std::vector<Event> rest;
    int calls = 0;
    for (const Event& e : events) {
        if (e == call)
            ++calls;
        else if (e.name != "OnPluginReady")
            rest.push_back(e);
    }
    EXPECT_EQ(calls, 1);

    const std::string home = (base / "home").string();
    const std::string argv = "plugin\n+set\nfs_basepath\n" + base.string() + "\n+set\nfs_homepath\n" + home +
                             "\n+set\ncl_anticheat\n1\n+set\nstandin_gate\n1\n+set\nname\ntwo words";
    const std::vector<Event> expected = {
        Event("OnCvarChanged", {S("standin_argv"), S(argv), I(16)}),
        Event("OnCvarChanged",
              {S("standin_block"), S("window=4660 parent=22136 session= ints=0,0,0,0 faults=none"), I(0)}),
        Event("OnHeartbeat"),
        Event("OnBindChanged", {S("standin"), S("ready")}),
        Event("OnVidRestart"),
        Event("OnBindChanged", {S("mouse1"), S("+attack now")}),
        Event("OnVidRestart"),  // "vid 1" raised nothing
        Event("OnHeartbeat"),
        Event("OnCvarChanged", {S("echo"), S("hello there"), I(1)}),
        Event("OnCvarChanged", {S("crash"), S("written"), I(0)}),
        Event("OnGameExit", {I(0)}),
    };
    EXPECT_EQ(rest, expected);
    // The crash files are where the page's methods read them.
    EXPECT_EQ(Call("GetCrashReport"), S("stand-in crash report: at the gate\n"));
    EXPECT_EQ(Call("IsCrashDumpPresent"), Value::Bool(true));
    EXPECT_EQ(Call("IsGameRunning"), Value::Bool(false));
}

TEST_F(GamePage, LaunchAnswersByGamePackage) {
    const struct {
        const char* variant;  // null: no package
        int code;
    } rows[] = {{nullptr, 15}, {"noagent", 15}, {"nested", 15}, {"noentry", 14}, {"uppercase", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variant ? row.variant : "no package");
        fs::remove(base / "basekr" / "bin.kpk");
        if (row.variant) Install(row.variant);
        EXPECT_EQ(Call("LaunchGameWithCmdBuffer", {S("")}), I(row.code));
        EXPECT_EQ(Call("IsGameRunning"), Value::Bool(row.code == 0));
        if (row.code == 0) {
            Call("SendGameCommand", {S("quit")});
            ASSERT_TRUE(WaitForEvent("OnGameExit"));
        }
    }
}

// The child process that checks the answer runs this test again from its start, with a page
// of its own, and then refuses itself every new thread.
TEST_F(GamePage, AGameThreadThatCannotStartAnswers16) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Install("bin");
    EXPECT_EXIT(
        {
            if (!RefuseNewThreads()) _exit(2);
            const bool held = page.Call("LaunchGameWithCmdBuffer", {S("")}).value == I(16) &&
                              page.Call("IsGameRunning").value == Value::Bool(false) &&
                              page.Call("SendGameCommand", {S("echo")}).value == I(13);
            _exit(held ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The core here ignores the quit flag: only the "quit" its command request answers after
// teardown asked the game to quit ends it, and it goes on using its block for a while.
TEST_F(GamePage, ThePageGoingAwayEndsARunningGameFirst) {
    Install("bin");
    ASSERT_EQ(Call("LaunchGameWithCmdBuffer", {S("+set standin_ignore_flag 1 +set standin_linger_ms 200")}), I(0));
    ASSERT_TRUE(WaitForEvent("OnHeartbeat"));
    page.Destroy();
    EXPECT_EQ(ReadFile((base / "home" / "standin_exit.txt").string()), "quit command\n");
    EXPECT_EQ(testhost::Memory().live, memoryBefore.live);
}

}  // namespace
