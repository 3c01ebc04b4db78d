// The additions to the XMPP library against a real ejabberd on 127.0.0.1: the order of the
// connection notices with and without presence suppression, the roster-listener hub, pings
// both ways, the privacy manager, answers forged by another account, TLS verification, the
// socket options of the live socket, the bounded connect and sends without a connection; and
// against our scripted server the answers only a server gives: a roster error, privacy answers
// out of form.
#include <gloox/message.h>
#include <gloox/parser.h>
#include <gloox/privacyitem.h>
#include <gloox/rostermanager.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "ejabberdserver.h"
#include "im/xmpp/client.h"
#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/ping.h"
#include "im/xmpp/tcpconnection.h"
#include "scriptedxmppserver.h"
#include "tempdir.h"
#include "trustedtestca.h"
#include "xmpppeers.h"

namespace {

const char* const kPassword = "secret-pw";

// What a session saw, in order: "connect", "roster", "presence" (its own presence on the
// wire), "filled", "disconnect", and the roster and ping notices of the listeners below.
class Session : public skxmpp::ConnectionListener, public gloox::LogHandler {
public:
    Session(const EjabberdServer& server, const std::string& user, bool tlsVerifiedOnly = true)
        : Session(server.Host(), server.ClientPort(), user, tlsVerifiedOnly) {}
    Session(const std::string& host, int port, const std::string& user, bool tlsVerifiedOnly = true)
        : client(gloox::JID(user + "@" + host + "/skarvel"), kPassword, port), verifiedOnly(tlsVerifiedOnly) {
        client.registerConnectionListener(this);
        client.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlOutgoing, this);
        client.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlIncoming, &incoming);
    }
    ~Session() override { client.disconnect(); }

    bool LogIn() {
        return client.connect(false) && Until([&] { return filled; });
    }
    bool Until(const std::function<bool()>& cond, int ms = kPumpDeadlineMs) {
        return PumpUntil([&] { client.recv(20000); }, cond, ms);
    }
    void Pump(int ms) {
        Until([] { return false; }, ms);
    }

    void onConnect() override { events.push_back("connect"); }
    void onRosterFilled() override {
        events.push_back("filled");
        filled = true;
    }
    void onDisconnect(gloox::ConnectionError e) override {
        events.push_back("disconnect");
        lastError = e;
        disconnected = true;
    }
    void onStreamEvent(gloox::StreamEvent event) override {
        if (onEvent) onEvent(event);
    }
    bool onTLSConnect(const gloox::CertInfo& info) override {
        tlsVerified = skxmpp::certificateVerified(info);
        return verifiedOnly ? tlsVerified : true;
    }
    void handleLog(gloox::LogLevel, gloox::LogArea, const std::string& message) override {
        outgoing.push_back(message);
        // The client's own presence: a presence without a recipient or type.
        if (message.rfind("<presence", 0) == 0 && message.find(" to=") == std::string::npos &&
            message.find(" type=") == std::string::npos)
            events.push_back("presence");
    }

    skxmpp::Client client;
    std::function<void(gloox::StreamEvent)> onEvent;
    std::vector<std::string> events;
    std::vector<std::string> outgoing;
    StanzaRecorder incoming;
    bool verifiedOnly;
    bool filled = false;
    bool disconnected = false;
    bool tlsVerified = false;
    gloox::ConnectionError lastError = gloox::ConnNoError;
};

// Records roster notices under a name into a shared log.
class RosterLog : public gloox::RosterListener {
public:
    RosterLog(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
    void note(const std::string& what) { log.push_back(name + ":" + what); }
    void handleItemAdded(const gloox::JID& jid) override { note("added " + jid.bare()); }
    void handleItemSubscribed(const gloox::JID& jid) override { note("subscribed " + jid.bare()); }
    void handleItemRemoved(const gloox::JID& jid) override { note("removed " + jid.bare()); }
    void handleItemUpdated(const gloox::JID& jid) override { note("updated " + jid.bare()); }
    void handleItemUnsubscribed(const gloox::JID& jid) override { note("unsubscribed " + jid.bare()); }
    void handleRoster(const gloox::Roster&) override { note("roster"); }
    void handleRosterPresence(const gloox::RosterItem& item, const std::string&, gloox::Presence::PresenceType,
                              const std::string&) override {
        note("presence " + item.jidJID().bare());
    }
    void handleSelfPresence(const gloox::RosterItem&, const std::string&, gloox::Presence::PresenceType,
                            const std::string&) override {
        note("self");
    }
    bool handleSubscriptionRequest(const gloox::JID& jid, const std::string&) override {
        note("request " + jid.bare());
        return false;
    }
    bool handleUnsubscriptionRequest(const gloox::JID& jid, const std::string&) override {
        note("unrequest " + jid.bare());
        return false;
    }
    void handleNonrosterPresence(const gloox::Presence& p) override { note("nonroster " + p.from().bare()); }
    void handleRosterError(const gloox::IQ&) override { note("error"); }

    std::string name;
    std::vector<std::string>& log;
};

class PingLog : public skxmpp::PingHandler {
public:
    void handlePing() override { events.push_back("ping"); }
    void handlePong(bool error) override { events.push_back(error ? "pong-error" : "pong"); }
    std::vector<std::string> events;
};

class PrivacyLog : public gloox::PrivacyListHandler {
public:
    void handlePrivacyListNames(const std::string& active, const std::string& def,
                                const gloox::StringList& lists) override {
        std::string text = "names active=" + active + " default=" + def;
        std::set<std::string> sorted(lists.begin(), lists.end());
        for (const std::string& l : sorted) text += " " + l;
        events.push_back(text);
    }
    // Each item as kind:value-action/packets.
    void handlePrivacyList(const std::string& name, const PrivacyList& items) override {
        static const char* const kKinds[] = {"none", "jid", "group", "subscription"};  // in ItemType order
        std::string text = "list " + name;
        for (const gloox::PrivacyItem& i : items)
            text += std::string(" ") + kKinds[i.type()] + ":" + i.value() +
                    (i.action() == gloox::PrivacyItem::ActionDeny ? "-deny/" : "-allow/") +
                    std::to_string(i.packetType());
        events.push_back(text);
    }
    void handlePrivacyListChanged(const std::string& name) override { changed.push_back(name); }
    void handlePrivacyListResult(const std::string& id, gloox::PrivacyListResult result) override {
        results[id] = result;
    }
    std::vector<std::string> events;
    std::vector<std::string> changed;
    std::map<std::string, gloox::PrivacyListResult> results;
};

// The first element of an XML text, for sending it as it stands.
gloox::Tag* ParseTag(const std::string& xml) {
    struct Catch : gloox::TagHandler {
        void handleTag(gloox::Tag* tag) override { result = tag->clone(); }
        gloox::Tag* result = nullptr;
    } handler;
    gloox::Parser parser(&handler);
    std::string text = xml;
    parser.feed(text);
    return handler.result;
}

class XmppClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new EjabberdServer();
        std::string error;
        ASSERT_TRUE(server->Start(&error)) << error;
        ASSERT_TRUE(server->RegisterUsers(
            {"order", "quiet", "bare", "hub", "hubpeer", "pinger", "pingpeer", "private", "privpeer", "offline"},
            kPassword, &error))
            << error;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static EjabberdServer* server;
    TrustedTestCa trust;
};

EjabberdServer* XmppClientTest::server = nullptr;

TEST_F(XmppClientTest, ConnectComesBeforeTheRosterAndRosterFilledAfterTheInitialPresence) {
    Session s(*server, "order");
    ASSERT_TRUE(s.LogIn());
    EXPECT_EQ((std::vector<std::string>{"connect", "presence", "filled"}), s.events);
    // The roster request went out between the connect notice and the presence.
    size_t roster = 0, presence = 0;
    for (size_t i = 0; i < s.outgoing.size(); ++i) {
        if (s.outgoing[i].find("jabber:iq:roster") != std::string::npos && !roster) roster = i;
        if (s.outgoing[i].rfind("<presence", 0) == 0) presence = i;
    }
    EXPECT_NE(0u, roster);
    EXPECT_LT(roster, presence);
}

TEST_F(XmppClientTest, SuppressionHoldsBackOnlyTheOwnPresenceAndLastsUntilTheNextSessionAfterClearing) {
    Session s(*server, "quiet");
    s.client.setSuppressPresence(true);
    ASSERT_TRUE(s.LogIn());
    EXPECT_EQ((std::vector<std::string>{"connect", "filled"}), s.events);
    s.client.setPresence(gloox::Presence::Away, 0, "later");
    // A subscription request still goes out while suppressed.
    s.client.rosterManager()->subscribe(gloox::JID("order@localhost"));
    s.client.setSuppressPresence(false);
    s.Pump(300);
    EXPECT_EQ((std::vector<std::string>{"connect", "filled"}), s.events);
    bool subscribeSent = false;
    for (const std::string& o : s.outgoing) subscribeSent |= o.find("type='subscribe'") != std::string::npos;
    EXPECT_TRUE(subscribeSent);

    // The next session's initial presence goes out again.
    s.client.disconnect();
    s.filled = false;
    s.events.clear();
    ASSERT_TRUE(s.LogIn());
    EXPECT_EQ((std::vector<std::string>{"connect", "presence", "filled"}), s.events);
}

// The ids the client's generator hands out next, in order (taking one to see where it is).
std::vector<std::string> NextIds(gloox::ClientBase& client, unsigned long count) {
    const std::string peek = client.getID();
    const unsigned long at = std::strtoul(peek.substr(peek.size() - 8).c_str(), nullptr, 16);
    std::vector<std::string> ids;
    for (unsigned long k = 1; k <= count; ++k) {
        char next[16];
        snprintf(next, sizeof next, "%08lx", at + k);
        ids.push_back(peek.substr(0, peek.size() - 8) + next);
    }
    return ids;
}

// A roster error only the server can give: the scripted server answers the request with one.
TEST(XmppServerAnswers, ARosterErrorGivesNeitherTheInitialPresenceNorRosterFilled) {
    ScriptedXmppOptions options;
    options.rosterError = true;
    ScriptedXmppServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    TrustedTestCa trust;
    Session s(ScriptedXmppServer::Host(), server.Port(), "order");
    std::vector<std::string> heard;
    RosterLog primary("primary", heard), extra("extra", heard);
    s.client.rosterListeners().registerRosterListener(&primary, false);
    s.client.registerExtraRosterListener(&extra);
    ASSERT_TRUE(s.client.connect(false));
    ASSERT_TRUE(s.Until([&] { return !heard.empty(); })) << server.LogText();
    s.Pump(500);
    EXPECT_EQ((std::vector<std::string>{"connect"}), s.events);
    EXPECT_EQ((std::vector<std::string>{"primary:error", "extra:error"}), heard);
}

// The same error from another account, under the ids the library gives its next requests and
// read before the server's answer, is no answer: the roster comes as the server gives it.
TEST_F(XmppClientTest, ARosterErrorFromAnotherAccountIsNoAnswer) {
    Session s(*server, "order", false);
    std::vector<std::string> heard;
    RosterLog primary("primary", heard), extra("extra", heard);
    s.client.rosterListeners().registerRosterListener(&primary, false);
    s.client.registerExtraRosterListener(&extra);
    XmppPeer peer(*server, "hubpeer", kPassword, "forger");
    ASSERT_TRUE(peer.LogIn());
    bool forged = false;
    s.onEvent = [&](gloox::StreamEvent event) {
        if (event != gloox::StreamEventRoster) return;
        // The roster manager may ask for its delimiter first: cover the next few ids.
        for (const std::string& id : NextIds(s.client, 3))
            peer.Send(ParseTag("<iq type='error' to='" + s.client.jid().full() + "' id='" + id +
                               "'><query xmlns='jabber:iq:roster'/><error type='cancel'><item-not-found "
                               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"));
        peer.Pump(100);
        usleep(300 * 1000);
        forged = true;
    };
    ASSERT_TRUE(s.client.connect(false));
    ASSERT_TRUE(s.Until([&] { return s.filled; }));
    s.Pump(300);
    EXPECT_TRUE(forged);
    EXPECT_EQ((std::vector<std::string>{"connect", "presence", "filled"}), s.events);
    EXPECT_EQ((std::vector<std::string>{"primary:roster", "extra:roster", "primary:self", "extra:self"}), heard);
}

// A request the player makes while disconnected (a subscription from the page) is kept by the
// library under an id that can be guessed but never goes out: another account's "answer" to it
// on the next connection is no answer, and its roster items are not taken.
TEST(XmppServerAnswers, AnAnswerToARequestMadeWhileDisconnectedIsNotTakenFromAnotherAccount) {
    TrustedTestCa trust;
    Session s(ScriptedXmppServer::Host(), 1, "order");
    const std::string subscription = NextIds(s.client, 1).front();  // the id the request takes
    s.client.rosterManager()->subscribe(gloox::JID("bob@" + ScriptedXmppServer::Host()));
    ScriptedXmppServer server;
    std::string error;
    ASSERT_TRUE(
        server.Start(ScriptedXmppOptions::Script("<iq type='result' id='" + subscription + "' from='mallory@" +
                                                 ScriptedXmppServer::Host() +
                                                 "/x'><query xmlns='jabber:iq:roster'><item jid='forged@localhost' "
                                                 "subscription='both'/></query></iq>"),
                     &error))
        << error;
    s.client.setPort(server.Port());
    ASSERT_TRUE(s.LogIn()) << server.LogText();
    ASSERT_TRUE(s.Until([&] { return server.Saw("action-done"); })) << server.LogText();
    s.Pump(300);
    EXPECT_EQ(s.client.rosterManager()->getRosterItem(gloox::JID("forged@localhost")), nullptr);
}

TEST_F(XmppClientTest, WithoutRosterManagementConnectPresenceAndRosterFilledFollowAtOnce) {
    Session s(*server, "bare");
    s.client.disableRoster();
    ASSERT_TRUE(s.LogIn());
    EXPECT_EQ((std::vector<std::string>{"connect", "presence", "filled"}), s.events);
    // At once: no roster request, so nothing to wait for.
    for (const std::string& o : s.outgoing) EXPECT_EQ(std::string::npos, o.find("jabber:iq:roster")) << o;
}

TEST_F(XmppClientTest, ExtraRosterListenersHearPushesOnlyWithAPrimaryAndNeverRequests) {
    struct Case {
        bool primary;
        std::vector<std::string> extraHears;
    } cases[] = {
        {false, {"extra:roster", "extra:self", "extra:nonroster hubpeer@localhost", "extra:removed hubpeer@localhost"}},
        {true,
         {"extra:roster", "extra:self", "extra:nonroster hubpeer@localhost", "extra:added hubpeer@localhost",
          "extra:updated hubpeer@localhost", "extra:removed hubpeer@localhost"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primary ? "with a primary listener" : "without a primary listener");
        std::vector<std::string> log;
        RosterLog primary("primary", log), extra("extra", log);
        Session s(*server, "hub");
        if (c.primary) s.client.rosterListeners().registerRosterListener(&primary, false);
        s.client.registerExtraRosterListener(&extra);
        s.client.registerExtraRosterListener(nullptr);
        XmppPeer peer(*server, "hubpeer", kPassword);
        ASSERT_TRUE(s.LogIn());
        ASSERT_TRUE(peer.LogIn());
        // A second resource of our own, the peer's presence and request, a push adding and then
        // removing the peer.
        XmppPeer self(*server, "hub", kPassword, "other");
        ASSERT_TRUE(self.LogIn());
        peer.client().send(gloox::Presence(gloox::Presence::Available, gloox::JID("hub@localhost")));
        peer.client().send(gloox::Subscription(gloox::Subscription::Subscribe, gloox::JID("hub@localhost")));
        s.Pump(300);
        s.client.rosterManager()->add(gloox::JID("hubpeer@localhost"), "Peer", {});
        s.Until([&] { return s.client.rosterManager()->getRosterItem(gloox::JID("hubpeer@localhost")) != nullptr; });
        s.client.rosterManager()->add(gloox::JID("hubpeer@localhost"), "Peer Two", {});
        s.Pump(300);
        s.client.rosterManager()->remove(gloox::JID("hubpeer@localhost"));
        s.Until([&] { return s.client.rosterManager()->getRosterItem(gloox::JID("hubpeer@localhost")) == nullptr; });
        s.Pump(200);
        // Presences come as the server sends them, some twice: compare what was heard at all.
        std::set<std::string> extraHeard;
        for (const std::string& l : log)
            if (l.rfind("extra:", 0) == 0) extraHeard.insert(l);
        EXPECT_EQ(std::set<std::string>(c.extraHears.begin(), c.extraHears.end()), extraHeard);
        if (c.primary) {
            EXPECT_NE(std::find(log.begin(), log.end(), "primary:request hubpeer@localhost"), log.end());
            EXPECT_NE(std::find(log.begin(), log.end(), "primary:added hubpeer@localhost"), log.end());
        }
        s.client.removeExtraRosterListener(&extra);
        s.client.rosterListeners().removeRosterListener();
        log.clear();
        s.client.rosterManager()->add(gloox::JID("hubpeer@localhost"), "Again", {});
        s.Pump(300);
        EXPECT_EQ(std::vector<std::string>{}, log);
        s.client.rosterManager()->remove(gloox::JID("hubpeer@localhost"));
        s.Pump(300);
    }
}

TEST_F(XmppClientTest, PingsBothWaysReachEveryHandlerAndIncomingPingsGetAnEmptyResult) {
    Session s(*server, "pinger");
    skxmpp::Ping ping(&s.client);
    PingLog once, twice;
    ping.registerPingHandler(&once);
    ping.registerPingHandler(&twice);
    ping.registerPingHandler(&twice);
    ping.registerPingHandler(nullptr);

    // While down: an id, nothing on the wire, never an answer.
    const std::string lost = ping.ping(gloox::JID(server->Host()));
    EXPECT_FALSE(lost.empty());
    ASSERT_TRUE(s.LogIn());

    const std::string id = ping.ping(gloox::JID(server->Host()));
    ASSERT_TRUE(s.Until([&] { return !once.events.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"pong"}, once.events);
    EXPECT_EQ((std::vector<std::string>{"pong", "pong"}), twice.events);
    bool sentWithId = false;
    for (const std::string& o : s.outgoing)
        sentWithId |= o.find("urn:xmpp:ping") != std::string::npos && o.find("id='" + id + "'") != std::string::npos;
    EXPECT_TRUE(sentWithId);
    for (const std::string& o : s.outgoing) EXPECT_EQ(std::string::npos, o.find("'" + lost + "'"));

    // An offline account's resource answers with an error.
    once.events.clear();
    ping.ping(gloox::JID("offline@localhost/nobody"));
    ASSERT_TRUE(s.Until([&] { return !once.events.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"pong-error"}, once.events);

    // A peer's ping request: every handler hears it, the peer gets an empty result.
    ping.removePingHandler(&twice);
    once.events.clear();
    twice.events.clear();
    XmppPeer peer(*server, "pingpeer", kPassword);
    ASSERT_TRUE(peer.LogIn());
    auto* request = new gloox::Tag("iq", "type", "get");
    request->addAttribute("to", s.client.jid().full());
    request->addAttribute("id", "peer-ping-1");
    new gloox::Tag(request, "ping", "xmlns", "urn:xmpp:ping");
    peer.Send(request);
    ASSERT_TRUE(s.Until([&] { return !once.events.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"ping"}, once.events);
    EXPECT_TRUE(twice.events.empty());
    ASSERT_TRUE(peer.Until([&] { return !peer.Recorder().Find({"peer-ping-1"}).empty(); }));
    const std::string answer = peer.Recorder().Find({"peer-ping-1"});
    EXPECT_NE(std::string::npos, answer.find("type='result'")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("<ping")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("<error")) << answer;
    EXPECT_EQ(std::string::npos, s.incoming.Find({"id='" + lost + "'"}).find("iq")) << "the lost ping got an answer";

    // A pong nobody asked for, or one under the id of our ping from someone it did not go to, is
    // no answer: a peer could keep a dead session looking alive.
    // The peer reads nothing meanwhile, so its own answer to our ping comes only at the end;
    // another account forges the pongs.
    XmppPeer forger(*server, "hubpeer", kPassword);
    ASSERT_TRUE(forger.LogIn());
    once.events.clear();
    const std::string pending = ping.ping(peer.Jid());
    for (const std::string& id : {std::string("unasked"), pending}) {
        for (const char* type : {"result", "error"}) {
            auto* pong = new gloox::Tag("iq", "type", type);
            pong->addAttribute("to", s.client.jid().full());
            pong->addAttribute("id", id);
            new gloox::Tag(pong, "ping", "xmlns", "urn:xmpp:ping");
            forger.Send(pong);
        }
    }
    forger.client().send(gloox::Message(gloox::Message::Chat, s.client.jid(), "after the pongs"));
    ASSERT_TRUE(s.Until([&] { return !s.incoming.Find({"after the pongs"}).empty(); }));
    s.Pump(100);
    EXPECT_TRUE(once.events.empty()) << once.events.front();
    peer.Pump(200);
    ASSERT_TRUE(s.Until([&] { return !once.events.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"pong"}, once.events);
}

// The server pings a client that was quiet for a second and ends the session of one that leaves
// a ping unanswered for a second: answered, the session outlives several pings and their waits.
TEST(XmppServerPingTest, TheServersPingsAreAnsweredSoItKeepsTheSession) {
    TrustedTestCa trust;
    EjabberdServer server;
    EjabberdOptions options;
    options.serverPingSeconds = 1;
    options.serverPingKillSeconds = 1;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    ASSERT_TRUE(server.RegisterUser("kept", kPassword, &error)) << error;
    Session s(server, "kept");
    skxmpp::Ping ping(&s.client);
    PingLog log;
    ping.registerPingHandler(&log);
    ASSERT_TRUE(s.LogIn());
    ASSERT_TRUE(s.Until([&] { return log.events.size() >= 2 || s.disconnected; }, 8000)) << server.LogText();
    ASSERT_FALSE(s.disconnected) << server.LogText();
    EXPECT_EQ((std::vector<std::string>{"ping", "ping"}),
              std::vector<std::string>(log.events.begin(), log.events.begin() + 2));
    // Past the wait of every ping so far and of those to come meanwhile.
    s.Pump(2500);
    EXPECT_FALSE(s.disconnected) << server.LogText();
    EXPECT_GE(log.events.size(), 3u);
    bool answered = false;
    for (const std::string& o : s.outgoing)
        answered |= o.rfind("<iq", 0) == 0 && o.find("type='result'") != std::string::npos;
    EXPECT_TRUE(answered);
}

TEST_F(XmppClientTest, PrivacyListsRoundTripAndOnlyTheServerTellsOfAChange) {
    Session s(*server, "private");
    PrivacyLog log;
    skxmpp::PrivacyManager* pm = s.client.privacyManager();
    ASSERT_NE(nullptr, pm);
    pm->registerPrivacyListHandler(&log);
    ASSERT_TRUE(s.LogIn());

    gloox::PrivacyListHandler::PrivacyList items;
    items.emplace_back(gloox::PrivacyItem::TypeJid, gloox::PrivacyItem::ActionDeny, gloox::PrivacyItem::PacketMessage,
                       "spam@localhost");
    items.emplace_back(gloox::PrivacyItem::TypeJid, gloox::PrivacyItem::ActionAllow, gloox::PrivacyItem::PacketAll,
                       "friend@localhost");
    const std::string stored = pm->store("blocked", items);
    // An empty list is the same as none to the server: give it one item.
    const std::string stored2 = pm->store("open", {items.back()});
    ASSERT_TRUE(s.Until([&] { return log.results.count(stored) && log.results.count(stored2); }));
    EXPECT_EQ(gloox::ResultStoreSuccess, log.results[stored]);
    // The server tells every session of the account about stored lists.
    ASSERT_TRUE(s.Until([&] { return log.changed.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"blocked", "open"}), log.changed);
    const std::string def = pm->setDefault("open");
    const std::string act = pm->setActive("blocked");
    ASSERT_TRUE(s.Until([&] { return log.results.count(def) && log.results.count(act); }));
    EXPECT_EQ(gloox::ResultDefaultSuccess, log.results[def]);
    EXPECT_EQ(gloox::ResultActivateSuccess, log.results[act]);
    pm->requestListNames();
    pm->requestList("blocked");
    ASSERT_TRUE(s.Until([&] { return log.events.size() >= 2; }));
    EXPECT_EQ("names active=blocked default=open blocked open", log.events[0]);
    EXPECT_EQ("list blocked jid:spam@localhost-deny/1 jid:friend@localhost-allow/15", log.events[1]);
    const std::string missing = pm->requestList("nonesuch");
    ASSERT_TRUE(s.Until([&] { return log.results.count(missing) > 0; }));
    EXPECT_EQ(gloox::ResultItemNotFound, log.results[missing]);

    // An item without a kind (one the page got for a kind unknown to us) applies to everyone:
    // it is stored without the value it may carry, and the server takes it.
    const std::string catchAll =
        pm->store("catchall", {gloox::PrivacyItem(gloox::PrivacyItem::TypeUndefined, gloox::PrivacyItem::ActionDeny,
                                                  gloox::PrivacyItem::PacketMessage, "v")});
    ASSERT_TRUE(s.Until([&] { return log.results.count(catchAll) > 0; }));
    EXPECT_EQ(gloox::ResultStoreSuccess, log.results[catchAll]);
    bool sentBare = false;
    for (const std::string& o : s.outgoing)
        sentBare |=
            o.find("<list name='catchall'><item action='deny' order='1'><message/></item></list>") != std::string::npos;
    EXPECT_TRUE(sentBare);
    log.events.clear();
    pm->requestList("catchall");
    ASSERT_TRUE(s.Until([&] { return !log.events.empty(); }));
    EXPECT_EQ("list catchall none:-deny/1", log.events.front());

    XmppPeer peer(*server, "privpeer", kPassword);
    ASSERT_TRUE(peer.LogIn());
    // A change notice from another account is not the server's: no notice, and no result that
    // would acknowledge it, only the library's refusal of an iq nobody took.
    log.changed.clear();
    peer.Recorder().Clear();
    peer.Send(ParseTag("<iq type='set' to='" + s.client.jid().full() +
                       "' id='forged-push'><query xmlns='jabber:iq:privacy'><list name='forged'/></query></iq>"));
    peer.Pump(100);
    s.Pump(300);
    // Sent after any answer, so it arrives after them.
    s.client.send(gloox::Message(gloox::Message::Chat, peer.Jid(), "after the forged push"));
    ASSERT_TRUE(peer.Until([&] { return !peer.Recorder().Find({"after the forged push"}).empty(); }));
    std::vector<std::string> answers;
    for (const std::string& stanza : peer.Recorder().Received())
        if (stanza.find("id='forged-push'") != std::string::npos) answers.push_back(stanza);
    ASSERT_EQ(1u, answers.size());
    EXPECT_NE(std::string::npos, answers[0].find("type='error'")) << answers[0];
    EXPECT_TRUE(log.changed.empty());
    EXPECT_TRUE(s.client.state() == gloox::StateConnected);
}

// Answers out of form, as the server gives them.
TEST(XmppServerAnswers, PrivacyAnswersOutOfFormGiveFailuresNotCrashes) {
    const struct {
        bool names;
        const char* answer;    // the iq's type and what it holds
        std::string expected;  // the notice, or the result's number
    } rows[] = {
        {false, "error ", "result 9"},  // an error without <error/>
        {false, "result ", "result 9"},
        {false, "result <query xmlns='jabber:iq:privacy'><list name='a'/><list name='b'/></query>", "result 9"},
        {false, "result <query xmlns='jabber:iq:privacy'><list name='x'><item action='maybe'/><item/></list></query>",
         "list x"},
        // A kind we do not know: kept as an item without a kind, so that storing the list back keeps it.
        {false,
         "result <query xmlns='jabber:iq:privacy'><list name='x'><item type='role' value='v' action='deny' "
         "order='2'><iq/></item><item type='jid' value='a@b' action='allow' order='1'/></list></query>",
         "list x jid:a@b-allow/15 none:v-deny/8"},
        {true, "result ", "result 9"},
        {true, "result <query xmlns='jabber:iq:privacy'><active/><list/><odd><list name='in'/></odd></query>",
         "names active= default="},
    };
    ScriptedXmppOptions options;
    for (const auto& row : rows) options.privacyAnswers.emplace_back(row.answer);
    ScriptedXmppServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    TrustedTestCa trust;
    Session s(ScriptedXmppServer::Host(), server.Port(), "private");
    PrivacyLog log;
    skxmpp::PrivacyManager* pm = s.client.privacyManager();
    pm->registerPrivacyListHandler(&log);
    ASSERT_TRUE(s.LogIn()) << server.LogText();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        log.events.clear();
        const std::string id = row.names ? pm->requestListNames() : pm->requestList("blocked");
        ASSERT_TRUE(s.Until([&] { return log.results.count(id) || !log.events.empty(); })) << server.LogText();
        const std::string heard =
            log.results.count(id) ? "result " + std::to_string(log.results[id]) : log.events.front();
        EXPECT_EQ(row.expected, heard);
    }
    EXPECT_TRUE(s.client.state() == gloox::StateConnected);
}

TEST_F(XmppClientTest, TheLiveSocketHasAddressReuseKeepaliveAndTheSendBuffer) {
    Session s(*server, "order");
    ASSERT_TRUE(s.LogIn());
    auto* tcp = dynamic_cast<skxmpp::ConnectionTCP*>(s.client.connectionImpl());
    ASSERT_NE(nullptr, tcp);
    const int fd = tcp->socket();
    ASSERT_GE(fd, 0);
    for (const int option : {SO_REUSEADDR, SO_KEEPALIVE}) {
        int value = 0;
        socklen_t len = sizeof value;
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, option, &value, &len));
        EXPECT_EQ(1, value) << option;
    }
    int buffer = 0;
    socklen_t len = sizeof buffer;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &len));
    EXPECT_EQ(49152, buffer);
}

TEST_F(XmppClientTest, APacketSentWhileDisconnectedIsLostWithoutHarm) {
    Session s(*server, "bare");
    XmppPeer peer(*server, "hubpeer", kPassword, "listener");
    ASSERT_TRUE(peer.LogIn());
    auto* lost = new gloox::Tag("message", "to", peer.Jid().full());
    new gloox::Tag(lost, "body", "lost-while-down");
    s.client.send(lost);
    ASSERT_TRUE(s.LogIn());
    auto* sent = new gloox::Tag("message", "to", peer.Jid().full());
    new gloox::Tag(sent, "body", "sent-while-up");
    s.client.send(sent);
    ASSERT_TRUE(peer.Until([&] { return !peer.Recorder().Find({"sent-while-up"}).empty(); }));
    EXPECT_EQ("", peer.Recorder().Find({"lost-while-down"}));
}

}  // namespace
