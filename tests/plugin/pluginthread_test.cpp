// The worker thread's passes against a real ejabberd: the session starts once both texts are
// there, is pumped while pumping is on, the ten IM calls reach the server through the session
// manager, and the shutdown detaches, unregisters and disconnects. The download runs are in
// pluginthread_downloads_test.cpp.
#include "plugin/pluginthread.h"

#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gloox/subscription.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ejabberdserver.h"
#include "im/imlistener.h"
#include "im/mgclient.h"
#include "trustedtestca.h"
#include "workerpage.h"
#include "xmpppeers.h"

// Seconds added to the time of day this process reads: a test steps the wall clock with it.
std::atomic<long> wallClockShift{0};

// Defined in the test program, this takes the place of the C library's function for calls the
// dynamic linker resolves, so code under test reads the shifted time too. The kernel's clock
// itself is not moved.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
    using Real = int (*)(struct timeval*, void*);
    // RTLD_NEXT looks up the next definition after this one, so the call below reaches the C
    // library instead of calling itself. A static local is initialised once, even when several
    // threads arrive together.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    const int rc = real(tv, tz);
    // Whole seconds are added and the microseconds stay as they are. With a shift of zero the
    // result is the real time.
    if (rc == 0) tv->tv_sec += wallClockShift.load();
    return rc;
}

namespace {

using namespace workerpage;

constexpr char PASSWORD[] = "secret";

// The notifications, as lines, read from the test's thread.
class Listener : public MGIMListener {
public:
    void OnConnected() override { Add("connected"); }
    void OnDisconnected() override { Add("disconnected"); }
    void OnRosterFilled() override { Add("rosterfilled"); }
    // The bare JID leaves out the resource, which can differ between logins, so a test can look
    // for a fixed line such as "request peer@localhost".
    void OnSubscribeRequest(const gloox::JID& jid, const std::string&) override { Add("request " + jid.bare()); }
    void OnMessage(const std::string& who, const std::string& what) override { Add("message " + who + " " + what); }
    void OnPrivacyResult(const std::string&, int32_t result) override { Add("result " + std::to_string(result)); }
    void OnPrivacyNames(const std::string&, const std::string&, const gloox::StringList& names) override {
        Add("names " + std::to_string(names.size()));
    }
    void OnPrivacyList(const std::string& name, const gloox::PrivacyListHandler::PrivacyList&) override {
        Add("list " + name);
    }
    // Compares whole lines, so "connected" does not match "disconnected". Tests poll this from
    // their own thread while the worker adds lines, hence the lock.
    int Count(const std::string& e) {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }

private:
    // Runs on the thread that delivers the notification. The lock covers just the append, so a
    // polling test holds up the session for a moment at most.
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(e);
    }
    std::mutex lock;
    std::vector<std::string> events;
};

class PluginThreadSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        // The third account is 63 letters long: the 100-letter name in the test of cut session
        // texts is shortened to exactly this, so that login fails on its password and not on an
        // unknown user.
        ASSERT_TRUE(server.RegisterUsers({"user", "peer", std::string(63, 'u')}, PASSWORD, &error)) << error;
        host = server.HostWithPort();
        component = server.ComponentDomain();
        // Every environment leads to the same server, so a session can log in whichever row it
        // picks. The test flag, set on the last row alone, is what IsTestEnvironment shows.
        for (int i = 0; i < IM_ENVIRONMENT_COUNT; ++i)
            rows[i] = {NAMES[i], host.c_str(), component.c_str(), i == IM_ENVIRONMENT_COUNT - 1};
        SetIMEnvironmentTable(&rows);
    }
    // The table is a member of the fixture, so the global pointer to it must be cleared before the
    // fixture is destroyed.
    void TearDown() override { SetIMEnvironmentTable(nullptr); }
    // The manager's view, under the worker thread's mutex as every page call reads it.
    template <class F>
    auto Locked(Page& page, F f) {
        // The lock lasts until f has returned. The plain auto return type yields a value and not a
        // reference, so what the caller compares afterwards no longer depends on the mutex.
        znScopedLock hold(page.thread->Mutex());
        return f(*page.thread->MGClient());
    }

    // "test" has to stay last, because SetUp flags the last row as the test environment.
    static constexpr const char* NAMES[IM_ENVIRONMENT_COUNT] = {"skarvel", "focus", "lan", "byoc", "test"};
    TrustedTestCa trust;
    EjabberdServer server;
    std::string host, component;
    IMEnvironment rows[IM_ENVIRONMENT_COUNT];
};

TEST_F(PluginThreadSession, SessionStartsOnceWhenNameAndPasswordAreThere) {
    Page page(1);
    Listener listener;
    page.thread->SetSession("agent", "user", "", nullptr, &listener, 0x42, 1);
    page.WaitPasses(2);
    // The name is there but the password is empty, so two passes go by without a session being
    // started.
    EXPECT_FALSE(Locked(page, [](znMGClient& m) { return m.IsInitialized(); }));

    page.thread->SetSession("agent", "user", PASSWORD, "lan", &listener, 0x42, 0);
    // The roster arrives after the connection is up, so waiting for it also settles the
    // "connected" count checked next.
    ASSERT_TRUE(WaitFor([&] { return listener.Count("rosterfilled") == 1; }, 10000));
    EXPECT_EQ(listener.Count("connected"), 1);
    EXPECT_FALSE(Locked(page, [](znMGClient& m) { return m.IsTestEnvironment(); })) << "the \"lan\" row";

    for (const char* component : {"tourney", "lfgame", "comm"}) {
        const std::vector<znPacketHandler*> handlers =
            Locked(page, [&](znMGClient& m) { return m.GetPacketHandlers(component); });
        ASSERT_EQ(handlers.size(), 1u) << component;
        // The manager hands out the base type. The cast holds because the worker registers this
        // posting handler for each of the three components.
        auto* handler = static_cast<znPostingPacketHandler*>(handlers[0]);
        EXPECT_EQ(handler->GetName(), component);
        // The context given to SetSession has to travel with the handler, since it is what ties a
        // posted packet to its session.
        EXPECT_EQ(handler->context, reinterpret_cast<void*>(0x42));
        EXPECT_EQ(handler->owner, page.owner);
        EXPECT_EQ(handler->postMessage, &RecordPost);
    }

    // A later session replaces the texts, but the running session keeps its own.
    page.thread->SetSession("agent2", "peer", PASSWORD, "focus", &listener, 0x42, 0);
    // Three passes give the worker time to act on the new texts. A restart would show as the nick
    // "peer", a second "connected" or a second handler for "comm".
    page.WaitPasses(3);
    EXPECT_EQ(Locked(page, [](znMGClient& m) { return m.GetNick(); }), "user");
    EXPECT_EQ(listener.Count("connected"), 1);
    EXPECT_EQ(Locked(page, [](znMGClient& m) { return m.HandlerCount("comm"); }), 1u);
}

TEST_F(PluginThreadSession, SessionTextsAreCutAndTheEnvironmentStaysWithoutADeveloperRoot) {
    Page page(2);
    Listener listener;
    const std::string longText(2000, 's');
    const std::string longName(100, 'u');
    const std::string longPassword = PASSWORD + std::string(100, 'p');
    page.thread->SetSession(longText.c_str(), longName.c_str(), longPassword.c_str(), nullptr, &listener, 0, 0);
    // Waits for the start of the session and not for a login, because this password can never log
    // in.
    ASSERT_TRUE(WaitFor([&] { return Locked(page, [](znMGClient& m) { return m.IsInitialized(); }); }));
    EXPECT_EQ(Locked(page, [](znMGClient& m) { return m.GetNick(); }), longName.substr(0, 63));
    EXPECT_FALSE(Locked(page, [](znMGClient& m) { return m.IsTestEnvironment(); })) << "\"skarvel\" by default";
    // The password was cut too: the server refuses it.
    ASSERT_TRUE(WaitFor([&] { return listener.Count("disconnected") >= 1; }, 10000));
    EXPECT_EQ(listener.Count("connected"), 0);
}

TEST_F(PluginThreadSession, NoFrameWhilePumpingIsOff) {
    Page page(3);
    Listener listener;
    // As a launch before the session has started: started, but never pumped.
    page.thread->SetIMPumpEnabled(false);
    page.thread->SetSession("agent", "user", PASSWORD, nullptr, &listener, 0, 0);
    // Switching pumping off does not hold back the start of the session, just its frames.
    ASSERT_TRUE(WaitFor([&] { return Locked(page, [](znMGClient& m) { return m.IsInitialized(); }); }));
    page.WaitPasses(5);
    EXPECT_EQ(listener.Count("connected"), 0);
    // The handshake advances in the pumped frames, so without them the state stays at CONNECTING
    // however many passes go by.
    EXPECT_EQ(Locked(page, [](znMGClient& m) { return m.GetState(); }), znMGClient::CONNECTING);
    // The game-exit message turns pumping on again.
    page.thread->SetIMPumpEnabled(true);
    ASSERT_TRUE(WaitFor([&] { return listener.Count("rosterfilled") == 1; }, 10000));

    page.thread->SetIMPumpEnabled(false);
    // Lets a pass that was already under way when pumping went off finish, so that it cannot pick
    // up the message sent next.
    page.WaitPasses(1);
    XmppPeer peer(server, "peer", PASSWORD);
    ASSERT_TRUE(peer.LogIn());
    peer.client().send(gloox::Message(gloox::Message::Chat, gloox::JID("user@" + server.Host()), "while off"));
    peer.Pump(200);
    page.WaitPasses(3);
    EXPECT_EQ(listener.Count("message peer@localhost while off"), 0);
    page.thread->SetIMPumpEnabled(true);
    // The message sent meanwhile is not lost: it is delivered once, after pumping resumes.
    EXPECT_TRUE(WaitFor([&] { return listener.Count("message peer@localhost while off") == 1; }, 5000));
}

TEST_F(PluginThreadSession, PassesKeepTheirPaceWhenTheWallClockSteps) {
    Page page(7);
    page.WaitPasses(1);
    // As when the wall clock is stepped back ten seconds: a pause measured on it would
    // last ten seconds more, with no session pumped and no download polled meanwhile.
    wallClockShift = 10;
    page.WaitPasses(3);
    // The shift is global to the process, so it is put back for the tests that follow.
    wallClockShift = 0;
}

TEST_F(PluginThreadSession, ShutdownDetachesUnregistersAndDisconnects) {
    // The second round stops a worker whose session never started: the shutdown must reach the
    // same end state with nothing to disconnect.
    for (bool started : {true, false}) {
        Page page(4);
        Listener listener;
        XmppPeer peer(server, "peer", PASSWORD);
        if (started) {
            std::string error;
            // Each user needs the other in its roster with subscription "both", so that the server
            // passes the presence of "user" on to the peer.
            ASSERT_TRUE(server.Ctl(
                {"add_rosteritem", "peer", server.Host(), "user", server.Host(), "user", "G", "both"}, &error))
                << error;
            ASSERT_TRUE(server.Ctl(
                {"add_rosteritem", "user", server.Host(), "peer", server.Host(), "peer", "G", "both"}, &error))
                << error;
            ASSERT_TRUE(peer.LogIn());
            page.thread->SetSession("agent", "user", PASSWORD, nullptr, &listener, 0, 0);
            ASSERT_TRUE(WaitFor([&] { return listener.Count("rosterfilled") == 1; }, 10000));
            // The peer must have seen "user" come online first, so that the "unavailable" expected
            // after the stop belongs to this session.
            ASSERT_TRUE(peer.Until([&] { return !peer.Recorder().Find({"<presence", "user@"}).empty(); }));
        }
        page.thread->Stop(true);
        // The worker has been stopped, so the manager is read directly here, without Locked.
        EXPECT_FALSE(page.thread->MGClient()->IsInitialized());
        EXPECT_EQ(page.thread->MGClient()->GetState(), znMGClient::OFFLINE);
        EXPECT_EQ(listener.Count("disconnected"), 0) << "the listener was detached first";
        for (const char* component : {"tourney", "lfgame", "comm"})
            EXPECT_EQ(page.thread->MGClient()->HandlerCount(component), 0u) << component;
        if (started) {
            // A connection that was simply dropped would not prove an orderly end. The peer's
            // receipt of "unavailable" shows that the session's close reached the server.
            EXPECT_TRUE(peer.Until([&] {
                return !peer.Recorder().Find({"<presence", "user@", "unavailable"}).empty();
            })) << "the session was closed in order";
        }
    }
}

TEST_F(PluginThreadSession, TheTenIMCallsReachTheServerThroughTheSessionManager) {
    Page page(5);
    Listener listener;
    XmppPeer peer(server, "peer", PASSWORD);
    ASSERT_TRUE(peer.LogIn());
    page.thread->SetSession("agent", "user", PASSWORD, nullptr, &listener, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return listener.Count("rosterfilled") == 1; }, 10000));

    std::string roster;
    EXPECT_TRUE(page.thread->IMSendMessage(("peer@" + server.Host()).c_str(), "hello"));
    EXPECT_TRUE(page.thread->IMSubscribe("peer"));
    EXPECT_TRUE(peer.Until([&] { return !peer.Recorder().Find({"<message", "hello"}).empty(); }));
    EXPECT_TRUE(peer.Until([&] {
        return !peer.Recorder().Find({"<presence", "subscribe", "FROM"}).empty();
    })) <<
        [&] {
            std::string all;
            for (const std::string& s : peer.Recorder().Received()) all += s + "\n";
            return all;
        }();
    // The other direction: the peer asks, the listener reports the request, and the answer false
    // below must reach the peer as "unsubscribed".
    peer.client().send(gloox::Subscription(gloox::Subscription::Subscribe, gloox::JID("user@" + server.Host())));
    ASSERT_TRUE(WaitFor([&] { return listener.Count("request peer@localhost") == 1; }, 5000));
    EXPECT_TRUE(page.thread->IMAnswerSubscribeRequest("peer", false));
    EXPECT_TRUE(peer.Until([&] { return !peer.Recorder().Find({"<presence", "unsubscribed"}).empty(); }));
    EXPECT_TRUE(page.thread->IMUnsubscribe(("peer@" + server.Host()).c_str()));
    EXPECT_TRUE(page.thread->IMGetRoster(roster));
    EXPECT_FALSE(roster.empty());

    // An empty array is no valid list, so the call returns false. The worker passes that answer on
    // instead of reporting that the call was made.
    EXPECT_FALSE(page.thread->IMSetPrivacyList("c", "[]")) << "the manager's answer";
    EXPECT_TRUE(page.thread->IMSetPrivacyList("c", "{\"items\":[{\"action\":\"deny\",\"packet\":1}]}"));
    // Each step waits for its result before the next, because the list "c" must be stored before
    // it can be activated or fetched. In gloox 0 means stored and 1 means activated.
    ASSERT_TRUE(WaitFor([&] { return listener.Count("result 0") == 1; }, 5000));
    EXPECT_TRUE(page.thread->IMActivatePrivacyList("c"));
    ASSERT_TRUE(WaitFor([&] { return listener.Count("result 1") == 1; }, 5000));
    EXPECT_TRUE(page.thread->IMGetPrivacyList("c"));
    ASSERT_TRUE(WaitFor([&] { return listener.Count("list c") == 1; }, 5000));
    EXPECT_TRUE(page.thread->IMGetPrivacyListNames());
    ASSERT_TRUE(WaitFor([&] { return listener.Count("names 1") == 1; }, 5000));
    EXPECT_TRUE(page.thread->IMRemovePrivacyList("nosuch"));
    // The list does not exist, and a server may call its removal a success (3 in gloox) or an item
    // not found (7). Adding the two counts accepts either, but exactly one answer.
    ASSERT_TRUE(WaitFor([&] { return listener.Count("result 3") + listener.Count("result 7") == 1; }, 5000));
}

TEST_F(PluginThreadSession, DownloadParamsWithAMissingTextChangeNothing) {
    Page page(6);
    // Held to the end of the test so that the worker cannot start the queued request while it is
    // examined. Declared after the page, it is released before the page is destroyed.
    znScopedLock hold(page.thread->Mutex());
    EXPECT_TRUE(page.thread->SetDownloadParams(1, "dev", "http://127.0.0.1:9/a", "http://127.0.0.1:9/a/f", "/m.json",
                                               "m.json"));
    const char* texts[5] = {"dev", "http://127.0.0.1:9/b", "http://127.0.0.1:9/b/f", "/n.json", "n.json"};
    for (int missing = 0; missing < 5; ++missing) {
        const char* t[5];
        // Each round drops one text: with missing at 2 the call gets "dev", the /b URL, null,
        // "/n.json" and "n.json". The others differ from the accepted set, so a partial change
        // would show below.
        for (int i = 0; i < 5; ++i) t[i] = i == missing ? nullptr : texts[i];
        EXPECT_FALSE(page.thread->SetDownloadParams(2, t[0], t[1], t[2], t[3], t[4])) << missing;
    }
    ASSERT_TRUE(page.thread->QueueDownload());
    znDownloadRequest* request = page.thread->GetPendingDownload();
    ASSERT_NE(request, nullptr);
    // The request still has the values of the first call, the /a URLs and context 1. Nothing of
    // the five refused calls, with /b and context 2, got in.
    EXPECT_STREQ(request->ManifestBaseUrl(), "http://127.0.0.1:9/a");
    EXPECT_STREQ(request->ManifestPath(), "/m.json");
    EXPECT_STREQ(request->ManifestName(), "m.json");
    EXPECT_STREQ(request->DeveloperRoot(), "dev");
    EXPECT_EQ(request->context, 1u);
    // A queued request asks for the purge on stop from the outset, which fits the page's own stop
    // deleting unlisted files.
    EXPECT_EQ(request->purgeOnStop, 1);
    // A second queue while one is pending keeps the first.
    EXPECT_FALSE(page.thread->QueueDownload());
    EXPECT_EQ(page.thread->GetPendingDownload(), request);
    // The file URL prefix reached the facade: the offered rebase puts it in front.
    char url[64] = "OLD/data01.kpk";
    // "OLD" at the front is replaced by the file prefix of the accepted call, /a/f and not /b/f.
    // The text grows in place from 14 to 33 characters, so the buffer must have room for the
    // longer result.
    page.facade->RebaseUrl("OLD", url, sizeof url);
    EXPECT_STREQ(url, "http://127.0.0.1:9/a/f/data01.kpk");
}

}  // namespace
