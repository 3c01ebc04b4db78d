// The IM session manager without a server: the environments, the connection state machine
// on a clock the tests move (back-off, give-up, wrap-around, a clock that goes back), the
// keepalive, the Frame flag, the awaited reply, the packet-handler registry and the
// callbacks turned into notifications. Connections go nowhere or to a refused loopback port.
#include "im/mgclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gloox/message.h>
#include <gloox/rosteritem.h>

#include "im/imclock.h"
#include "im/imlistener.h"
#include "im/morrowgate/mpdatapacket.h"
#include "im/mpclient.h"
#include "im/packethandlers.h"
#include "im/xmpp/address.h"
#include "loopbackports.h"
#include "skarvel_settings.h"

namespace {

// The time in milliseconds that the tests move by assignment. It is shared by the whole process,
// so a value left by one test would reach the next if SetUp did not put it back.
std::atomic<int32_t> fakeNow{1000000};
int32_t FakeClock() { return fakeNow.load(); }

// Every notification as one line, in order.
struct Recorder : MGIMListener {
    std::vector<std::string> events;
    // Runs synchronously inside the notification, so a callback raised by a failed attempt still
    // executes within the manager's Frame. The tests for the Frame flag use this to call a second
    // manager from there.
    std::function<void(const std::string&)> onEvent;

    void Add(const std::string& e) {
        // The line is stored before the callback runs, so a callback that looks at events finds
        // its own event already there.
        events.push_back(e);
        if (onEvent) onEvent(e);
    }
    // Compares whole lines: "message bob@localhost hello" is counted only under exactly that text,
    // not under "message".
    int Count(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }

    void OnConnected() override { Add("connected"); }
    void OnDisconnected() override { Add("disconnected"); }
    void OnRosterFilled() override { Add("rosterfilled"); }
    void OnKicked() override { Add("kicked"); }
    void OnConnectFail() override { Add("connectfail"); }
    void OnMessage(const std::string& who, const std::string& what) override { Add("message " + who + " " + what); }
    void OnPresence(const std::string& who, int32_t presence, const std::string& status) override {
        Add("presence " + who + " " + std::to_string(presence) + " " + status);
    }
    void OnSelfPresence(int32_t presence, const std::string& status) override {
        Add("self " + std::to_string(presence) + " " + status);
    }
    void OnSubscribeRequest(const gloox::JID& jid, const std::string& msg) override {
        Add("subscribe " + jid.full() + " " + msg);
    }
    void OnPrivacyNames(const std::string& active, const std::string& def, const gloox::StringList& names) override {
        std::string all;
        // Each name brings its own leading space, so an empty list leaves the line ending right
        // after the default name.
        for (const std::string& n : names) all += " " + n;
        Add("names active=" + active + " default=" + def + all);
    }
    void OnPrivacyResult(const std::string& id, int32_t result) override {
        Add("result " + id + " " + std::to_string(result));
    }
};

// A manager over a facade that has no server, on the fake clock.
// Every environment row on one host.
struct OneHostTable {
    // Each row keeps a pointer into the host member and the process keeps a pointer to rows, so
    // the object has to stay where it was built while its table is in use. Only the last row
    // carries the test flag. An empty host stands for an environment without a server.
    explicit OneHostTable(const std::string& h) : host(h) {
        for (int i = 0; i < IM_ENVIRONMENT_COUNT; ++i)
            rows[i] = {NAMES[i], host.c_str(), "mg.test", i == IM_ENVIRONMENT_COUNT - 1};
        SetIMEnvironmentTable(&rows);
    }
    // Clears the process's table whichever object installed it. A second table built before the
    // first is destroyed would therefore be removed by the first one's destructor, so the old one
    // has to go before the new one is made.
    ~OneHostTable() { SetIMEnvironmentTable(nullptr); }
    static constexpr const char* NAMES[IM_ENVIRONMENT_COUNT] = {"skarvel", "focus", "lan", "byoc", "test"};
    std::string host;
    IMEnvironment rows[IM_ENVIRONMENT_COUNT];
};

// Logs the manager in as the library would, on the host of the environment rows.
void OpenSessionOn(znMGClient& m) {
    m.Init("anna", "secret", "test", 0);
    // A failed ASSERT leaves only this helper, not the test that called it. CONNECTING shows that
    // the attempt is still open, because the listener took the connection but sends nothing.
    ASSERT_EQ(m.GetState(), znMGClient::CONNECTING);
    // Called by hand in place of a real login. It makes the manager CONNECTED and sends packets,
    // so a reply is already awaited when the helper returns.
    m.onConnect();
    m.onRosterFilled();
}

class MGClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000000;
        // The clock goes in before the manager is built, so whatever the manager reads from it is
        // fake time.
        SetIMClockSource(FakeClock);
        facade = std::make_unique<znMPClient>("", "test");
        manager = std::make_unique<znMGClient>(facade.get());
        manager->SetListener(&recorder);
    }
    void TearDown() override {
        // The manager was built on the facade's raw pointer, so it goes first. Its listener, the
        // recorder member, is still alive at this point because members are destroyed after
        // TearDown.
        manager.reset();
        facade.reset();
        SetIMClockSource(nullptr);
        // Also cleans up after tests that install a table and do not remove it themselves, such as
        // those that use a local array or ComponentRows.
        SetIMEnvironmentTable(nullptr);
    }

    // A session as the library leaves it once logged in, over a connection to a listener that
    // never answers: passes read nothing, and every send goes out.
    void OpenSession() {
        // Given an argument the socket listens. Built without one, as in the tests of refused
        // connections, it is bound but turns connections away.
        mute = std::make_unique<LoopbackSocket>(4);
        table = std::make_unique<OneHostTable>("127.0.0.1:" + std::to_string(mute->Port()));
        OpenSessionOn(*manager);
        // Drops the lines raised while the session was set up, so a test that compares events sees
        // only what it caused itself.
        recorder.events.clear();
    }

    std::unique_ptr<znMPClient> facade;
    std::unique_ptr<znMGClient> manager;
    Recorder recorder;
    std::unique_ptr<LoopbackSocket> mute;
    std::unique_ptr<OneHostTable> table;
};

// ---- environments

TEST(MGClientEnvironments, NamesSelectTheirRowsWithoutRegardToCase) {
    // No table is installed here, so the built-in rows are checked against the configured
    // constants. A name that matches no row, an empty one and a null pointer all select the test
    // environment, so a mistyped name does not reach the live one.
    const struct {
        const char* name;
        const char* host;
        const char* component;
        bool test;
    } rows[] = {
        {"skarvel", SKARVEL_XMPP_SKARVEL_HOST, SKARVEL_XMPP_SKARVEL_COMPONENT, false},
        {"SKARVEL", SKARVEL_XMPP_SKARVEL_HOST, SKARVEL_XMPP_SKARVEL_COMPONENT, false},
        {"Focus", SKARVEL_XMPP_FOCUS_HOST, SKARVEL_XMPP_FOCUS_COMPONENT, false},
        {"lan", SKARVEL_XMPP_LAN_HOST, SKARVEL_XMPP_LAN_COMPONENT, false},
        {"bYoC", SKARVEL_XMPP_BYOC_HOST, SKARVEL_XMPP_BYOC_COMPONENT, false},
        {"skarvel2", SKARVEL_XMPP_TEST_HOST, SKARVEL_XMPP_TEST_COMPONENT, true},
        {"", SKARVEL_XMPP_TEST_HOST, SKARVEL_XMPP_TEST_COMPONENT, true},
        {nullptr, SKARVEL_XMPP_TEST_HOST, SKARVEL_XMPP_TEST_COMPONENT, true},
        {"test", SKARVEL_XMPP_TEST_HOST, SKARVEL_XMPP_TEST_COMPONENT, true},
    };
    for (const auto& row : rows) {
        const IMEnvironment& env = SelectIMEnvironment(row.name);
        // Building a std::string from a null pointer is undefined, so the null row gets a
        // printable label.
        const std::string label = row.name ? row.name : "(null)";
        EXPECT_STREQ(env.host, row.host) << label;
        EXPECT_STREQ(env.component, row.component) << label;
        EXPECT_EQ(env.testEnvironment, row.test) << label;
    }
}

TEST_F(MGClientTest, InitTakesTheEnvironmentTheCredentialsAndTheNick) {
    LoopbackSocket refused;  // bound, never listening: refuses connections
    const std::string host = "127.0.0.1:" + std::to_string(refused.Port());
    // Each row has its own host, so reaching the refused loopback port proves that the lan row was
    // chosen.
    const IMEnvironment rows[IM_ENVIRONMENT_COUNT] = {{"skarvel", "a.test", "mg.a.test", false},
                                                      {"focus", "b.test", "mg.b.test", false},
                                                      {"lan", host.c_str(), "mg.lan.test", false},
                                                      {"byoc", "d.test", "mg.d.test", false},
                                                      {"test", "e.test", "mg.e.test", true}};
    SetIMEnvironmentTable(&rows);

    // A missing password, and below it a missing user name, makes Init return before it marks the
    // manager initialized or opens a connection.
    manager->Init("anna@elsewhere", "", "lan", 0);
    EXPECT_FALSE(manager->IsInitialized());
    manager->Init("", "secret", "lan", 0);
    EXPECT_FALSE(manager->IsInitialized());
    EXPECT_TRUE(recorder.events.empty()) << "nothing was tried";

    // The name is given in capitals and the user with a domain: the row is still found, and the
    // nick is the part before the at sign.
    manager->Init("anna@elsewhere", "secret", "LAN", 0);
    EXPECT_TRUE(manager->IsInitialized());
    EXPECT_FALSE(manager->IsTestEnvironment());
    EXPECT_EQ(manager->GetNick(), "anna");
    EXPECT_EQ(manager->GetServer(), "127.0.0.1") << "the port serves only the connection";
    // The refused connection was the first attempt, reported by the library and by Connect.
    EXPECT_EQ(manager->GetState(), znMGClient::CONNECT_THROTTLE);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"disconnected", "disconnected"}));
    // Each of the two reports moves the back-off one step, 0 to 2 and then 2 to 4, so a single
    // refused attempt already costs four seconds.
    EXPECT_EQ(manager->GetBackoffSeconds(), 4);

    znMPClient plainFacade("", "");
    znMGClient plain(&plainFacade);
    // The user name is a null pointer, not an empty string, until Init has stored one. Callers
    // have to check it before they print or compare it.
    EXPECT_EQ(plain.GetUsername(), nullptr);
    plain.Init("bob", "secret", "lan", 0);
    EXPECT_STREQ(plain.GetUsername(), "bob");
    EXPECT_EQ(plain.GetNick(), "bob");
}

TEST(MGClientHelpers, UpperUntilAtCutsAtTheFirstAtAndAtTheBuffer) {
    const struct {
        const char* text;
        size_t size;
        const char* expected;
    } rows[] = {{"anna@host", 16, "ANNA"}, {"anna", 16, "ANNA"}, {"annabel", 4, "ANN"},
                {"@host", 16, ""},         {"a@b@c", 16, "A"},   {nullptr, 16, ""}};
    for (const auto& row : rows) {
        // Filled with fifteen x and a terminator, so a missing terminator or an untouched buffer
        // shows up in the comparison. With size 4, "annabel" gives three letters and the
        // terminator, "ANN"; a null text gives an empty string.
        char buffer[16] = "xxxxxxxxxxxxxxx";
        UpperUntilAt(row.text, buffer, row.size);
        EXPECT_STREQ(buffer, row.expected) << (row.text ? row.text : "(null)");
    }
    // The names are looked up by the library's enum value, so the array has to follow the enum's
    // order. The first entry and several later ones are checked, since a name missing in between
    // would shift those after it.
    EXPECT_STREQ(IM_CONNECTION_ERROR_NAMES[gloox::ConnNoError], "ConnNoError");
    EXPECT_STREQ(IM_CONNECTION_ERROR_NAMES[gloox::ConnStreamError], "ConnStreamError");
    EXPECT_STREQ(IM_CONNECTION_ERROR_NAMES[gloox::ConnConnectionRefused], "ConnConnectionRefused");
    EXPECT_STREQ(IM_CONNECTION_ERROR_NAMES[gloox::ConnUserDisconnected], "ConnUserDisconnected");
    EXPECT_STREQ(IM_CONNECTION_ERROR_NAMES[gloox::ConnNotConnected], "ConnNotConnected");
}

// ---- the connection state machine

TEST_F(MGClientTest, BackoffGrowsToTwentyFiveSecondsAndStartsAgainAfterAConnection) {
    // The pause starts at 2, doubles, and is capped: after 16 the next would be 32 and becomes 25,
    // where it stays.
    const int32_t expected[] = {2, 4, 8, 16, 25, 25, 25};
    for (int32_t seconds : expected) {
        manager->onDisconnect(gloox::ConnIoError);
        EXPECT_EQ(manager->GetState(), znMGClient::CONNECT_THROTTLE);
        EXPECT_EQ(manager->GetBackoffSeconds(), seconds);
    }
    manager->onConnect();
    EXPECT_TRUE(manager->IsConnected());
    // A connection sets the pause back to 0, which is why the next failure starts again at 2
    // instead of staying at 25.
    EXPECT_EQ(manager->GetBackoffSeconds(), 0);
    // A stream error that is no conflict is an ordinary failure.
    manager->onDisconnect(gloox::ConnStreamError);
    EXPECT_EQ(manager->GetBackoffSeconds(), 2);
    EXPECT_FALSE(manager->WasKicked());
    // Seven failures in the loop and the one after the connection.
    EXPECT_EQ(recorder.Count("disconnected"), 8);
    EXPECT_EQ(recorder.Count("connected"), 1);
}

// One failure at `failAt` with a pause of 2 s; then a Frame at `frameAt` either tries again or not.
TEST_F(MGClientTest, ThrottleWaitsItsPauseOnTheClock) {
    // The comparison is strict: a failure at 1000000 with 2000 ms to wait still holds at 1002000
    // and lets go at 1002001. Across the wrap the distance counts the same way: from INT32_MAX -
    // 500 to INT32_MIN + 1500 is 500 + 1 + 1500 = 2001 ms, so an attempt is made. A clock behind
    // the failure time ends the pause at once, or a large step back could block the connection for
    // days.
    const struct {
        const char* label;
        int32_t failAt;
        int32_t frameAt;
        bool attempts;
    } rows[] = {
        {"inside the pause", 1000000, 1001000, false},
        {"at its last millisecond", 1000000, 1002000, false},
        {"just after", 1000000, 1002001, true},
        {"clock went back", 1000000, 999999, true},
        {"negative clock", -5000, -2999, true},
        {"negative clock, inside", -5000, -3500, false},
        // The pause runs across the wrap like any other.
        {"across the wrap, inside", INT32_MAX - 500, INT32_MAX - 400, false},
        {"across the wrap, just after", INT32_MAX - 500, INT32_MIN + 1500, true},
        {"after the wrap", INT32_MIN + 10, INT32_MIN + 1000, false},
    };
    for (const auto& row : rows) {
        // The clock has to stand at failAt before onDisconnect, because that call notes when the
        // pause begins. A new manager for each row keeps the back-off at its first step.
        fakeNow = row.failAt;
        auto local = std::make_unique<znMPClient>("", "");
        auto mgr = std::make_unique<znMGClient>(local.get());
        Recorder rec;
        mgr->SetListener(&rec);
        mgr->onDisconnect(gloox::ConnIoError);
        ASSERT_EQ(mgr->GetBackoffSeconds(), 2);
        fakeNow = row.frameAt;
        testing::internal::CaptureStdout();
        EXPECT_EQ(mgr->Frame(false), 0);
        const std::string log = testing::internal::GetCapturedStdout();
        // An attempt without a server fails once, without the library's own report.
        EXPECT_EQ(mgr->GetBackoffSeconds(), row.attempts ? 4 : 2) << row.label;
        EXPECT_EQ(log, row.attempts ? "CONNECT_THROTTLE - Connect()\n" : "") << row.label;
        // One line comes from the onDisconnect above; a second appears if Frame made an attempt
        // that failed.
        EXPECT_EQ(rec.Count("disconnected"), row.attempts ? 2 : 1) << row.label;
    }
}

TEST_F(MGClientTest, TheTwentyFifthFailedAttemptGivesUpForGood) {
    LoopbackSocket refused;  // bound, never listening: refuses connections
    const std::string host = "127.0.0.1:" + std::to_string(refused.Port());
    // Attempts 1 to 24 end in "disconnected" and the 25th in "connectfail". A refused connection
    // is reported twice, which doubles both figures to 48 and 2 but does not use up the attempts
    // any faster.
    const struct {
        const char* label;
        const char* host;
        int disconnects;
        int connectFails;
    } rows[] = {
        {"no server name, reported once", "", 24, 1},
        {"refused, reported twice", host.c_str(), 48, 2},
    };
    for (const auto& row : rows) {
        OneHostTable table(row.host);
        fakeNow = 1000000;
        auto local = std::make_unique<znMPClient>("", "");
        auto mgr = std::make_unique<znMGClient>(local.get());
        Recorder rec;
        mgr->SetListener(&rec);
        testing::internal::CaptureStdout();
        mgr->Init("anna", "secret", "skarvel", 0);  // the first attempt
        for (int pass = 0; pass < 40; ++pass) {
            // Thirty seconds is more than the longest pause of 25, so each pass is free to try. 24
            // passes use up the attempts and the remaining 16 show that nothing follows.
            fakeNow = fakeNow + 30000;
            EXPECT_EQ(mgr->Frame(true), 0);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rec.Count("disconnected"), row.disconnects) << row.label;
        EXPECT_EQ(rec.Count("connectfail"), row.connectFails) << row.label;
        EXPECT_EQ(rec.events.back(), "connectfail") << row.label;
        EXPECT_TRUE(mgr->HasGivenUp()) << row.label;
        // A manager that gave up is in the same state as one that never tried, and a Frame in
        // OFFLINE normally connects. HasGivenUp is what tells the two apart and keeps Frame from
        // starting over.
        EXPECT_EQ(mgr->GetState(), znMGClient::OFFLINE) << row.label;
        EXPECT_TRUE(mgr->IsInitialized()) << "the worker thread must not start it again";
        // 24 attempts from Frame after the one from Init, then nothing more.
        size_t lines = 0;
        // Steps one character past each hit, so every occurrence is counted once. The attempt made
        // by Init logs no such line, which is why 24 are expected and not 25.
        for (size_t at = log.find("CONNECT_THROTTLE - Connect()\n"); at != std::string::npos;
             at = log.find("CONNECT_THROTTLE - Connect()\n", at + 1))
            ++lines;
        EXPECT_EQ(lines, 24u) << row.label;
        EXPECT_EQ(log.find("OFFLINE - Connect()"), std::string::npos) << row.label;
    }
}

// The manager has not been through Init here: Frame alone starts an attempt from OFFLINE, and
// without a server that attempt fails within the same call.
TEST_F(MGClientTest, OfflineConnectsAndLogsIt) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager->Frame(false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "OFFLINE - Connect()\n");
    EXPECT_EQ(manager->GetState(), znMGClient::CONNECT_THROTTLE);
}

// ---- keepalive

TEST_F(MGClientTest, KeepalivePingsOncePerPeriodAndAnUnansweredPingEndsTheSession) {
    OpenSession();
    // The flag starts out true, as if an earlier ping had been answered. Otherwise the first check
    // would take the session for dead.
    ASSERT_TRUE(facade->pongReceived);
    const int32_t start = fakeNow;
    // lastKeepaliveMs starts at 0: the first check pings at once.
    EXPECT_EQ(manager->Frame(true), 0);
    EXPECT_FALSE(facade->pongReceived) << "a ping went out";
    // The rows share one session and depend on their order. The ping at start holds through start
    // + 300000, since the period has to be exceeded. At start + 300001 it has been answered and a
    // new ping goes out. That one is still unanswered at start + 600002, which is 300001 ms later,
    // so the session ends. The row without keepalive lies far past the period and shows that the
    // Frame argument switches the check off.
    const struct {
        const char* label;
        int32_t at;
        bool pong;
        bool keepalive;
        int32_t state;
        bool pinged;
    } rows[] = {
        {"within the period", start + 299999, false, true, znMGClient::CONNECTED, false},
        {"at its end", start + 300000, false, true, znMGClient::CONNECTED, false},
        {"answered with an error, period over", start + 300001, true, true, znMGClient::CONNECTED, true},
        {"without keepalive", start + 900000, false, false, znMGClient::CONNECTED, false},
        {"unanswered", start + 600002, false, true, znMGClient::DISCONNECT, false},
    };
    for (const auto& row : rows) {
        // An error reply still proves that the server is there, so it counts as an answer just as
        // a good one does.
        if (row.pong) manager->handlePong(true);
        fakeNow = row.at;
        EXPECT_EQ(manager->Frame(row.keepalive), 0);
        EXPECT_EQ(manager->GetState(), row.state) << row.label;
        if (row.pinged) {
            EXPECT_FALSE(facade->pongReceived) << row.label;
        }
    }
    // The disconnect it ordered happens in the next Frame; the library reports its end.
    testing::internal::CaptureStdout();
    // The check only sets the DISCONNECT state; this further Frame acts on it and logs the line.
    manager->Frame(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DISCONNECT\n");
}

TEST_F(MGClientTest, KeepaliveChecksAtOnceWhenTheClockWentBack) {
    OpenSession();
    manager->Frame(true);
    ASSERT_FALSE(facade->pongReceived);
    // The first ping has to be answered before the clock moves, because a check that finds it open
    // ends the session instead of pinging again.
    manager->handlePong(false);
    // One millisecond back is enough. Taken as a plain difference it would be -1, far below the
    // period, and after a large step back no check would come for a long time.
    fakeNow = fakeNow - 1;
    manager->Frame(true);
    EXPECT_FALSE(facade->pongReceived) << "pinged again at once";
    EXPECT_TRUE(manager->IsConnected());
}

// A check shortly before the clock wraps: the next one still waits its period, and a ping
// not yet answered does not end the session.
TEST_F(MGClientTest, KeepaliveWaitsItsPeriodAcrossTheClockWrap) {
    // Set before the session opens, so that the first ping falls 1000 ms before the largest clock
    // value.
    fakeNow = INT32_MAX - 1000;
    OpenSession();
    manager->Frame(true);
    ASSERT_FALSE(facade->pongReceived) << "the first check pings";
    // These lie 50, 1006 and 300000 ms after the ping, the last two beyond the wrap. ClockAdd
    // forms the sum because INT32_MAX - 1000 + 300000 does not fit in int32_t, and signed overflow
    // is undefined.
    for (const int32_t at : {INT32_MAX - 950, INT32_MIN + 5, ClockAdd(INT32_MAX - 1000, 300000)}) {
        fakeNow = at;
        manager->Frame(true);
        EXPECT_EQ(manager->GetState(), znMGClient::CONNECTED) << "at " << at;
    }
    manager->handlePong(false);
    // One millisecond past the period, counted across the wrap. The pong just before it makes this
    // check ping instead of ending the session.
    fakeNow = ClockAdd(INT32_MAX - 1000, 300001);
    manager->Frame(true);
    EXPECT_FALSE(facade->pongReceived) << "the period is over: pinged again";
    EXPECT_TRUE(manager->IsConnected());
}

// ---- attempts that never end on their own

TEST_F(MGClientTest, AnAttemptThatHangsFailsTheOrdinaryWay) {
    StalledListener nothingAccepts;
    LoopbackSocket neverAnswers(4);
    // Each row lets one limit act alone. The first moves the fake clock a second per pass and so
    // reaches the login deadline in little real time. The second keeps the fake clock still, so
    // the deadline cannot fire and only the bound on connecting, which runs in real time, can end
    // the attempt.
    const struct {
        const char* label;
        int port;
        int32_t clockStep;  // per pass
        int disconnects;    // a look-up or TCP failure counts twice
        int32_t backoff;
        const char* line;
    } rows[] = {
        {"accepts and never answers: the login deadline", neverAnswers.Port(), 1000, 1, 2, "LOGIN TIMEOUT"},
        {"nothing accepts: the connect bound", nothingAccepts.port, 0, 2, 4, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        OneHostTable hosts("127.0.0.1:" + std::to_string(row.port));
        fakeNow = 1000000;
        znMPClient local("", "");
        znMGClient mgr(&local);
        Recorder rec;
        mgr.SetListener(&rec);
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        mgr.Init("anna", "secret", "test", 0);
        // Not the connect bound (5 s): making the TLS object, with the CA bundle, is all it takes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
            << "Init waits for nothing";
        EXPECT_EQ(mgr.GetState(), znMGClient::CONNECTING);
        // The limit of 20 real seconds turns an attempt that never ends into a failed check
        // instead of a test that hangs.
        while (mgr.GetState() == znMGClient::CONNECTING &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            // The clock moves before the Frame, so the Frame that finds the deadline passed sees
            // the same time that is compared after the loop.
            fakeNow = fakeNow + row.clockStep;
            mgr.Frame(true);
            // Gives the socket real time to make progress and keeps the loop from spinning, which
            // matters most in the row where only real time counts.
            usleep(1000);
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(mgr.GetState(), znMGClient::CONNECT_THROTTLE);
        EXPECT_EQ(rec.Count("disconnected"), row.disconnects);
        // The back-off follows the number of reports: one report gives 2, two give 4.
        EXPECT_EQ(mgr.GetBackoffSeconds(), row.backoff);
        if (row.line) {
            EXPECT_NE(log.find(row.line), std::string::npos) << log;
            EXPECT_GT(fakeNow - 1000000, znMGClient::LOGIN_TIMEOUT_MS) << "not before the deadline";
        }
    }
}

// ---- the Frame flag

TEST_F(MGClientTest, AFrameWhileAnotherRunsIsRefusedAndChangesNothing) {
    auto otherFacade = std::make_unique<znMPClient>("", "");
    znMGClient other(otherFacade.get());
    // -1 is no answer of Frame, so it marks that the callback has not run yet. The test also fails
    // if no notification came.
    int inner = -1;
    // Inside this manager's Frame (its failed attempt notifies), the other's Frame is refused.
    recorder.onEvent = [&](const std::string&) {
        // Only the first notification makes the call, so a second one could not overwrite the
        // answer or add another log line.
        if (inner == -1) inner = other.Frame(true);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager->Frame(true), 0);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(inner, 1);
    // The refused Frame did no work: in OFFLINE it would otherwise have tried to connect and ended
    // in CONNECT_THROTTLE. The flag is thus shared by all managers, not kept by each one.
    EXPECT_EQ(other.GetState(), znMGClient::OFFLINE);
    EXPECT_EQ(log, "OFFLINE - Connect()\nznMGClient::Frame: REENTRANT CALL ATTEMPT!\n");
    // The flag was left clear.
    testing::internal::CaptureStdout();
    // The same manager that was refused now gets its turn, so the flag is released when the outer
    // Frame returns and the refusal left nothing behind.
    EXPECT_EQ(other.Frame(false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "OFFLINE - Connect()\n");
}

TEST_F(MGClientTest, ARefusedFrameEndsTheDisconnectWaitAtOnce) {
    auto otherFacade = std::make_unique<znMPClient>("", "");
    znMGClient other(otherFacade.get());
    OneHostTable noServer("");
    other.onConnect();  // three packets sent: a reply is awaited
    // Without a reply pending, Disconnect would have nothing to wait for and the time check below
    // would prove nothing.
    ASSERT_TRUE(other.IsRequestPending());
    other.Init("anna", "secret", "test", 0);
    bool done = false;
    recorder.onEvent = [&](const std::string&) {
        if (done) return;
        // Set before the call, so that a further notification raised meanwhile returns at once
        // instead of disconnecting a second time.
        done = true;
        // Runs inside the first manager's Frame. The passes this wait needs to receive the reply
        // are all refused there, so waiting on could not bring it; the wait gives up instead of
        // lasting its full five seconds.
        other.Disconnect(true);
    };
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    manager->Frame(true);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(other.IsInitialized());
    EXPECT_TRUE(other.IsConnected()) << "left as it was";
}

// A manager whose polls (made inside Frame, under the flag) count how many run at once, across
// every manager that shares the counter, and linger so that two unguarded Frames would meet.
class LingeringPolls : public znMGClient {
public:
    // The counters are held by reference and belong to the test, which has to keep them alive
    // longer than the managers.
    LingeringPolls(znMPClient* facade, std::atomic<int>& inside, std::atomic<int>& most)
        : znMGClient(facade), inside(inside), most(most) {}
    int Poll() override {
        const int running = ++inside;
        // Raises most to running without losing a higher value stored by another thread. When the
        // exchange fails, seen is loaded again: with running 2 and seen 1 it stores 2, but if the
        // other thread has stored 2 first, seen becomes 2 and the loop ends.
        for (int seen = most.load(); running > seen && !most.compare_exchange_weak(seen, running);) {}
        ++polls;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const int result = znMGClient::Poll();
        // Counted down only after the real poll, so the whole of it lies within the measured
        // stretch.
        --inside;
        return result;
    }
    std::atomic<int>& inside;
    std::atomic<int>& most;
    int polls = 0;  // this manager's thread only
};

// What one thread's Frames answered. started and finished bracket each call, so that the other
// thread can tell whether this one was in a Frame while its own was refused.
struct FrameRun {
    // The only members the other thread reads while both run, hence atomic. The plain counts
    // belong to the thread that writes them and are read by the test after the joins.
    std::atomic<int> started{0}, finished{0};
    int ran = 0, refused = 0, other = 0;
    int refusedWhileTheOtherWasOut = 0;
};

TEST(MGClientThreads, FramesOfTwoInstancesOnTwoThreadsExcludeEachOther) {
    LoopbackSocket mute(4);
    OneHostTable table("127.0.0.1:" + std::to_string(mute.Port()));
    std::atomic<int> inside{0}, most{0};
    znMPClient firstFacade("", ""), secondFacade("", "");
    LingeringPolls first(&firstFacade, inside, most), second(&secondFacade, inside, most);
    // Both logins are done on this thread before the others start, so the loops below measure
    // Frames and no connecting.
    OpenSessionOn(first);
    OpenSessionOn(second);
    std::atomic<bool> go{false};
    auto pump = [&](LingeringPolls& m, FrameRun& me, const FrameRun& them) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            // The other was out of every Frame throughout this call when its count of started
            // calls equalled its finished ones before the call and had not moved after it.
            const int theirStart = them.started, theirEnd = them.finished;
            // Raised before the call, with finished raised after it, so the bracket is slightly
            // wider than the Frame itself. Near the edges the other thread assumes that this one
            // is inside, and so does not report a justified refusal as a wrong one.
            ++me.started;
            // Without keepalive, so neither a ping nor an unanswered one can end the session
            // during the 2000 passes.
            const int answer = m.Frame(false);
            ++me.finished;
            const bool theyStayedOut = theirStart == theirEnd && them.started == theirStart;
            if (answer == 0) {
                ++me.ran;
            } else if (answer == 1) {
                ++me.refused;
                // Adds 1 when the other stayed out and 0 otherwise.
                me.refusedWhileTheOtherWasOut += theyStayedOut;
            } else {
                ++me.other;
            }
            // A pause, so that both threads get Frames that run and not only refusals.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    };
    FrameRun a, b;
    testing::internal::CaptureStdout();
    // std::thread copies its arguments; the wrappers make both threads work on the same managers
    // and counts that are checked below.
    std::thread ta(pump, std::ref(first), std::ref(a), std::cref(b));
    std::thread tb(pump, std::ref(second), std::ref(b), std::cref(a));
    go = true;
    ta.join();
    tb.join();
    const std::string log = testing::internal::GetCapturedStdout();

    // Exactly 1 also shows that polls took place at all; with none the maximum would still be 0.
    EXPECT_EQ(most.load(), 1) << "two Frames polled at once";
    // The tuple type is spelled out so that its members are references. FrameRun holds atomics and
    // cannot be copied.
    for (const auto& [name, run, manager] :
         {std::tuple<const char*, const FrameRun&, const LingeringPolls&>{"first", a, first}, {"second", b, second}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run.other, 0) << "a Frame answers 0 or 1";
        EXPECT_EQ(run.ran + run.refused, 2000);
        EXPECT_EQ(manager.polls, run.ran) << "a Frame that ran polled once, a refused one not at all";
        EXPECT_EQ(run.refusedWhileTheOtherWasOut, 0) << "refused while no other Frame ran";
    }
    // One line per refusal and nothing else: a session that is up logs nothing in its Frames.
    std::string expected;
    // The order of the refusals does not matter because all the lines are alike; their number has
    // to match what the two threads counted.
    for (int i = 0; i < a.refused + b.refused; ++i) expected += "znMGClient::Frame: REENTRANT CALL ATTEMPT!\n";
    EXPECT_EQ(log, expected);
    EXPECT_EQ(first.Frame(false), 0) << "the flag ends clear";
    EXPECT_EQ(second.Frame(false), 0) << "the flag ends clear";
    EXPECT_TRUE(first.IsConnected());
    EXPECT_TRUE(second.IsConnected());
}

// ---- Disconnect

TEST_F(MGClientTest, DisconnectOutsideAConnectionDisconnectsNothing) {
    // With an empty host Init fails within its own call, so the manager is in CONNECT_THROTTLE
    // without any waiting.
    OneHostTable noServer("");
    for (bool wait : {true, false}) {
        auto local = std::make_unique<znMPClient>("", "");
        znMGClient mgr(local.get());
        Recorder rec;
        mgr.SetListener(&rec);
        mgr.Init("anna", "secret", "test", 0);  // no server: CONNECT_THROTTLE
        ASSERT_EQ(mgr.GetState(), znMGClient::CONNECT_THROTTLE);
        // Removes the report of the failed attempt, so the check below sees only what Disconnect
        // raises.
        rec.events.clear();
        mgr.Disconnect(wait);
        // Disconnect still withdraws the manager from service by clearing the initialized mark,
        // while the state stays as the failure left it.
        EXPECT_FALSE(mgr.IsInitialized());
        EXPECT_TRUE(rec.events.empty());
        EXPECT_EQ(mgr.GetState(), znMGClient::CONNECT_THROTTLE);
    }
}

TEST_F(MGClientTest, DisconnectWaitsForAPendingReplyAtMostFiveSecondsEvenOnAStillClock) {
    OpenSession();
    // OpenSession leaves the reply to the packets sent on connecting open, and the mute listener
    // will not send one.
    ASSERT_TRUE(manager->IsRequestPending());
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    // The fake clock stands still, so the awaited reply cannot expire by it. Only a bound measured
    // in real time ends this wait, and it applies with the argument false as well.
    manager->Disconnect(false);
    testing::internal::GetCapturedStdout();
    const auto took = std::chrono::steady_clock::now() - start;
    // The window around five seconds leaves room for coarse passes and a busy machine; the lower
    // edge shows that the wait was not skipped.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(6500));
    EXPECT_FALSE(manager->IsInitialized());
}

// The session was lost with a reply pending: the teardown neither waits for it nor connects
// again, however far the clock has moved past the back-off.
TEST_F(MGClientTest, ATeardownAfterALostConnectionOpensNothingAndEndsAtOnce) {
    // The first failure gives a pause of 2 s. With 0 the manager is still inside it, with 3000 and
    // 60000 it is past it, where a Frame run by the teardown would open a new connection.
    for (const int32_t moved : {0, 3000, 60000}) {
        SCOPED_TRACE(moved);
        auto local = std::make_unique<znMPClient>("", "");
        znMGClient mgr(local.get());
        table.reset();  // its rows are the process's until it goes
        // Assigning to mute closes the previous listener, so each round has its own port, and the
        // table made next has to name the new one.
        mute = std::make_unique<LoopbackSocket>(4);
        table = std::make_unique<OneHostTable>("127.0.0.1:" + std::to_string(mute->Port()));
        OpenSessionOn(mgr);
        ASSERT_TRUE(mgr.IsRequestPending());
        mgr.onDisconnect(gloox::ConnIoError);
        // The lost connection leaves the reply marked as pending, so the short time below comes
        // from the state and not from a cleared wait.
        ASSERT_EQ(mgr.GetState(), znMGClient::CONNECT_THROTTLE);
        fakeNow = fakeNow + moved;
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        mgr.Disconnect(true);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no attempt was started";
        // Far below the five seconds that a live session would wait for the same reply.
        EXPECT_LT(took, std::chrono::milliseconds(500));
        EXPECT_EQ(mgr.GetState(), znMGClient::CONNECT_THROTTLE);
        EXPECT_FALSE(mgr.IsInitialized());
    }
}

// ---- the awaited reply and the handler registry

TEST_F(MGClientTest, AReplyIsAwaitedFromItsSendingToFiveSecondsLater) {
    // The end is inclusive: 5000 ms after the send the reply is still awaited, at 5001 no longer.
    // A clock behind the send time ends the wait, so a step back cannot leave it open for long.
    const struct {
        const char* label;
        int32_t sentAt;
        int32_t offset;
        bool pending;
    } rows[] = {
        {"at the send", 1000000, 0, true},
        {"at the end", 1000000, 5000, true},
        {"after", 1000000, 5001, false},
        {"clock went back", 1000000, -1, false},
        {"around zero", -2000, 4000, true},
        // The wait runs across the wrap like any other.
        {"across the wrap, at the end", INT32_MAX - 100, 5000, true},
        {"across the wrap, after", INT32_MAX - 100, 5001, false},
    };
    for (const auto& row : rows) {
        fakeNow = row.sentAt;
        // Each send replaces the awaited component and its time, which is why one manager serves
        // all rows.
        manager->SendPacket("tourney", "join", morrowgate::MPPayload().setInt("x", 1));
        fakeNow = ClockAdd(row.sentAt, row.offset);
        EXPECT_EQ(manager->IsRequestPending(), row.pending) << row.label;
        EXPECT_EQ(manager->GetPendingComponent(), row.pending ? "tourney" : "") << row.label;
    }
}

struct RecordingHandler : znPacketHandler {
    RecordingHandler(const std::string& name, std::vector<std::string>& log) : znPacketHandler(name), log(log) {}
    void HandlePacket(const std::string& command, morrowgate::MPDataPacket* packet) override {
        log.push_back(name + " " + command + " " + packet->getFrom());
    }
    // Shared by the handlers of a test, so one list shows the order of calls across all of them.
    std::vector<std::string>& log;
};

// The default sender counts as the service only after an Init with the component mg.test. Other
// tests pass their own sender or check only the awaited reply.
morrowgate::MPDataPacket Packet(const std::string& component, const std::string& command,
                                const std::string& from = "svc@mg.test") {
    morrowgate::MPDataPacket packet(component, command);
    packet.setFrom(from);
    return packet;
}

// Every environment row with this component, on a refused port: Init gives the manager its
// component without a session.
struct ComponentRows {
    // The rows point into this object's strings. Unlike OneHostTable it does not remove its table;
    // the fixture's TearDown does that, so it belongs in tests that use the fixture.
    explicit ComponentRows(const std::string& c) : host("127.0.0.1:" + std::to_string(refused.Port())), component(c) {
        for (int i = 0; i < IM_ENVIRONMENT_COUNT; ++i)
            rows[i] = {OneHostTable::NAMES[i], host.c_str(), component.c_str(), i == IM_ENVIRONMENT_COUNT - 1};
        SetIMEnvironmentTable(&rows);
    }
    // Declared before host because members are built in this order, and host is made from the port
    // of this socket.
    LoopbackSocket refused;  // bound, never listening: refuses connections
    std::string host, component;
    IMEnvironment rows[IM_ENVIRONMENT_COUNT];
};

TEST_F(MGClientTest, PacketsReachTheirComponentsHandlersInRegistrationOrder) {
    ComponentRows service("mg.test");
    // The attempt is refused, but Init has already taken the component from the row. Packets are
    // accepted by their sender, so no session is needed.
    manager->Init("anna", "secret", "test", 0);
    std::vector<std::string> log;
    // The first two handlers share a name, and handlers are removed by name and not by address.
    RecordingHandler first("comm", log), second("comm", log), other("lfgame", log);
    manager->RegisterPacketHandler("comm", &first);
    manager->RegisterPacketHandler("comm", &second);
    manager->RegisterPacketHandler("lfgame", &other);
    manager->RegisterPacketHandler("comm", &first);  // twice: called twice
    manager->handleDataPacket(Packet("comm", "notify"));
    manager->handleDataPacket(Packet("lfgame", "list"));
    manager->handleDataPacket(Packet("tourney", "join"));  // nobody's: dropped
    EXPECT_EQ(log, (std::vector<std::string>{"comm notify svc@mg.test", "comm notify svc@mg.test",
                                             "comm notify svc@mg.test", "lfgame list svc@mg.test"}));

    // One removal removes one entry; unknown names and components change nothing.
    manager->UnregisterPacketHandler("comm", "comm");
    manager->UnregisterPacketHandler("comm", "nobody");
    manager->UnregisterPacketHandler("nothing", "comm");
    EXPECT_EQ(manager->HandlerCount("comm"), 2u);
    EXPECT_EQ(manager->HandlerCount("lfgame"), 1u);
}

TEST_F(MGClientTest, OnlyTheServicesPacketsReachTheHandlers) {
    ComponentRows service(SKARVEL_XMPP_TEST_COMPONENT);
    std::vector<std::string> log;
    RecordingHandler comm("comm", log);
    manager->RegisterPacketHandler("comm", &comm);
    // Even the right sender is refused here, because the manager has no component to compare with
    // yet.
    manager->handleDataPacket(Packet("comm", "sendmessage", SKARVEL_XMPP_TEST_COMPONENT));
    EXPECT_TRUE(log.empty()) << "before Init no sender is the service";

    manager->Init("anna", "secret", "test", 0);
    const std::string domain = SKARVEL_XMPP_TEST_COMPONENT;
    std::string upper = domain;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The domain of the sender has to equal the component as a whole. The part before the at sign
    // and the resource are ignored, and a longer name that merely starts or ends with the
    // component, such as "x." or "evil" in front of it, does not pass.
    const struct {
        std::string from;
        bool delivered;
    } senders[] = {
        {domain, true},
        {"tourneys@" + domain, true},
        {domain + "/worker", true},
        {"Tourneys@" + upper + "/worker", true},  // domains compare without case
        {"mallory@elsewhere.test/skarvel", false},
        {"bob@" SKARVEL_XMPP_TEST_HOST "/skarvel", false},  // another player on the XMPP host
        {SKARVEL_XMPP_TEST_HOST, false},
        {"x." + domain, false},
        {domain + ".elsewhere.test", false},
        {"evil" + domain, false},
        {"", false},
    };
    for (const auto& row : senders) {
        log.clear();
        // Opens a new wait in each round, since the packet for pub below ends it whoever sent it.
        manager->SendPacket("pub", "getid", morrowgate::MPPayload().setString("player_nick", "anna"));
        manager->handleDataPacket(Packet("comm", "sendmessage", row.from));
        // No handler is registered for pub, so this packet adds nothing to the log and serves only
        // the check of the wait.
        manager->handleDataPacket(Packet("pub", "getid", row.from));
        EXPECT_EQ(log,
                  row.delivered ? std::vector<std::string>{"comm sendmessage " + row.from} : std::vector<std::string>{})
            << row.from;
        EXPECT_EQ(manager->GetPendingComponent(), "") << "any packet of its component ends the wait: " << row.from;
    }
}

TEST_F(MGClientTest, OnlyTheServicesPingIsAnsweredAndOnlyWhileNoHandlerIsRegisteredForUserevent) {
    ComponentRows service("mg.test");
    manager->Init("anna", "secret", "test", 0);
    const struct {
        const char* from;
        bool answered;
    } senders[] = {
        {"svc@mg.test/worker", true},
        {"mg.test", true},
        {"bob@localhost/skarvel", false},  // another player: no pong goes to the service for him
        {"", false},
    };
    for (const auto& row : senders) {
        // Puts a known component into the wait. A pong is itself a sent packet and replaces it
        // with userevent, so the pending component reveals whether one went out.
        manager->SendPacket("pub", "getid", morrowgate::MPPayload().setString("player_nick", "anna"));
        manager->handleDataPacket(Packet("userevent", "ping", row.from));
        EXPECT_EQ(manager->GetPendingComponent(), row.answered ? "userevent" : "pub")
            << "the pong is the awaited packet: " << row.from;
    }

    // An entry that lost its last handler still takes the component's packets: no pong.
    std::vector<std::string> log;
    RecordingHandler handler("userevent", log);
    manager->RegisterPacketHandler("userevent", &handler);
    // Removing the last handler leaves an empty entry behind. The built-in answer depends on the
    // entry being absent, not on the number of its handlers.
    manager->UnregisterPacketHandler("userevent", "userevent");
    manager->SendPacket("pub", "getid", morrowgate::MPPayload().setString("player_nick", "anna"));
    manager->handleDataPacket(Packet("userevent", "ping"));
    // The ping belongs to userevent, so it does not end the wait for pub either.
    EXPECT_EQ(manager->GetPendingComponent(), "pub");
    EXPECT_TRUE(log.empty());
}

TEST_F(MGClientTest, AfterAConnectionTheLastPacketOfItsComponentEndsTheWait) {
    manager->onConnect();
    // Of the packets sent on connecting only the last is awaited, since each send replaces the one
    // before. Its order in onConnect therefore decides which component ends the wait.
    EXPECT_EQ(manager->GetPendingComponent(), "servertools");
    manager->handleDataPacket(Packet("pub", "getid"));
    EXPECT_EQ(manager->GetPendingComponent(), "servertools");
    // The command is not compared; any packet of the awaited component will do, even here, where
    // Init has not named a service.
    manager->handleDataPacket(Packet("servertools", "anything"));
    EXPECT_EQ(manager->GetPendingComponent(), "");
    EXPECT_FALSE(manager->IsRequestPending());
}

TEST_F(MGClientTest, SetInstanceSplitsAtTheFirstSlash) {
    // The rows run on one manager, so their order matters: "solo" has no slash and keeps the key
    // "b/c" from the row before, while "r/" has one and sets the key to empty.
    const struct {
        const char* text;
        const char* recipients;
        const char* key;
    } rows[] = {{"room/key1", "room", "key1"},
                {"a/b/c", "a", "b/c"},
                {"solo", "solo", "b/c"},  // the key stays as it was
                {"/k", "", "k"},
                {"r/", "r", ""}};
    for (const auto& row : rows) {
        manager->SetInstance(row.text);
        EXPECT_EQ(manager->GetRecipients(), row.recipients) << row.text;
        EXPECT_EQ(manager->GetKey(), row.key) << row.text;
    }
}

TEST_F(MGClientTest, ReportErrorTellsTheRecipientsLastWhenThereAreAny) {
    manager->ReportError(7, "broken");
    // Without recipients the bug report is the last packet sent. Once SetInstance has named some,
    // a packet to userevent follows it, and the pending component changes accordingly.
    EXPECT_EQ(manager->GetPendingComponent(), "skbugs");
    manager->SetInstance("room/key");
    manager->ReportError(7, "broken");
    EXPECT_EQ(manager->GetPendingComponent(), "userevent");
}

// ---- callbacks

TEST_F(MGClientTest, MessagesWithABodyReachThePageFromTheBareSender) {
    gloox::Message chatState(gloox::Message::Chat, gloox::JID("anna@localhost/skarvel"), "");
    // The constructor takes the receiver; the sender has to be set separately.
    chatState.setFrom(gloox::JID("bob@localhost/home"));
    manager->handleMessage(chatState);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(manager->GetLastMessageSender(), "");

    gloox::Message hello(gloox::Message::Normal, gloox::JID("anna@localhost/skarvel"), "hello");
    hello.setFrom(gloox::JID("bob@localhost/home"));
    manager->handleMessage(hello);
    // The resource "/home" is cut off, so messages from several clients of one contact appear
    // under the same name.
    EXPECT_EQ(recorder.events, std::vector<std::string>{"message bob@localhost hello"});
    EXPECT_EQ(manager->GetLastMessageSender(), "bob@localhost");
    manager->handleMessage(chatState);
    EXPECT_EQ(manager->GetLastMessageSender(), "bob@localhost") << "an empty body keeps the last sender";
}

TEST_F(MGClientTest, EveryMessageTypeButAnErrorBounceIsChat) {
    const struct {
        gloox::Message::MessageType type;
        bool raised;
    } rows[] = {
        {gloox::Message::Chat, true},     {gloox::Message::Normal, true}, {gloox::Message::Groupchat, true},
        {gloox::Message::Headline, true}, {gloox::Message::Error, false},
    };
    for (const auto& row : rows) {
        recorder.events.clear();
        gloox::Message text(row.type, gloox::JID("anna@localhost/skarvel"), "are you there");
        text.setFrom(gloox::JID("nobody@localhost"));
        manager->handleMessage(text);
        // An error bounce carries the text the user sent himself. Raised as chat it would look
        // like a reply from the contact.
        EXPECT_EQ(recorder.events.size(), row.raised ? 1u : 0u) << row.type;
    }
}

TEST_F(MGClientTest, PresenceNumbersAreTheSystems) {
    const struct {
        gloox::Presence::PresenceType type;
        int32_t number;
    } rows[] = {{gloox::Presence::Available, 1}, {gloox::Presence::Chat, 2},  {gloox::Presence::Away, 3},
                {gloox::Presence::DND, 4},       {gloox::Presence::XA, 5},    {gloox::Presence::Unavailable, 6},
                {gloox::Presence::Probe, 0},     {gloox::Presence::Error, 0}, {gloox::Presence::Invalid, 0}};
    const gloox::RosterItem item("bob@localhost");
    for (const auto& row : rows) {
        recorder.events.clear();
        // Contacts and the user's own presence share one numbering, so both calls are checked
        // against the same number. Types that describe no availability give 0.
        manager->handleRosterPresence(item, "home", row.type, "out");
        manager->handleSelfPresence(item, "skarvel", row.type, "");
        const std::string n = std::to_string(row.number);
        // The line for the own presence ends in a space because its status is empty.
        EXPECT_EQ(recorder.events,
                  (std::vector<std::string>{"presence bob@localhost " + n + " out", "self " + n + " "}));
    }
}

TEST_F(MGClientTest, PrivacyNamesReachThePageByMeaning) {
    // Our privacy manager hands them over as (active, default).
    manager->handlePrivacyListNames("the-active", "the-default", {"the-active", "the-default", "other"});
    // The result passes through as the number of the library's enum, here 7, so the receiver has
    // to know that numbering.
    manager->handlePrivacyListResult("id7", gloox::ResultItemNotFound);
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"names active=the-active default=the-default the-active the-default other",
                                        "result id7 7"}));
}

TEST_F(MGClientTest, OnlyAVerifiedCertificateKeepsTheConnection) {
    // The status is a set of bits, and any of them ends the connection. A complete chain does not
    // make up for one: the expired certificate and the one for another peer both have it and are
    // refused.
    const struct {
        int status;
        bool chain;
        bool keep;
    } rows[] = {{gloox::CertOk, true, true},
                {gloox::CertInvalid, true, false},
                {gloox::CertSignerUnknown | gloox::CertInvalid, false, false},
                {gloox::CertWrongPeer, true, false},
                {gloox::CertExpired, true, false}};
    for (const auto& row : rows) {
        // The braces set the remaining fields to zero, so no leftover value can influence the
        // answer.
        gloox::CertInfo info{};
        info.status = row.status;
        info.chain = row.chain;
        EXPECT_EQ(manager->onTLSConnect(info), row.keep) << row.status;
    }
}

TEST_F(MGClientTest, NotificationsWaitForAListenerButTheStateMachineRunsWithout) {
    // Detaches the recorder that SetUp attached, so events staying empty shows that no call still
    // goes to it.
    manager->SetListener(nullptr);
    manager->onConnect();
    manager->onRosterFilled();
    manager->onDisconnect(gloox::ConnIoError);
    gloox::Message hello(gloox::Message::Chat, gloox::JID("anna@localhost"), "hello");
    hello.setFrom(gloox::JID("bob@localhost/x"));
    manager->handleMessage(hello);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(manager->GetState(), znMGClient::CONNECT_THROTTLE);
    // The sender is kept whether or not someone listens, so a listener attached later can still
    // ask for it.
    EXPECT_EQ(manager->GetLastMessageSender(), "bob@localhost");
}

// An item read without a kind it could name keeps its value; stored so it would apply to everyone.
TEST_F(MGClientTest, AListWhoseItemHasAValueButNoKindIsRefusedNotBroadened) {
    // An item with neither kind nor value applies to everyone. The third row shows that one item
    // with a value but no kind makes the whole list fail, even next to a valid one.
    const struct {
        const char* json;
        bool stored;
    } rows[] = {
        {R"({"items":[{"action":"deny","packet":8}]})", true},  // everyone, as meant
        {R"({"items":[{"action":"deny","packet":8,"value":"v"}]})", false},
        {R"({"items":[{"type":"jid","action":"deny","value":"v@x"},{"action":"allow","value":"v"}]})", false},
        {R"({"items":[{"type":"jid","action":"deny","value":"v@x"}]})", true},
    };
    for (const auto& row : rows) EXPECT_EQ(manager->SetPrivacyList("list", row.json), row.stored) << row.json;
}

// The library's JID preparation reads past its buffer for a part of 1023 bytes: the page's calls
// hand no such address on, whoever gave it to the page (the sanitizer passes catch a read past it).
TEST_F(MGClientTest, ThePagesCallsHandTheLibraryNoAddressItCannotRead) {
    // One byte above the longest part that is accepted.
    const std::string part(skxmpp::kLongestAddressPart + 1, 'n');
    // The long part appears in turn as user name, domain and resource, since the library prepares
    // each of them separately.
    for (const std::string& address : {part + "@localhost", "bob@" + part, "bob@localhost/" + part}) {
        // The call still answers true, so the return value does not tell the page that the address
        // was dropped.
        EXPECT_TRUE(manager->SendMessage(address.c_str(), "hi"));
        EXPECT_TRUE(manager->Unsubscribe(address.c_str()));
    }
    // Subscribe and the two answers get the part alone, without an at sign.
    EXPECT_TRUE(manager->Subscribe(part.c_str()));
    EXPECT_TRUE(manager->AnswerSubscribeRequest(part.c_str(), true));
    EXPECT_TRUE(manager->AnswerSubscribeRequest(part.c_str(), false));
}

TEST(MGClientWithoutFacade, AnswersAndNeverConnects) {
    // Built without a facade, so each call has to do without the library's client.
    znMGClient manager;
    std::string roster;
    EXPECT_TRUE(manager.GetRosterJson(roster));
    // The roster is valid JSON even here, so a reader can parse it without a special case.
    EXPECT_EQ(roster, "null\n");
    EXPECT_TRUE(manager.SendMessage("bob@localhost", "hi"));
    // Storing a list reports failure, while SendMessage above answers true although nothing can go
    // out.
    EXPECT_FALSE(manager.SetPrivacyList("a", "{}"));
    EXPECT_EQ(manager.GetUsername(), nullptr);
}

}  // namespace
