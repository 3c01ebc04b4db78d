// The roster text of "IM_GetRoster", written from roster items built in the test (the
// test against a real server is in mpclient_roster_test.cpp).
#include "im/rosterjson.h"

#include <gloox/rosteritem.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct Contact {
    const char* jid;
    const char* name;
    const char* subscription;
    // "subscribe" stands for a request of ours that the contact has not answered yet, and an empty
    // text for none.
    const char* ask;
    bool online;
};

// A contact's resources come from its presence, which only the roster manager sets.
struct TestItem : gloox::RosterItem {
    using gloox::RosterItem::RosterItem;
    using gloox::RosterItem::setPresence;
};

// Owns the items that a gloox::Roster only points to.
class RosterOf {
public:
    explicit RosterOf(const std::vector<Contact>& contacts) {
        for (const Contact& c : contacts) {
            // Each item is allocated on its own, so its address stays the same when the vector
            // grows and the pointers in the roster remain valid.
            items.push_back(std::make_unique<TestItem>(c.jid, c.name));
            TestItem& item = *items.back();
            item.setSubscription(c.subscription, c.ask);
            // Away still has to count as online, since the item then has a resource. Without this
            // call it has none.
            if (c.online) item.setPresence("skarvel", gloox::Presence::Away);
            // Keyed by the bare JID. A second contact with the same one would replace the first in
            // the roster, though both items stay owned.
            roster[item.jidJID().bare()] = &item;
        }
    }
    // The reference and the items behind it are valid only as long as this object lives.
    const gloox::Roster& Roster() const { return roster; }

private:
    std::vector<std::unique_ptr<TestItem>> items;
    gloox::Roster roster;
};

// An empty roster is written as null, not as {}.
TEST(RosterJson, AnEmptyRosterIsNullAndALineFeed) { EXPECT_EQ(RosterJson(gloox::Roster()), "null\n"); }

TEST(RosterJson, OneContactIsOneMemberNamedByItsBareJid) {
    const RosterOf one({{"anna@games.test", "", "both", "", false}});
    EXPECT_EQ(RosterJson(one.Roster()), "{\"anna@games.test\":{\"NAME\":\"\",\"ONLINE\":false,\"SUBSCRIPTION\":8}}\n");
}

TEST(RosterJson, ContactsInByteOrderWithTheSubscriptionNumbersOfThePage) {
    const RosterOf several({
        {"zed@games.test", "Zed \"Z\"", "none", "", false},
        {"bo@games.test", "Bo", "none", "subscribe", false},
        {"carl@games.test", "Carl", "to", "", true},
        {"dora@games.test", "Dora", "from", "", true},
        {"emil@games.test", "", "from", "subscribe", false},
        {"fay@games.test", "F\xc3\xa4y", "both", "", true},
    });
    EXPECT_EQ(RosterJson(several.Roster()),
              "{\"bo@games.test\":{\"NAME\":\"Bo\",\"ONLINE\":false,\"SUBSCRIPTION\":1},"
              "\"carl@games.test\":{\"NAME\":\"Carl\",\"ONLINE\":true,\"SUBSCRIPTION\":4},"
              "\"dora@games.test\":{\"NAME\":\"Dora\",\"ONLINE\":true,\"SUBSCRIPTION\":6},"
              "\"emil@games.test\":{\"NAME\":\"\",\"ONLINE\":false,\"SUBSCRIPTION\":7},"
              "\"fay@games.test\":{\"NAME\":\"F\\u00e4y\",\"ONLINE\":true,\"SUBSCRIPTION\":8},"
              "\"zed@games.test\":{\"NAME\":\"Zed \\\"Z\\\"\",\"ONLINE\":false,\"SUBSCRIPTION\":0}}\n");
}

}  // namespace
