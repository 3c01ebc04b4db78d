// The worker thread's passes: the session start, IM pumping, the IM forwarders and the
// download parameters. The session manager is still a stand-in: the tests read the calls
// it recorded. The download runs themselves are in pluginthread_downloads_test.cpp.
#include "plugin/pluginthread.h"

#include "im/imlistener.h"
#include "im/mgclient.h"

#include "workerpage.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// Seconds added to the time of day this process reads: a test steps the wall clock with it.
std::atomic<long> wallClockShift{0};

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    using Real = int (*)(struct timeval*, void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    const int rc = real(tv, tz);
    if (rc == 0) tv->tv_sec += wallClockShift.load();
    return rc;
}

namespace {

using namespace workerpage;

class Listener : public MGIMListener {};

TEST(PluginThread, SessionStartsOnceWhenNameAndPasswordAreThere) {
    Page page(1);
    Listener listener;
    page.thread->SetSession("agent", "user", "", nullptr, &listener, 0x42, 1);
    page.WaitPasses(2);
    EXPECT_EQ(CountOf(page.Calls(), "Init"), 0);

    page.thread->SetSession("agent", "user", "secret", "lan", &listener, 0x42, 0);
    ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Frame") >= 3; }));
    const std::vector<std::string> expected = {
        "SetSuppressPresence 1", "SetListener",     "SetSuppressPresence 0", "SetListener", "Init user secret lan 0",
        "Register tourney",      "Register lfgame", "Register comm",         "Frame 1"};
    const std::vector<std::string> calls = page.Calls();
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    EXPECT_EQ(CountOf(calls, "Init"), 1);

    for (const char* component : {"tourney", "lfgame", "comm"}) {
        const auto handlers = page.thread->MGClient()->SeamHandlers(component);
        ASSERT_EQ(handlers.size(), 1u) << component;
        auto* handler = static_cast<znPostingPacketHandler*>(handlers[0]);
        EXPECT_EQ(handler->GetName(), component);
        EXPECT_EQ(handler->context, reinterpret_cast<void*>(0x42));
        EXPECT_EQ(handler->owner, page.owner);
        EXPECT_EQ(handler->postMessage, &RecordPost);
    }

    // A later session replaces the texts, but the running session keeps its own.
    page.thread->SetSession("agent2", "other", "pw", "focus", &listener, 0x42, 0);
    page.WaitPasses(2);
    EXPECT_EQ(CountOf(page.Calls(), "Init"), 1);
}

TEST(PluginThread, SessionTextsAreCutAndTheEnvironmentStaysWithoutADeveloperRoot) {
    Page page(2);
    const std::string longText(2000, 's');
    const std::string longName(100, 'u');
    const std::string longPassword(100, 'p');
    page.thread->SetSession(longText.c_str(), longName.c_str(), longPassword.c_str(), nullptr, nullptr, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Init") == 1; }));
    EXPECT_EQ(CountOf(page.Calls(), "Init " + longName.substr(0, 63) + " " + longPassword.substr(0, 63) + " skarvel 0"),
              1);
}

TEST(PluginThread, NoFrameWhilePumpingIsOff) {
    Page page(3);
    // As a launch before the session has started.
    page.thread->SetIMPumpEnabled(false);
    page.thread->SetSession("agent", "user", "secret", nullptr, nullptr, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Init") == 1; }));
    page.WaitPasses(3);
    EXPECT_EQ(CountOf(page.Calls(), "Frame"), 0);
    // The game-exit message turns pumping on again.
    page.thread->SetIMPumpEnabled(true);
    EXPECT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Frame") >= 2; }));
    page.thread->SetIMPumpEnabled(false);
    page.WaitPasses(1);
    const int frames = CountOf(page.Calls(), "Frame");
    page.WaitPasses(3);
    EXPECT_EQ(CountOf(page.Calls(), "Frame"), frames);
}

TEST(PluginThread, PassesKeepTheirPaceWhenTheWallClockSteps) {
    Page page(7);
    page.WaitPasses(1);
    // As when the wall clock is stepped back ten seconds: a pause measured on it would
    // last ten seconds more, with no session pumped and no download polled meanwhile.
    wallClockShift = 10;
    page.WaitPasses(3);
    wallClockShift = 0;
}

TEST(PluginThread, ShutdownUnregistersInReverseOrderAndDisconnects) {
    for (bool started : {true, false}) {
        Page page(4);
        if (started) {
            page.thread->SetSession("agent", "user", "secret", nullptr, nullptr, 0, 0);
            ASSERT_TRUE(WaitFor([&] { return CountOf(page.Calls(), "Init") == 1; }));
        }
        page.thread->Stop(true);
        std::vector<std::string> calls = page.Calls();
        ASSERT_GE(calls.size(), 5u);
        calls.erase(calls.begin(), calls.end() - 5);
        const std::vector<std::string> expected = {"SetListener none", "Unregister comm comm",
                                                   "Unregister lfgame lfgame", "Unregister tourney tourney",
                                                   "Disconnect 1"};
        EXPECT_EQ(calls, expected) << "session started: " << started;
        for (const char* component : {"tourney", "lfgame", "comm"})
            EXPECT_TRUE(page.thread->MGClient()->SeamHandlers(component).empty());
    }
}

TEST(PluginThread, TheTenIMCallsReachTheSessionManager) {
    Page page(5);
    std::string roster;
    EXPECT_TRUE(page.thread->IMAnswerSubscribeRequest("bob", true));
    EXPECT_TRUE(page.thread->IMUnsubscribe("bob@im.test"));
    EXPECT_TRUE(page.thread->IMSubscribe("carol"));
    EXPECT_TRUE(page.thread->IMSendMessage("dave@im.test", "hello"));
    EXPECT_TRUE(page.thread->IMGetRoster(roster));
    EXPECT_TRUE(page.thread->IMActivatePrivacyList("a"));
    EXPECT_TRUE(page.thread->IMRemovePrivacyList("b"));
    EXPECT_TRUE(page.thread->IMSetPrivacyList("c", "[]"));
    EXPECT_TRUE(page.thread->IMGetPrivacyList("d"));
    EXPECT_TRUE(page.thread->IMGetPrivacyListNames());
    EXPECT_EQ(roster, "null\n");
    const std::vector<std::string> expected = {"AnswerSubscribeRequest bob 1",
                                               "Unsubscribe bob@im.test",
                                               "Subscribe carol",
                                               "SendMessage dave@im.test hello",
                                               "GetRosterJson",
                                               "ActivatePrivacyList a",
                                               "RemovePrivacyList b",
                                               "SetPrivacyList c []",
                                               "RequestPrivacyList d",
                                               "RequestPrivacyListNames"};
    EXPECT_EQ(page.Calls(), expected);
}

TEST(PluginThread, DownloadParamsWithAMissingTextChangeNothing) {
    Page page(6);
    znScopedLock hold(page.thread->Mutex());
    EXPECT_TRUE(page.thread->SetDownloadParams(1, "dev", "http://127.0.0.1:9/a", "http://127.0.0.1:9/a/f", "/m.json",
                                               "m.json"));
    const char* texts[5] = {"dev", "http://127.0.0.1:9/b", "http://127.0.0.1:9/b/f", "/n.json", "n.json"};
    for (int missing = 0; missing < 5; ++missing) {
        const char* t[5];
        for (int i = 0; i < 5; ++i) t[i] = i == missing ? nullptr : texts[i];
        EXPECT_FALSE(page.thread->SetDownloadParams(2, t[0], t[1], t[2], t[3], t[4])) << missing;
    }
    ASSERT_TRUE(page.thread->QueueDownload());
    znDownloadRequest* request = page.thread->GetPendingDownload();
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(request->ManifestBaseUrl(), "http://127.0.0.1:9/a");
    EXPECT_STREQ(request->ManifestPath(), "/m.json");
    EXPECT_STREQ(request->ManifestName(), "m.json");
    EXPECT_STREQ(request->DeveloperRoot(), "dev");
    EXPECT_EQ(request->context, 1u);
    EXPECT_EQ(request->purgeOnStop, 1);
    // A second queue while one is pending keeps the first.
    EXPECT_FALSE(page.thread->QueueDownload());
    EXPECT_EQ(page.thread->GetPendingDownload(), request);
    EXPECT_EQ(CountOf(page.Calls(), "SetBaseUrl http://127.0.0.1:9/a/f"), 1);
}

}  // namespace
