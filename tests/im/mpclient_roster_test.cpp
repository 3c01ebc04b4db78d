// The facade against a real ejabberd: the roster text of "IM_GetRoster" for a roster that
// the server built (names, online contacts, each subscription state with and without a
// request pending), the subscription checks on it, the subscription request on the wire,
// and privacy lists stored, read back as the page receives them and stored again.
#include "im/mpclient.h"

#include "ejabberdserver.h"
#include "im/imeventtexts.h"
#include "im/xmpp/connectionlistener.h"

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/loghandler.h>
#include <gloox/privacylisthandler.h>
#include <gloox/rosterlistener.h>
#include <gloox/rostermanager.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kPassword[] = "secret";

// Pumps a session until cond holds or five seconds pass.
bool PumpUntil(const std::function<void()>& pump, const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pump();
    }
    return true;
}

// A contact's own plain client: logs in, shows itself online, answers subscription requests by
// its policy, and records the XML it receives.
class Contact : public gloox::ConnectionListener, public gloox::RosterListener, public gloox::LogHandler {
public:
    enum Policy { Accept, AcceptAndAskBack, Refuse, Ignore };

    Contact(const EjabberdServer& server, const std::string& user, Policy policy = Ignore)
        : client(gloox::JID(user + "@" + server.Host() + "/desk"), kPassword, server.ClientPort()), policy(policy) {
        client.registerConnectionListener(this);
        // Ignore answers nothing: the request stays pending.
        client.rosterManager()->registerRosterListener(this, policy != Ignore);
        client.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlIncoming, this);
    }
    ~Contact() override { client.disconnect(); }
    bool LogIn() {
        return client.connect(false) && PumpUntil([&] { Pump(); }, [&] { return rosterFilled; });
    }
    void Pump() { client.recv(5000); }
    void Subscribe(const std::string& jid) { client.rosterManager()->subscribe(gloox::JID(jid)); }

    void onConnect() override {}
    void onDisconnect(gloox::ConnectionError) override {}
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }
    void handleLog(gloox::LogLevel, gloox::LogArea, const std::string& message) override { incoming += message; }

    void handleItemAdded(const gloox::JID&) override {}
    void handleItemSubscribed(const gloox::JID&) override {}
    void handleItemRemoved(const gloox::JID&) override {}
    void handleItemUpdated(const gloox::JID&) override {}
    void handleItemUnsubscribed(const gloox::JID&) override {}
    void handleRoster(const gloox::Roster&) override { rosterFilled = true; }
    void handleRosterPresence(const gloox::RosterItem&, const std::string&, gloox::Presence::PresenceType,
                              const std::string&) override {}
    void handleSelfPresence(const gloox::RosterItem&, const std::string&, gloox::Presence::PresenceType,
                            const std::string&) override {}
    bool handleSubscriptionRequest(const gloox::JID& jid, const std::string&) override {
        if (policy == AcceptAndAskBack) client.rosterManager()->subscribe(jid.bareJID());
        return policy == Accept || policy == AcceptAndAskBack;
    }
    bool handleUnsubscriptionRequest(const gloox::JID&, const std::string&) override { return false; }
    void handleNonrosterPresence(const gloox::Presence&) override {}
    void handleRosterError(const gloox::IQ&) override {}

    gloox::Client client;
    std::string incoming;

private:
    Policy policy;
    bool rosterFilled = false;
};

// The facade's session, as the session manager wires it: connection listener, roster listener
// (answering subscription requests itself) and privacy-list handler.
class FacadeSession : public skxmpp::ConnectionListener,
                      public gloox::RosterListener,
                      public gloox::PrivacyListHandler {
public:
    FacadeSession(const EjabberdServer& server, const std::string& user) {
        facade.SetServer(server.HostWithPort().c_str());
        facade.SetUsername(user.c_str());
        facade.SetPassword(kPassword);
        facade.SetResource("skarvel");
        facade.RegisterConnectionListener(this);
        facade.SetRosterListener(this);
        facade.RegisterPrivacyListHandler(this);
    }
    ~FacadeSession() override {
        facade.Disconnect();
        facade.RemovePrivacyListHandler(this);
        facade.ClearRosterListener();
        facade.RemoveConnectionListener(this);
    }

    bool LogIn() {
        return facade.Connect(false) && Until([&] { return rosterFilled; });
    }
    // Pumps this session and the contacts' until cond holds.
    bool Until(const std::function<bool()>& cond, const std::vector<Contact*>& contacts = {}) {
        return PumpUntil(
            [&] {
                facade.Receive(5000);
                for (Contact* c : contacts) c->Pump();
            },
            cond);
    }

    void onConnect() override {}
    void onRosterFilled() override { rosterFilled = true; }
    void onDisconnect(gloox::ConnectionError) override {}
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }

    void handleItemAdded(const gloox::JID&) override {}
    void handleItemSubscribed(const gloox::JID&) override {}
    void handleItemRemoved(const gloox::JID&) override {}
    void handleItemUpdated(const gloox::JID& jid) override { ++updates[jid.bare()]; }
    void handleItemUnsubscribed(const gloox::JID&) override {}
    void handleRoster(const gloox::Roster&) override {}
    void handleRosterPresence(const gloox::RosterItem& item, const std::string&, gloox::Presence::PresenceType,
                              const std::string&) override {
        ++presences[item.jidJID().bare()];
    }
    void handleSelfPresence(const gloox::RosterItem&, const std::string&, gloox::Presence::PresenceType,
                            const std::string&) override {}
    // Answered from inside the library's callback, through the facade, as the session manager does.
    bool handleSubscriptionRequest(const gloox::JID& jid, const std::string&) override {
        facade.AnswerSubscription(jid, true);
        return false;
    }
    bool handleUnsubscriptionRequest(const gloox::JID&, const std::string&) override { return false; }
    void handleNonrosterPresence(const gloox::Presence&) override {}
    void handleRosterError(const gloox::IQ&) override {}

    void handlePrivacyListNames(const std::string& def, const std::string& active,
                                const gloox::StringList& lists) override {
        (void)def;
        (void)active;
        names = lists;
        ++namesAnswers;
    }
    void handlePrivacyList(const std::string& name, const PrivacyList& items) override {
        receivedLists.push_back(IMPrivacyListText(name, items));
    }
    void handlePrivacyListChanged(const std::string&) override {}
    void handlePrivacyListResult(const std::string&, gloox::PrivacyListResult result) override {
        results.push_back(result);
    }

    znMPClient facade{"", "Skarvel NPAPI test"};
    bool rosterFilled = false;
    std::map<std::string, int> presences;
    std::map<std::string, int> updates;
    gloox::StringList names;
    int namesAnswers = 0;
    std::vector<std::string> receivedLists;
    std::vector<gloox::PrivacyListResult> results;
};

class MPClientRosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        ASSERT_TRUE(server.RegisterUsers({"me", "anna", "bo", "carl", "dora", "emil", "finn"}, kPassword, &error))
            << error;
    }
    std::string Jid(const std::string& user) const { return user + "@" + server.Host(); }

    EjabberdServer server;
};

TEST_F(MPClientRosterTest, TheRosterTextShowsNamesOnlineContactsAndSubscriptionsAsTheServerGivesThem) {
    Contact anna(server, "anna", Contact::AcceptAndAskBack), bo(server, "bo", Contact::Accept), carl(server, "carl"),
        dora(server, "dora"), emil(server, "emil"), finn(server, "finn", Contact::Refuse);
    const std::vector<Contact*> contacts{&anna, &bo, &carl, &dora, &emil, &finn};
    for (Contact* c : contacts) ASSERT_TRUE(c->LogIn());
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());

    for (const char* user : {"anna", "bo", "dora", "finn"}) {
        std::string name = user;
        name[0] = static_cast<char>(toupper(name[0]));
        if (name == "Bo") name = "Bo \"the builder\"";
        EXPECT_TRUE(me.facade.Subscribe(Jid(user).c_str(), name.c_str(), ""));
    }
    carl.Subscribe(Jid("me"));
    emil.Subscribe(Jid("me"));
    auto subscription = [&](const char* user) { return me.facade.GetSubscription(gloox::JID(Jid(user))); };
    ASSERT_TRUE(me.Until(
        [&] {
            return subscription("anna") == 8 && subscription("bo") == 4 && subscription("carl") == 6 &&
                   subscription("emil") == 6 && me.presences.count(Jid("anna")) && me.presences.count(Jid("bo"));
        },
        contacts));
    // A request of the user's own that waits for emil, who already sees the user.
    EXPECT_TRUE(me.facade.Subscribe(Jid("emil").c_str(), "Emil", ""));
    ASSERT_TRUE(me.Until([&] { return subscription("emil") == 7; }, contacts));

    std::string roster;
    EXPECT_TRUE(me.facade.GetRosterJson(roster));
    EXPECT_EQ(roster,
              "{\"anna@localhost\":{\"NAME\":\"Anna\",\"ONLINE\":true,\"SUBSCRIPTION\":8},"
              "\"bo@localhost\":{\"NAME\":\"Bo \\\"the builder\\\"\",\"ONLINE\":true,\"SUBSCRIPTION\":4},"
              "\"carl@localhost\":{\"NAME\":\"\",\"ONLINE\":false,\"SUBSCRIPTION\":6},"
              "\"dora@localhost\":{\"NAME\":\"Dora\",\"ONLINE\":false,\"SUBSCRIPTION\":1},"
              "\"emil@localhost\":{\"NAME\":\"Emil\",\"ONLINE\":false,\"SUBSCRIPTION\":7},"
              "\"finn@localhost\":{\"NAME\":\"Finn\",\"ONLINE\":false,\"SUBSCRIPTION\":0}}\n");

    // The user receives the presence of "to" and "both" contacts only.
    EXPECT_TRUE(me.facade.IsSubscribedTo(gloox::JID(Jid("anna"))));
    EXPECT_TRUE(me.facade.IsSubscribedTo(gloox::JID(Jid("bo") + "/desk")));
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("carl"))));
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("dora"))));
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("emil"))));
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("nobody"))));
    EXPECT_EQ(subscription("nobody"), 0);

    // A contact removed from the roster leaves the text, and the subscriptions end both ways.
    EXPECT_TRUE(me.facade.RemoveRosterItem(Jid("anna").c_str()));
    ASSERT_TRUE(me.Until([&] { return subscription("anna") == 0; }, contacts));
    me.facade.GetRosterJson(roster);
    EXPECT_EQ(roster.find("anna@"), std::string::npos) << roster;
}

TEST_F(MPClientRosterTest, ASubscriptionRequestCarriesItsMessageOnlyWhenThereIsOne) {
    Contact dora(server, "dora"), emil(server, "emil");
    ASSERT_TRUE(dora.LogIn());
    ASSERT_TRUE(emil.LogIn());
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());

    EXPECT_TRUE(me.facade.Subscribe("", "Nobody", "{\"FROM\":\"me\"}\n"));
    EXPECT_TRUE(me.facade.Subscribe(Jid("dora").c_str(), "Dora", ""));
    EXPECT_TRUE(me.facade.Subscribe(Jid("emil").c_str(), "Emil", "{\"FROM\":\"me\"}\n"));
    auto request = [](const Contact& c) { return c.incoming.find("type='subscribe'") != std::string::npos; };
    ASSERT_TRUE(me.Until([&] { return request(dora) && request(emil); }, {&dora, &emil}));
    EXPECT_EQ(dora.incoming.find("<status"), std::string::npos) << dora.incoming;
    EXPECT_NE(emil.incoming.find("<status>{&quot;FROM&quot;:&quot;me&quot;}"), std::string::npos) << emil.incoming;

    std::string roster;
    me.facade.GetRosterJson(roster);
    EXPECT_EQ(roster.find("\"@"), std::string::npos) << roster;
    EXPECT_EQ(roster.find("Nobody"), std::string::npos) << roster;
}

TEST_F(MPClientRosterTest, APrivacyListReadBackAsThePageReceivesItStoresAgainUnchanged) {
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());
    const char* list = R"({"items":[{"type":"jid","action":"deny","packet":1,"value":"anna@localhost"},)"
                       R"({"type":"group","action":"allow","packet":2,"value":"Players"},)"
                       R"({"type":"subscription","action":"deny","packet":8,"value":"none"},)"
                       R"({"action":"allow"}]})";
    ASSERT_TRUE(me.facade.StorePrivacyList("blocked", list));
    ASSERT_TRUE(me.Until([&] { return me.results.size() == 1; }));
    EXPECT_EQ(me.results[0], gloox::ResultStoreSuccess);

    ASSERT_TRUE(me.facade.RequestPrivacyList("blocked"));
    ASSERT_TRUE(me.Until([&] { return me.receivedLists.size() == 1; }));
    const std::string first = me.receivedLists[0];
    EXPECT_EQ(first,
              "{\"items\":[{\"action\":\"deny\",\"packet\":1,\"type\":\"jid\",\"value\":\"anna@localhost\"},"
              "{\"action\":\"allow\",\"packet\":2,\"type\":\"group\",\"value\":\"Players\"},"
              "{\"action\":\"deny\",\"packet\":8,\"type\":\"subscription\",\"value\":\"none\"},"
              "{\"action\":\"allow\",\"packet\":15,\"value\":\"\"}],\"name\":\"blocked\"}\n");

    ASSERT_TRUE(me.facade.StorePrivacyList("blocked", first.c_str()));
    ASSERT_TRUE(me.Until([&] { return me.results.size() == 2; }));
    EXPECT_EQ(me.results[1], gloox::ResultStoreSuccess);
    ASSERT_TRUE(me.facade.RequestPrivacyList("blocked"));
    ASSERT_TRUE(me.Until([&] { return me.receivedLists.size() == 2; }));
    EXPECT_EQ(me.receivedLists[1], first);
}

TEST_F(MPClientRosterTest, AListWithoutItemsIsAcceptedButNotSent) {
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());
    ASSERT_TRUE(
        me.facade.StorePrivacyList("kept", R"({"items":[{"type":"jid","action":"deny","value":"bo@localhost"}]})"));
    ASSERT_TRUE(me.Until([&] { return me.results.size() == 1; }));
    // Sent, an empty list would remove the stored one.
    EXPECT_TRUE(me.facade.StorePrivacyList("kept", R"({"items":[]})"));
    EXPECT_TRUE(me.facade.StorePrivacyList("kept", "null"));
    ASSERT_TRUE(me.facade.RequestPrivacyListNames());
    ASSERT_TRUE(me.Until([&] { return me.namesAnswers == 1; }));
    EXPECT_EQ(me.names, gloox::StringList{"kept"});
    EXPECT_EQ(me.results, std::vector<gloox::PrivacyListResult>{gloox::ResultStoreSuccess});
}

}  // namespace
