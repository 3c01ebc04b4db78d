// The session manager against our scripted server, which sends what ejabberd would refuse to
// pass on: a "show" no presence may carry, stanzas in the clear around STARTTLS, a sender or a
// roster item the library cannot read, answers forged by another account, a stream cut inside a
// stanza.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "im/imlistener.h"
#include "im/mgclient.h"
#include "im/mpclient.h"
#include "scriptedxmppserver.h"
#include "serverrows.h"

namespace {

struct PresenceLog : MGIMListener {
    void OnConnected() override { session.push_back("connected"); }
    void OnRosterFilled() override {
        filled = true;
        ++fills;
        session.push_back("filled");
    }
    void OnDisconnected() override {
        ++disconnects;
        session.push_back("disconnected");
    }
    void OnConnectFail() override { session.push_back("connect-fail"); }
    void OnPresence(const std::string& who, int32_t presence, const std::string&) override { numbers[who] = presence; }
    void OnMessage(const std::string& who, const std::string& what) override { messages.push_back(who + " " + what); }
    void OnItemAdded(const gloox::JID& jid) override { added.push_back(jid.bare()); }
    void OnSubscribeRequest(const gloox::JID& jid, const std::string&) override { subscribers.push_back(jid.bare()); }
    // "<name>: <action> <value>, ..." per list.
    void OnPrivacyList(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& items) override {
        std::string text = name + ":";
        for (const gloox::PrivacyItem& item : items)
            text += std::string(item.action() == gloox::PrivacyItem::ActionDeny ? " deny " : " allow ") + item.value();
        privacyLists.push_back(text);
    }
    bool filled = false;
    int fills = 0, disconnects = 0;
    std::vector<std::string> session;  // connected, filled, disconnected, connect-fail in order
    std::map<std::string, int32_t> numbers;
    std::vector<std::string> messages, added, subscribers, privacyLists;
};

// The scripted server with these options, and every environment row on it, while it lives;
// `started` says whether it runs (`error` why not).
struct ScriptedServerRows {
    explicit ScriptedServerRows(const ScriptedXmppOptions& options)
        : started(server.Start(options, &error)), rows(server.HostWithPort(), "mg.localhost") {}
    ScriptedXmppServer server;
    std::string error;
    bool started;
    sessiontest::ServerRows rows;
};

// A session manager logged in on the server as "user" while it lives, run frame by frame. What
// it prints is kept from the test's output (a failure printed meanwhile too, so the checks come
// after the runs).
class Session {
public:
    explicit Session(PresenceLog& log) {
        manager.SetListener(&log);
        testing::internal::CaptureStdout();
        manager.Init("user", "pw", "test", 0);
        testing::internal::GetCapturedStdout();
    }
    ~Session() { manager.SetListener(nullptr); }
    // Runs frames until done holds or timeoutMs have passed; whether it held.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        testing::internal::CaptureStdout();
        bool held = true;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) {
                held = false;
                break;
            }
            manager.Frame(true);
            usleep(2000);
        }
        testing::internal::GetCapturedStdout();
        return held;
    }
    // Runs frames for ms, to see what else comes.
    void RunFor(int ms) {
        RunUntil([] { return false; }, ms);
    }
    std::string RosterJson() {
        std::string json;
        manager.GetRosterJson(json);
        return json;
    }

    znMPClient facade{"", "test"};
    znMGClient manager{&facade};
};

// Runs a session manager on the server until done holds (or 15 s).
void RunSession(PresenceLog& log, const std::function<bool()>& done) { Session(log).RunUntil(done); }

bool Holds(const std::string& json, const std::string& jid) {
    return json.find("\"" + jid + "\"") != std::string::npos;
}

// The server's log lines of one connection.
std::vector<std::string> LinesOf(const ScriptedXmppServer& server, int connection) {
    std::vector<std::string> lines;
    const std::string prefix = std::to_string(connection) + " ";
    for (const std::string& line : server.Events())
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

bool Mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string RosterItem(const std::string& jid) { return "<item jid='" + jid + "' subscription='both'/>"; }

std::string RosterPush(const std::string& id, const std::string& items) {
    return "<iq type='set' id='" + id + "'><query xmlns='jabber:iq:roster'>" + items + "</query></iq>";
}

// One chat message and one roster push, neither with a sender. If taken, the first lands in the
// log's messages and the second in its added items, so each can be counted separately.
const char kForged[] =
    "<message from='mallory@localhost/x' type='chat'><body>forged</body></message>"
    "<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
    "<item jid='mallory@localhost' subscription='both'/></query></iq>";

TEST(ScriptedSession, NothingInTheClearBesidesTheStartTlsNegotiationIsTaken) {
    const struct {
        const char* scenario;
        bool clear;
    } rows[] = {
        {"clear-with-features", true},
        {"clear-after-proceed", true},
        {"script", false},  // the same stanzas inside the session: taken
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        ScriptedXmppOptions options = ScriptedXmppOptions::Scenario(row.scenario);
        options.stanzas = kForged;
        ScriptedServerRows env(options);
        ASSERT_TRUE(env.started) << env.error;
        const ScriptedXmppServer& server = env.server;
        PresenceLog log;
        RunSession(log, [&] { return log.disconnects > 0 || log.added.size() == 1; });
        EXPECT_EQ(log.messages.size(), row.clear ? 0u : 1u);
        EXPECT_EQ(log.added.size(), row.clear ? 0u : 1u);
        EXPECT_EQ(log.disconnects > 0, row.clear) << server.LogText();
        EXPECT_EQ(server.Saw("auth-received"), !row.clear) << "no login after markup in the clear";
    }
}

// The server takes a resource of 1023 bytes (the library reads at most 1022, and past its buffer
// at 1023); one of 1024 the library cannot read at all, nor the short senders (a node with a
// space, no node, no domain, an empty resource). Every such push is nobody's, and neither a
// roster item nor a message sender of such a length is read.
TEST(ScriptedSession, AStanzaWithAnAddressTheLibraryCannotReadIsNobodys) {
    const std::string longest = "mallory@localhost/" + std::string(1023, 'x');
    const std::string unreadable = "mallory@localhost/" + std::string(1024, 'x');
    std::string forged;
    for (const std::string& from : {longest, unreadable, std::string("mal lory@localhost"), std::string("@localhost"),
                                    std::string("mallory@"), std::string("localhost/")})
        forged += "<iq type='set' id='push1' from='" + from +
                  "'><query xmlns='jabber:iq:roster'><item jid='mallory@localhost' subscription='both'/></query></iq>"
                  "<message type='chat' from='" +
                  from + "'><body>forged</body></message>";
    forged += "<iq type='set' id='push2'><query xmlns='jabber:iq:roster'><item jid='" + longest +
              "' subscription='both'/></query></iq>";
    ScriptedXmppOptions options =
        ScriptedXmppOptions::Script(forged +
                                    "<iq type='set' id='push3'><query xmlns='jabber:iq:roster'>"
                                    "<item jid='friend@localhost' subscription='both'/></query></iq>");
    ScriptedServerRows env(options);
    ASSERT_TRUE(env.started) << env.error;
    PresenceLog log;
    RunSession(log, [&] { return !log.added.empty(); });
    EXPECT_EQ(log.added, std::vector<std::string>{"friend@localhost"}) << "the server's own push behind it comes";
    EXPECT_TRUE(log.messages.empty());
}

TEST(ScriptedSession, APresenceWithoutTypeAndWithoutAKnownShowIsAvailable) {
    const struct {
        const char* contact;
        const char* presence;  // what follows "<presence from='contact@localhost/desk'"
        int32_t number;
    } rows[] = {
        {"none", "/>", 1},
        {"chat", "><show>chat</show></presence>", 2},
        {"away", "><show>away</show></presence>", 3},
        {"dnd", "><show>dnd</show></presence>", 4},
        {"xa", "><show>xa</show></presence>", 5},
        {"unknown", "><show>sleepy</show><status>zzz</status></presence>", 1},
        {"empty", "><show/></presence>", 1},
        {"gone", " type='unavailable'><show>sleepy</show></presence>", 6},
    };
    std::string stanzas, items;
    for (const auto& row : rows) {
        const std::string jid = std::string(row.contact) + "@localhost";
        items += "<item jid='" + jid + "' subscription='both'/>";
        stanzas += "<presence from='" + jid + "/desk'" + row.presence;
    }
    ScriptedXmppOptions options = ScriptedXmppOptions::Script(stanzas);
    options.rosterItems = items;
    ScriptedServerRows env(options);
    ASSERT_TRUE(env.started) << env.error;
    const ScriptedXmppServer& server = env.server;
    PresenceLog log;
    RunSession(log, [&] { return log.numbers.size() == std::size(rows); });
    EXPECT_TRUE(log.filled) << server.LogText();
    for (const auto& row : rows)
        EXPECT_EQ(log.numbers[std::string(row.contact) + "@localhost"], row.number) << row.contact;
}

// Another account answers each of the client's requests first, with the id the request carried:
// only the server's own answer counts, at login and at the next one after the stream ended.
TEST(ScriptedSession, ARosterForgedByAnotherAccountIsNotTaken) {
    const struct {
        const char* when;
        const char* firstScenario;
        int logins;
    } rows[] = {
        {"at login", "", 1},
        {"after a reconnect", "end-stream", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.when);
        // The forged roster holds forged@localhost: a subscription request from it would be taken
        // as from a contact who has one already.
        ScriptedXmppOptions options = ScriptedXmppOptions::Script(
            "<presence type='subscribe' from='forged@localhost'/>"
            "<message from='peer@localhost/x' type='chat'><body>after</body></message>");
        options.firstScenario = row.firstScenario;
        options.forge = true;
        options.rosterItems = RosterItem("friend@localhost");
        ScriptedServerRows env(options);
        ASSERT_TRUE(env.started) << env.error;
        const ScriptedXmppServer& server = env.server;
        PresenceLog log;
        Session session(log);
        std::vector<std::string> rosters;  // as the page reads it at each login
        session.RunUntil([&] {
            if (log.fills > static_cast<int>(rosters.size())) rosters.push_back(session.RosterJson());
            return log.fills >= row.logins && !log.messages.empty();
        });
        EXPECT_TRUE(server.Saw("forged")) << server.LogText();
        ASSERT_EQ(rosters.size(), static_cast<size_t>(row.logins)) << server.LogText();
        for (const std::string& json : rosters) {
            EXPECT_TRUE(Holds(json, "friend@localhost")) << json;
            EXPECT_FALSE(Holds(json, "forged@localhost")) << json;
        }
        EXPECT_EQ(log.subscribers, std::vector<std::string>{"forged@localhost"});
        for (const std::string& line : server.Events())
            EXPECT_FALSE(line.find("<presence") != std::string::npos &&
                         line.find("forged@localhost") != std::string::npos &&
                         line.find("'subscribed'") != std::string::npos)
                << "accepted on its own: " << line;
    }
}

TEST(ScriptedSession, APrivacyListForgedByAnotherAccountIsNotTaken) {
    ScriptedXmppOptions options;
    options.forge = true;
    ScriptedServerRows env(options);
    ASSERT_TRUE(env.started) << env.error;
    const ScriptedXmppServer& server = env.server;
    PresenceLog log;
    Session session(log);
    ASSERT_TRUE(session.RunUntil([&] { return log.filled; })) << server.LogText();
    session.manager.RequestPrivacyList("game");
    session.RunUntil([&] { return !log.privacyLists.empty(); }, 5000);
    session.RunFor(300);  // a second answer would be here by now
    EXPECT_EQ(server.Detail("privacy-get"), "game") << server.LogText();
    EXPECT_TRUE(server.Saw("forged"));
    EXPECT_EQ(log.privacyLists, std::vector<std::string>{"game: deny mallory@localhost"});
}

// The first connection ends inside a long message, in the middle of a tag (the piece after it
// holds markup that is fatal); the next stream is parsed from its first byte, not as the rest of
// that tag.
TEST(ScriptedSession, AStreamCutInsideAStanzaLeavesNothingToTheNextConnection) {
    ScriptedXmppOptions options;
    options.firstScenario = "script";
    options.stanzas = "<message from='peer@localhost/x' to='user@localhost/skarvel' type='chat'><body>" +
                      std::string(210 * 1024, 'x') + "<x a='" + ScriptedXmppOptions::kNextWrite + "<'/>";
    ScriptedServerRows env(options);
    ASSERT_TRUE(env.started) << env.error;
    const ScriptedXmppServer& server = env.server;
    PresenceLog log;
    Session session(log);
    session.RunUntil([&] { return log.fills >= 2; });
    session.RunFor(500);
    EXPECT_EQ(log.session, (std::vector<std::string>{"connected", "filled", "disconnected", "connected", "filled"}))
        << server.LogText();
    const std::vector<std::string> second = LinesOf(server, 2);
    EXPECT_TRUE(Mentions(second, "roster-get")) << server.LogText();
    EXPECT_FALSE(Mentions(second, "restricted-xml")) << server.LogText();
    EXPECT_FALSE(Mentions(second, " closed")) << server.LogText();
}

// An address part of 1023 bytes makes the library read past its buffer; 1015 is legal although
// the whole address is longer than 1022. Such an item is left out and the rest is taken.
TEST(ScriptedSession, ARosterItemTheLibraryCannotReadIsLeftOut) {
    const std::string legal = std::string(1015, 'a') + "@localhost";
    const std::string overread = std::string(1023, 'b') + "@localhost";
    const struct {
        const char* where;
        std::string roster, push;
        std::vector<std::string> kept;
    } rows[] = {
        {"in the roster result",
         RosterItem(legal) + RosterItem(overread) + RosterItem("friend@localhost"),
         "",
         {legal, "friend@localhost"}},
        {"in a roster push",
         "",
         RosterPush("push1", RosterItem(overread) + RosterItem("safe@localhost")),
         {"safe@localhost"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        // The push behind them tells that the stream went on.
        ScriptedXmppOptions options =
            ScriptedXmppOptions::Script(row.push + RosterPush("push2", RosterItem("marker@localhost")));
        options.rosterItems = row.roster;
        ScriptedServerRows env(options);
        ASSERT_TRUE(env.started) << env.error;
        PresenceLog log;
        Session session(log);
        session.RunUntil(
            [&] { return std::find(log.added.begin(), log.added.end(), "marker@localhost") != log.added.end(); });
        session.RunUntil([&] { return log.filled; }, 1000);
        EXPECT_TRUE(log.filled) << "the login never completes";
        const std::string json = session.RosterJson();
        for (const std::string& jid : row.kept) EXPECT_TRUE(Holds(json, jid)) << jid.substr(0, 20) << "... in " << json;
        EXPECT_FALSE(Holds(json, overread)) << json.substr(0, 300);
        if (!row.push.empty()) {
            EXPECT_EQ(log.added, (std::vector<std::string>{"safe@localhost", "marker@localhost"}));
        }
    }
}

}  // namespace

namespace {

// The page keeps calling while the session logs in: nothing of it goes out before the session
// is established (in the clear it broke the TLS handshake, and the login with it, for as long as
// the calls went on), and the session comes up at the first attempt.
TEST(ScriptedSession, ThePagesCallsDuringTheLoginSendNothingBeforeTheSession) {
    ScriptedServerRows env{ScriptedXmppOptions()};
    ASSERT_TRUE(env.started) << env.error;
    const ScriptedXmppServer& server = env.server;
    PresenceLog log;
    Session session(log);
    int calls = 0;
    const bool up = session.RunUntil([&] {
        ++calls;
        session.manager.SendMessage("peer@localhost", "early");
        session.manager.Subscribe("carl");
        session.manager.RequestPrivacyListNames();
        session.manager.SendGetId();
        return log.filled;
    });
    session.manager.SendMessage("peer@localhost", "late");
    session.RunUntil([&] { return Mentions(LinesOf(server, 1), "late"); }, 3000);
    ASSERT_TRUE(up) << server.LogText();
    EXPECT_GT(calls, 1);
    EXPECT_EQ(log.disconnects, 0);
    EXPECT_EQ(log.session, (std::vector<std::string>{"connected", "filled"}));
    const std::vector<std::string> lines = LinesOf(server, 1);
    bool established = false;
    for (const std::string& line : lines) {
        if (line == "1 session") established = true;
        if (established || line.rfind("1 stanza ", 0) != 0) continue;
        for (const char* early : {"<message", "<presence", "jabber:iq:roster", "jabber:iq:privacy", "mgxml"})
            EXPECT_EQ(line.find(early), std::string::npos) << "before the session: " << line;
    }
    EXPECT_TRUE(established) << server.LogText();
    EXPECT_TRUE(Mentions(lines, "late")) << server.LogText();
}

}  // namespace
