// The facade against a real ejabberd: the roster text of "IM_GetRoster" for a roster that
// the server built (names, online contacts, each subscription state with and without a
// request pending), the subscription checks on it, the subscription request on the wire,
// and privacy lists stored, read back as the page receives them and stored again.
#include "mpclient_peers.h"

#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace mpclienttest;
class MPClientRosterTest : public MPClientServerTest {};

// Two sides build the roster. The user asks anna, bo, dora and finn, who answer differently or not
// at all, while carl and emil ask the user. The test waits for the states to settle, then compares
// the whole roster text and the single checks against them.
TEST_F(MPClientRosterTest, TheRosterTextShowsNamesOnlineContactsAndSubscriptionsAsTheServerGivesThem) {
    Contact anna(server, "anna", Contact::AcceptAndAskBack), bo(server, "bo", Contact::Accept), carl(server, "carl"),
        dora(server, "dora"), emil(server, "emil"), finn(server, "finn", Contact::Refuse);
    const std::vector<Contact*> contacts{&anna, &bo, &carl, &dora, &emil, &finn};
    // The contacts are logged in before the user asks anything, so those that answer requests are
    // there when one arrives.
    for (Contact* c : contacts) ASSERT_TRUE(c->LogIn());
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());

    for (const char* user : {"anna", "bo", "dora", "finn"}) {
        std::string name = user;
        name[0] = static_cast<char>(toupper(name[0]));
        // The quotes in this name check the escaping: the roster text must show them with a
        // backslash before each one.
        if (name == "Bo") name = "Bo \"the builder\"";
        EXPECT_TRUE(me.facade.Subscribe(Jid(user).c_str(), name.c_str(), ""));
    }
    // Requests in the other direction: carl and emil end at 6, where they see the user but the
    // user does not see them.
    carl.Subscribe(Jid("me"));
    emil.Subscribe(Jid("me"));
    auto subscription = [&](const char* user) { return me.facade.GetSubscription(gloox::JID(Jid(user))); };
    ASSERT_TRUE(me.Until(
        [&] {
            // Besides the states, this waits for the presences of anna and bo, because ONLINE is
            // expected to be true for both. finn is not waited for: he ends at 0, which is also
            // what a contact unknown to the roster gives.
            return subscription("anna") == 8 && subscription("bo") == 4 && subscription("carl") == 6 &&
                   subscription("emil") == 6 && me.presences.count(Jid("anna")) && me.presences.count(Jid("bo"));
        },
        contacts));
    // A request of the user's own that waits for emil, who already sees the user.
    EXPECT_TRUE(me.facade.Subscribe(Jid("emil").c_str(), "Emil", ""));
    // emil goes from 6 to 7: the subscription from his side stays, and the user's own unanswered
    // request is added to it.
    ASSERT_TRUE(me.Until([&] { return subscription("emil") == 7; }, contacts));

    std::string roster;
    EXPECT_TRUE(me.facade.GetRosterJson(roster));
    // The numbers are gloox's subscription types: 0 none, 1 none with a request sent, 4 to, 6
    // from, 7 from with a request sent, 8 both. Comparing the whole text also fixes the order by
    // address and the newline at the end. carl's NAME is empty because no Subscribe call named
    // him.
    EXPECT_EQ(roster,
              "{\"anna@localhost\":{\"NAME\":\"Anna\",\"ONLINE\":true,\"SUBSCRIPTION\":8},"
              "\"bo@localhost\":{\"NAME\":\"Bo \\\"the builder\\\"\",\"ONLINE\":true,\"SUBSCRIPTION\":4},"
              "\"carl@localhost\":{\"NAME\":\"\",\"ONLINE\":false,\"SUBSCRIPTION\":6},"
              "\"dora@localhost\":{\"NAME\":\"Dora\",\"ONLINE\":false,\"SUBSCRIPTION\":1},"
              "\"emil@localhost\":{\"NAME\":\"Emil\",\"ONLINE\":false,\"SUBSCRIPTION\":7},"
              "\"finn@localhost\":{\"NAME\":\"Finn\",\"ONLINE\":false,\"SUBSCRIPTION\":0}}\n");

    // The user receives the presence of "to" and "both" contacts only.
    EXPECT_TRUE(me.facade.IsSubscribedTo(gloox::JID(Jid("anna"))));
    // A full address with a resource must find the same roster item as the bare one.
    EXPECT_TRUE(me.facade.IsSubscribedTo(gloox::JID(Jid("bo") + "/desk")));
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("carl"))));
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("dora"))));
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("emil"))));
    // An address that is not in the roster is no error: it answers false here and 0 below, just
    // like a contact without any subscription.
    EXPECT_FALSE(me.facade.IsSubscribedTo(gloox::JID(Jid("nobody"))));
    EXPECT_EQ(subscription("nobody"), 0);

    // A contact removed from the roster leaves the text, and the subscriptions end both ways.
    EXPECT_TRUE(me.facade.RemoveRosterItem(Jid("anna").c_str()));
    ASSERT_TRUE(me.Until([&] { return subscription("anna") == 0; }, contacts));
    // The string still holds the earlier text with anna in it, so the search below also shows that
    // the call replaces the content instead of appending to it.
    me.facade.GetRosterJson(roster);
    EXPECT_EQ(roster.find("anna@"), std::string::npos) << roster;
}

TEST_F(MPClientRosterTest, ASubscriptionRequestCarriesItsMessageOnlyWhenThereIsOne) {
    Contact dora(server, "dora"), emil(server, "emil");
    ASSERT_TRUE(dora.LogIn());
    ASSERT_TRUE(emil.LogIn());
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());

    // An empty address is answered with true, yet it must leave no trace: the end of the test
    // looks for its name and for a key that starts with the at sign.
    EXPECT_TRUE(me.facade.Subscribe("", "Nobody", "{\"FROM\":\"me\"}\n"));
    EXPECT_TRUE(me.facade.Subscribe(Jid("dora").c_str(), "Dora", ""));
    EXPECT_TRUE(me.facade.Subscribe(Jid("emil").c_str(), "Emil", "{\"FROM\":\"me\"}\n"));
    // This searches the raw stream text, so it relies on the server writing attributes in single
    // quotes.
    auto request = [](const Contact& c) { return c.incoming.find("type='subscribe'") != std::string::npos; };
    ASSERT_TRUE(me.Until([&] { return request(dora) && request(emil); }, {&dora, &emil}));
    // The absence of a status element means something only because the wait above has already seen
    // dora's request arrive.
    EXPECT_EQ(dora.incoming.find("<status"), std::string::npos) << dora.incoming;
    // The quotes of the message travel as XML entities. The search stops before the message's
    // final newline, so how that arrives is left open.
    EXPECT_NE(emil.incoming.find("<status>{&quot;FROM&quot;:&quot;me&quot;}"), std::string::npos) << emil.incoming;

    std::string roster;
    me.facade.GetRosterJson(roster);
    EXPECT_EQ(roster.find("\"@"), std::string::npos) << roster;
    EXPECT_EQ(roster.find("Nobody"), std::string::npos) << roster;
}

// The hand-written list is stored and read back in the facade's own form. That form is then stored
// and read again, and must come back as the identical text.
TEST_F(MPClientRosterTest, APrivacyListReadBackAsThePageReceivesItStoresAgainUnchanged) {
    FacadeSession me(server, "me");
    ASSERT_TRUE(me.LogIn());
    // The last item has no type, packet or value, which makes it the rule for everything the items
    // before it did not match.
    const char* list = R"({"items":[{"type":"jid","action":"deny","packet":1,"value":"anna@localhost"},)"
                       R"({"type":"group","action":"allow","packet":2,"value":"Players"},)"
                       R"({"type":"subscription","action":"deny","packet":8,"value":"none"},)"
                       R"({"action":"allow"}]})";
    ASSERT_TRUE(me.facade.StorePrivacyList("blocked", list));
    // Waits for the server's answer to the store before asking for the list.
    ASSERT_TRUE(me.Until([&] { return me.results.size() == 1; }));
    EXPECT_EQ(me.results[0], gloox::ResultStoreSuccess);

    ASSERT_TRUE(me.facade.RequestPrivacyList("blocked"));
    ASSERT_TRUE(me.Until([&] { return me.receivedLists.size() == 1; }));
    const std::string first = me.receivedLists[0];
    // Keys come back sorted and the list name is added. The bare last item gains an empty value
    // and packet 15, gloox's value for all packets: 1 message + 2 presence in + 4 presence out + 8
    // IQ.
    EXPECT_EQ(first,
              "{\"items\":[{\"action\":\"deny\",\"packet\":1,\"type\":\"jid\",\"value\":\"anna@localhost\"},"
              "{\"action\":\"allow\",\"packet\":2,\"type\":\"group\",\"value\":\"Players\"},"
              "{\"action\":\"deny\",\"packet\":8,\"type\":\"subscription\",\"value\":\"none\"},"
              "{\"action\":\"allow\",\"packet\":15,\"value\":\"\"}],\"name\":\"blocked\"}\n");

    // The text fed back has a "name" member and a trailing newline that the first one lacked, so
    // storing must accept both.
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
    // The real list has to be stored and answered first, so that exactly one result is expected at
    // the end.
    ASSERT_TRUE(me.Until([&] { return me.results.size() == 1; }));
    // Sent, an empty list would remove the stored one.
    EXPECT_TRUE(me.facade.StorePrivacyList("kept", R"({"items":[]})"));
    EXPECT_TRUE(me.facade.StorePrivacyList("kept", "null"));
    ASSERT_TRUE(me.facade.RequestPrivacyListNames());
    // A server handles the stanzas of one stream in order. Had either empty list been sent, its
    // effect would show by the time the names arrive.
    ASSERT_TRUE(me.Until([&] { return me.namesAnswers == 1; }));
    EXPECT_EQ(me.names, gloox::StringList{"kept"});
    // Still the one result of the first store: the two accepted calls produced none.
    EXPECT_EQ(me.results, std::vector<gloox::PrivacyListResult>{gloox::ResultStoreSuccess});
}

}  // namespace
