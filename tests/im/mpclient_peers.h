// Peers for the facade's tests against ejabberd: the facade's session wired as the session
// manager wires it, plain gloox clients as contacts, and a fixture that starts the server
// with the users of the tests.
#pragma once

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/loghandler.h>
#include <gloox/privacylisthandler.h>
#include <gloox/rosteritem.h>
#include <gloox/rosterlistener.h>
#include <gloox/rostermanager.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ejabberdserver.h"
#include "im/imeventtexts.h"
#include "im/mpclient.h"
#include "im/xmpp/connectionlistener.h"
#include "pumpuntil.h"
#include "trustedtestca.h"

namespace mpclienttest {

// Shared by the registered accounts, the contacts and the facade, so a login works for any user of
// the fixture.
constexpr char kPassword[] = "secret";

// A contact's own plain client: logs in, shows itself online, answers subscription requests by
// its policy, and records the XML it receives.
class Contact : public gloox::ConnectionListener, public gloox::RosterListener, public gloox::LogHandler {
public:
    // Accept and Refuse answer through the return value of handleSubscriptionRequest.
    // AcceptAndAskBack also sends a request of its own, which makes the subscription mutual if the
    // other side agrees.
    enum Policy { Accept, AcceptAndAskBack, Refuse, Ignore };

    // client is declared before policy and so is built first; the constructor's body reads the
    // parameter policy, not the member.
    Contact(const EjabberdServer& server, const std::string& user, Policy policy = Ignore)
        : client(gloox::JID(user + "@" + server.Host() + "/desk"), kPassword, server.ClientPort()), policy(policy) {
        client.registerConnectionListener(this);
        // Ignore answers nothing: the request stays pending.
        client.rosterManager()->registerRosterListener(this, policy != Ignore);
        client.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlIncoming, this);
    }
    // Disconnects while the object is still whole. client is destroyed after incoming, so a stream
    // still open at that point could log into a dead string.
    ~Contact() override { client.disconnect(); }
    bool LogIn() {
        // connect(false) returns without waiting, and the login runs in the Pump calls. If it
        // fails at once, nothing is pumped. The roster's arrival is the sign that the session can
        // be used.
        return client.connect(false) && PumpUntil([&] { Pump(); }, [&] { return rosterFilled; });
    }
    // gloox takes microseconds, so a turn waits at most 5 ms for data and several sessions can
    // share one thread.
    void Pump() { client.recv(5000); }
    void Subscribe(const std::string& jid) { client.rosterManager()->subscribe(gloox::JID(jid)); }

    void onConnect() override {}
    void onDisconnect(gloox::ConnectionError) override {}
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }
    // The stanzas are joined into one string that is never emptied. Tests search it for an id, so
    // each query needs an id of its own, or an older answer would match.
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
        // The request back goes out before the approval, which gloox sends only after this method
        // returns. A subscription belongs to the bare JID, so the resource is cut off.
        if (policy == AcceptAndAskBack) client.rosterManager()->subscribe(jid.bareJID());
        // Counts only when the listener was registered as synchronous, where true approves and
        // false declines. Under Ignore it was not, so this false sends nothing.
        return policy == Accept || policy == AcceptAndAskBack;
    }
    bool handleUnsubscriptionRequest(const gloox::JID&, const std::string&) override { return false; }
    void handleNonrosterPresence(const gloox::Presence&) override {}
    void handleRosterError(const gloox::IQ&) override {}

    // Public because tests send their own stanzas through it.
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
    // The listeners are registered before any connection exists, so no callback of the login is
    // missed. LogIn must be called separately.
    FacadeSession(const EjabberdServer& server, const std::string& user) {
        facade.SetServer(server.HostWithPort().c_str());
        facade.SetUsername(user.c_str());
        facade.SetPassword(kPassword);
        facade.SetResource("skarvel");
        facade.RegisterConnectionListener(this);
        facade.SetRosterListener(this);
        facade.RegisterPrivacyListHandler(this);
    }
    // The facade disconnects first, while its listeners are still registered, and then lets go of
    // them. It is the first member declared, so it is destroyed after the maps and lists the
    // callbacks write to; a listener left registered could reach them when they are gone.
    ~FacadeSession() override {
        facade.Disconnect();
        facade.RemovePrivacyListHandler(this);
        facade.ClearRosterListener();
        facade.RemoveConnectionListener(this);
    }

    bool LogIn() {
        // Waits for the facade's own onRosterFilled, not for gloox's handleRoster, which is left
        // empty here.
        return facade.Connect(false) && Until([&] { return rosterFilled; });
    }
    // Pumps this session and the contacts' until cond holds.
    bool Until(const std::function<bool()>& cond, const std::vector<Contact*>& contacts = {},
               int ms = kPumpDeadlineMs) {
        // Each round gives the facade a turn and then the listed contacts. A contact that isn't
        // listed neither receives nor answers, so a test must pass every contact whose reaction it
        // waits for. With a condition that stays false, the call simply keeps the streams running
        // for ms.
        return PumpUntil(
            [&] {
                facade.Receive(5000);
                for (Contact* c : contacts) c->Pump();
            },
            cond, ms);
    }

    void onConnect() override {}
    void onRosterFilled() override { rosterFilled = true; }
    void onDisconnect(gloox::ConnectionError) override {}
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }

    void handleItemAdded(const gloox::JID&) override {}
    void handleItemSubscribed(const gloox::JID&) override {}
    void handleItemRemoved(const gloox::JID&) override {}
    // Counted by bare JID, so several resources of one contact share a count. A missing key starts
    // at zero.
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
        // Accepts whoever asks. The decision is made by this call, not by the return value as in
        // Contact.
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
        // Each answer replaces the names, so the counter is what tells a test that a new answer
        // came when the list is empty or unchanged.
        names = lists;
        ++namesAnswers;
    }
    void handlePrivacyList(const std::string& name, const PrivacyList& items) override {
        // Kept as text in arrival order, so a test can compare a whole list with one expected
        // string.
        receivedLists.push_back(IMPrivacyListText(name, items));
    }
    void handlePrivacyListChanged(const std::string&) override {}
    void handlePrivacyListResult(const std::string&, gloox::PrivacyListResult result) override {
        // Results are kept in order without the id they came with, so a test with several requests
        // has to match them by position.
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

// Starts ejabberd with the test's users for each test; the sessions trust its certificate.
class MPClientServerTest : public ::testing::Test {
protected:
    // The server is a plain member and gtest builds a new fixture for each test, so each one
    // starts its own and registers the users again. Contacts and sessions must name one of these
    // users.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        ASSERT_TRUE(server.RegisterUsers({"me", "anna", "bo", "carl", "dora", "emil", "finn"}, kPassword, &error))
            << error;
    }
    // Gives the bare JID; for the facade's full one a test adds "/skarvel", the resource set in
    // FacadeSession.
    std::string Jid(const std::string& user) const { return user + "@" + server.Host(); }

    // As a fixture member it exists before the test body creates its sessions and outlives them.
    TrustedTestCa trust;
    EjabberdServer server;
};

}  // namespace mpclienttest
