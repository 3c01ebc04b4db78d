// The privacy-list JSON that "IM_SetPrivacyList" hands in: which texts are read, into
// which items, and which are refused.
#include "im/privacylistjson.h"

#include "im/imeventtexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gloox::PrivacyItem;

struct Item {
    PrivacyItem::ItemType type;
    PrivacyItem::ItemAction action;
    int packet;
    std::string value;
};

constexpr auto None = PrivacyItem::TypeUndefined;
constexpr auto Jid = PrivacyItem::TypeJid;
constexpr auto Group = PrivacyItem::TypeGroup;
constexpr auto Subscr = PrivacyItem::TypeSubscription;
constexpr auto Allow = PrivacyItem::ActionAllow;
constexpr auto Deny = PrivacyItem::ActionDeny;

struct Case {
    const char* text;
    bool accepted;
    std::vector<Item> items;
};

const Case kCases[] = {
    // The document: an object, or null; "items" absent, null or an array; other members ignored.
    {"null", true, {}},
    {"{}", true, {}},
    {R"({"items":null})", true, {}},
    {R"({"items":[]})", true, {}},
    {R"({"name":"blocked","items":[{"type":"jid","action":"deny","packet":1,"value":"a@b"}],"x":[1]})",
     true,
     {{Jid, Deny, 1, "a@b"}}},
    {"// the page's own note\n{/* inline */ \"items\": [ {\"type\" : \"group\", \"value\":\"Friends\"} ]}",
     true,
     {{Group, Allow, 0, "Friends"}}},
    {"", false, {}},
    {"{", false, {}},
    {"{} {}", false, {}},
    {"[]", false, {}},
    {R"([{"type":"jid"}])", false, {}},
    {"5", false, {}},
    {R"("items")", false, {}},
    {"true", false, {}},
    {R"({"items":{}})", false, {}},
    {R"({"items":{"type":"jid"}})", false, {}},
    {R"({"items":5})", false, {}},
    {R"({"items":"jid"})", false, {}},
    {R"({"items":true})", false, {}},
    // Elements: objects, null as an object without members; order kept.
    {R"({"items":[null]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"type":"subscription","value":"both"},{"type":"jid","value":"z@y"},null]})",
     true,
     {{Subscr, Allow, 0, "both"}, {Jid, Allow, 0, "z@y"}, {None, Allow, 0, ""}}},
    {R"({"items":[5]})", false, {}},
    {R"({"items":["jid"]})", false, {}},
    {R"({"items":[[]]})", false, {}},
    {R"({"items":[true]})", false, {}},
    {R"({"items":[{"type":"jid"},7]})", false, {}},
    // "type": the exact words only.
    {R"({"items":[{"type":"JID"}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"type":"Group"}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"type":"undefined"}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"type":""}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"type":null}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"type":true}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"type":1}]})", false, {}},
    {R"({"items":[{"type":1.5}]})", false, {}},
    {R"({"items":[{"type":["jid"]}]})", false, {}},
    {R"({"items":[{"type":{}}]})", false, {}},
    // "action": "deny" exactly, anything else allows.
    {R"({"items":[{"action":"deny"}]})", true, {{None, Deny, 0, ""}}},
    {R"({"items":[{"action":"Deny"}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"action":"DENY"}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"action":"block"}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"action":false}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"action":0}]})", false, {}},
    {R"({"items":[{"action":[]}]})", false, {}},
    // "packet": the mask as it is; reals give their integer part; true and false 1 and 0.
    {R"({"items":[{"packet":3}]})", true, {{None, Allow, 3, ""}}},
    {R"({"items":[{"packet":15}]})", true, {{None, Allow, 15, ""}}},
    {R"({"items":[{"packet":0}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"packet":99}]})", true, {{None, Allow, 99, ""}}},
    {R"({"items":[{"packet":-4}]})", true, {{None, Allow, -4, ""}}},
    {R"({"items":[{"packet":8.9}]})", true, {{None, Allow, 8, ""}}},
    {R"({"items":[{"packet":-1.5}]})", true, {{None, Allow, -1, ""}}},
    {R"({"items":[{"packet":4e0}]})", true, {{None, Allow, 4, ""}}},
    {R"({"items":[{"packet":true}]})", true, {{None, Allow, 1, ""}}},
    {R"({"items":[{"packet":false}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"packet":null}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"packet":2147483647}]})", true, {{None, Allow, 2147483647, ""}}},
    {R"({"items":[{"packet":-2147483648}]})", true, {{None, Allow, -2147483647 - 1, ""}}},
    {R"({"items":[{"packet":2147483648}]})", false, {}},
    {R"({"items":[{"packet":-2147483649}]})", false, {}},
    {R"({"items":[{"packet":18446744073709551615}]})", false, {}},
    {R"({"items":[{"packet":2147483647.5}]})", false, {}},
    {R"({"items":[{"packet":1e10}]})", false, {}},
    {R"({"items":[{"packet":"1"}]})", false, {}},
    {R"({"items":[{"packet":[1]}]})", false, {}},
    {R"({"items":[{"packet":{}}]})", false, {}},
    // "value": any text, true and false as their words.
    {R"({"items":[{"type":"jid","value":"k\u00e4the@host\/res"}]})", true, {{Jid, Allow, 0, "k\xc3\xa4the@host/res"}}},
    {R"({"items":[{"value":true}]})", true, {{None, Allow, 0, "true"}}},
    {R"({"items":[{"value":null}]})", true, {{None, Allow, 0, ""}}},
    {R"({"items":[{"value":12}]})", false, {}},
    {R"({"items":[{"value":{"jid":"a@b"}}]})", false, {}},
    // A malformed number is a malformed text.
    {R"({"items":[{"packet":1e999}]})", false, {}},
};

TEST(PrivacyListJson, ReadsTheItemsOrRefusesTheText) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        gloox::PrivacyListHandler::PrivacyList items{PrivacyItem(Jid, Deny, 1, "left over")};
        ASSERT_EQ(ReadPrivacyListJson(c.text, items), c.accepted);
        ASSERT_EQ(items.size(), c.items.size());
        auto it = items.begin();
        for (const Item& want : c.items) {
            EXPECT_EQ(it->type(), want.type);
            EXPECT_EQ(it->action(), want.action);
            EXPECT_EQ(it->packetType(), want.packet);
            EXPECT_EQ(it->value(), want.value);
            ++it;
        }
    }
}

// A list as "IM_OnPrivacyList" gave it to the page, handed back unchanged, stores the same items.
TEST(PrivacyListJson, ReadsBackAListAsThePageReceivedIt) {
    const gloox::PrivacyListHandler::PrivacyList received{
        PrivacyItem(Jid, Deny, PrivacyItem::PacketMessage, "anna@localhost"),
        PrivacyItem(Group, Allow, PrivacyItem::PacketPresenceIn, "Fr\xc3\xbcnde \"best\""),
        PrivacyItem(Subscr, Deny, PrivacyItem::PacketPresenceOut, "none"),
        PrivacyItem(Jid, Allow, PrivacyItem::PacketIq, "localhost"),
        PrivacyItem(None, Deny, PrivacyItem::PacketAll, ""),
        // Read from a server for a kind we do not know: its value reaches the page and comes back.
        PrivacyItem(None, Allow, PrivacyItem::PacketPresenceOut, "role:moderator"),
    };
    const std::string event = IMPrivacyListText("blocked", received);
    gloox::PrivacyListHandler::PrivacyList stored;
    ASSERT_TRUE(ReadPrivacyListJson(event, stored)) << event;
    EXPECT_EQ(stored, received) << event;
}

// An item for all kinds reaches the page as 15, whether the server wrote no kind (0) or all four.
TEST(PrivacyListJson, AnItemForAllKindsComesBackForAllKinds) {
    const gloox::PrivacyListHandler::PrivacyList received{PrivacyItem(Jid, Deny, 0, "anna@localhost")};
    gloox::PrivacyListHandler::PrivacyList stored;
    ASSERT_TRUE(ReadPrivacyListJson(IMPrivacyListText("blocked", received), stored));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().packetType(), PrivacyItem::PacketAll);
}

}  // namespace
