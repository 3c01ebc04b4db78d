// The kind and the text each IM notification stores for the page: jsoncpp's compact
// form with its escapes and the closing line feed, the privacy items' encoding, and
// the privacy list's name as it is.
#include <clocale>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "im/imeventqueue.h"

namespace {

using gloox::JID;
using gloox::PrivacyItem;
using Notify = std::function<void(IMEventQueue&)>;

// One call on a queue and the single record it must leave there. The rows share no state, so their
// order does not matter.
struct TextCase {
    const char* what;
    Notify notify;
    int32_t type;
    // Compared whole, closing line feed included. Object members stand in name order, not argument
    // order: OnMessage takes the sender first, yet "what" precedes "who". Kinds without data
    // expect an empty text.
    std::string text;
};

// Copies the braced items into the library's list before the caller's temporary array goes away.
gloox::PrivacyListHandler::PrivacyList Items(std::initializer_list<PrivacyItem> items) { return items; }

// Covers kinds 0 to 17, each at least once. A new kind or a renumbered one needs its row here, as
// the number is part of what is compared.
const TextCase kTextCases[] = {
    {"connected", [](IMEventQueue& q) { q.OnConnected(); }, 0, ""},
    {"disconnected", [](IMEventQueue& q) { q.OnDisconnected(); }, 1, ""},
    {"message, members by name", [](IMEventQueue& q) { q.OnMessage("ann@im.test", "hi there"); }, 2,
     "{\"what\":\"hi there\",\"who\":\"ann@im.test\"}\n"},
    {"message with the escaped characters",
     [](IMEventQueue& q) { q.OnMessage("ann@im.test", "q\" b\\ \b\f\n\r\t end"); }, 2,
     "{\"what\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t end\",\"who\":\"ann@im.test\"}\n"},
    {"message with other control characters and beyond ASCII",
     [](IMEventQueue& q) { q.OnMessage("b@im.test", std::string("\x01\x1f/\xc3\xa9", 5)); }, 2,
     "{\"what\":\"\\u0001\\u001f/\\u00e9\",\"who\":\"b@im.test\"}\n"},
    {"presence", [](IMEventQueue& q) { q.OnPresence("bob@im.test", 3, "lunch"); }, 3,
     "{\"presence\":3,\"status\":\"lunch\",\"who\":\"bob@im.test\"}\n"},
    {"presence without status", [](IMEventQueue& q) { q.OnPresence("bob@im.test", 6, ""); }, 3,
     "{\"presence\":6,\"status\":\"\",\"who\":\"bob@im.test\"}\n"},
    {"subscribe request, bare JID", [](IMEventQueue& q) { q.OnSubscribeRequest(JID("cy@im.test/home"), "add me"); }, 4,
     "{\"jid\":\"cy@im.test\",\"msg\":\"add me\"}\n"},
    {"subscribe request without message", [](IMEventQueue& q) { q.OnSubscribeRequest(JID("cy@im.test"), ""); }, 4,
     "{\"jid\":\"cy@im.test\",\"msg\":\"\"}\n"},
    {"item added", [](IMEventQueue& q) { q.OnItemAdded(JID("d@im.test/r")); }, 5, "{\"jid\":\"d@im.test\"}\n"},
    {"item removed", [](IMEventQueue& q) { q.OnItemRemoved(JID("d@im.test")); }, 6, "{\"jid\":\"d@im.test\"}\n"},
    {"item updated is kind 7", [](IMEventQueue& q) { q.OnItemUpdated(JID("e@im.test/x"), 8); }, 7,
     "{\"jid\":\"e@im.test\",\"subscription\":8}\n"},
    {"item subscribed is kind 8", [](IMEventQueue& q) { q.OnItemSubscribed(JID("e@im.test"), 4); }, 8,
     "{\"jid\":\"e@im.test\",\"subscription\":4}\n"},
    {"item subscribed, not in the roster", [](IMEventQueue& q) { q.OnItemSubscribed(JID("e@im.test"), 0); }, 8,
     "{\"jid\":\"e@im.test\",\"subscription\":0}\n"},
    {"item unsubscribed", [](IMEventQueue& q) { q.OnItemUnsubscribed(JID("f@im.test/y")); }, 9,
     "{\"jid\":\"f@im.test\"}\n"},
    {"self presence", [](IMEventQueue& q) { q.OnSelfPresence(1, ""); }, 10, "{\"presence\":1,\"status\":\"\"}\n"},
    {"self presence with status", [](IMEventQueue& q) { q.OnSelfPresence(4, "busy \"really\""); }, 10,
     "{\"presence\":4,\"status\":\"busy \\\"really\\\"\"}\n"},
    {"privacy list, each item's packet on its own",
     [](IMEventQueue& q) {
         // The second item shows two special cases: an undefined type leaves the "type" member
         // out, while an empty value stays as "", and a packet mask of 0 is stored as 15, the same
         // number as PacketAll.
         q.OnPrivacyList("blocked", Items({PrivacyItem(PrivacyItem::TypeJid, PrivacyItem::ActionDeny,
                                                       PrivacyItem::PacketMessage, "spam@im.test"),
                                           PrivacyItem(PrivacyItem::TypeUndefined, PrivacyItem::ActionAllow, 0, "")}));
     },
     11,
     "{\"items\":[{\"action\":\"deny\",\"packet\":1,\"type\":\"jid\",\"value\":\"spam@im.test\"},"
     "{\"action\":\"allow\",\"packet\":15,\"value\":\"\"}],\"name\":\"blocked\"}\n"},
    {"privacy list, every kind and mask",
     [](IMEventQueue& q) {
         // Masks of one packet kind keep their number: 2, 4 and 8 here, 1 in the row above. The
         // combined mask of message and iq, 1 | 8 = 9, is stored as 15, just like PacketAll.
         q.OnPrivacyList(
             "all", Items({
                        PrivacyItem(PrivacyItem::TypeGroup, PrivacyItem::ActionAllow, PrivacyItem::PacketPresenceIn,
                                    "Friends"),
                        PrivacyItem(PrivacyItem::TypeSubscription, PrivacyItem::ActionDeny,
                                    PrivacyItem::PacketPresenceOut, "none"),
                        PrivacyItem(PrivacyItem::TypeJid, PrivacyItem::ActionDeny, PrivacyItem::PacketIq, "x@im.test"),
                        PrivacyItem(PrivacyItem::TypeJid, PrivacyItem::ActionDeny,
                                    PrivacyItem::PacketMessage | PrivacyItem::PacketIq, "y@im.test"),
                        PrivacyItem(PrivacyItem::TypeJid, PrivacyItem::ActionDeny, PrivacyItem::PacketAll, "z@im.test"),
                    }));
     },
     11,
     "{\"items\":[{\"action\":\"allow\",\"packet\":2,\"type\":\"group\",\"value\":\"Friends\"},"
     "{\"action\":\"deny\",\"packet\":4,\"type\":\"subscription\",\"value\":\"none\"},"
     "{\"action\":\"deny\",\"packet\":8,\"type\":\"jid\",\"value\":\"x@im.test\"},"
     "{\"action\":\"deny\",\"packet\":15,\"type\":\"jid\",\"value\":\"y@im.test\"},"
     "{\"action\":\"deny\",\"packet\":15,\"type\":\"jid\",\"value\":\"z@im.test\"}],\"name\":\"all\"}\n"},
    {"privacy list without items", [](IMEventQueue& q) { q.OnPrivacyList("empty", {}); }, 11, "{\"name\":\"empty\"}\n"},
    {"privacy names, in the server's order",
     [](IMEventQueue& q) {
         // The active list comes first, then the default one. "work" ahead of "home" would change
         // places if the names were sorted, and the quoted third name shows that array elements
         // are escaped too.
         q.OnPrivacyNames("work", "home", {"work", "home", "\"odd\""});
     },
     12, "{\"active\":\"work\",\"default\":\"home\",\"names\":[\"work\",\"home\",\"\\\"odd\\\"\"]}\n"},
    {"privacy names without lists", [](IMEventQueue& q) { q.OnPrivacyNames("", "", {}); }, 12,
     "{\"active\":\"\",\"default\":\"\"}\n"},
    {"privacy changed, the name unescaped", [](IMEventQueue& q) { q.OnPrivacyChanged("a \"b\"\\\n"); }, 13,
     "a \"b\"\\\n"},
    {"privacy changed, empty name", [](IMEventQueue& q) { q.OnPrivacyChanged(""); }, 13, ""},
    {"privacy result", [](IMEventQueue& q) { q.OnPrivacyResult("uid:42", 7); }, 14,
     "{\"id\":\"uid:42\",\"result\":7}\n"},
    {"privacy result, empty identifier", [](IMEventQueue& q) { q.OnPrivacyResult("", 0); }, 14,
     "{\"id\":\"\",\"result\":0}\n"},
    {"kicked", [](IMEventQueue& q) { q.OnKicked(); }, 15, ""},
    {"connect fail", [](IMEventQueue& q) { q.OnConnectFail(); }, 16, ""},
    {"roster filled", [](IMEventQueue& q) { q.OnRosterFilled(); }, 17, ""},
};

// Shared by the two tests below. A failed ASSERT returns from this function alone, so the
// remaining rows are not run but the caller still goes on to its next statement.
void ExpectEveryText() {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.what);
        // A fresh queue for each row makes record 0 the one this row stored.
        IMEventQueue queue;  // not wired: stored, nothing posted
        c.notify(queue);
        // Fatal, because reading past the stored records gives an empty text, which would match
        // the rows that expect "" although nothing was stored.
        ASSERT_EQ(queue.Count(), 1);
        const IMEvent event = queue.EventAt(0);
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(event.text, c.text);
    }
}

TEST(IMEventTexts, EachNotificationStoresItsKindAndText) { ExpectEveryText(); }

TEST(IMEventTexts, ADecimalCommaLocaleChangesNoText) {
    // With nullptr setlocale just reports the current locale. The name is copied because a later
    // setlocale call may overwrite the string it points to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale leaves the locale as it was, so skipping here has nothing to restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    ExpectEveryText();
    // The locale belongs to the whole process, and later tests would inherit it. This line is
    // reached even when a row failed, since the ASSERT ends just the helper.
    std::setlocale(LC_ALL, saved.c_str());
}

// The page's numbers are not the library's enum values: gloox counts from Available = 0, so
// Available goes from 0 to 1 and Unavailable from 5 to 6. Probe, Error and Invalid share 0, as
// they describe no state of a contact.
TEST(IMEventTexts, PresenceNumbersFromTheLibrarysTypes) {
    using gloox::Presence;
    const struct {
        Presence::PresenceType type;
        int32_t number;
    } cases[] = {
        {Presence::Available, 1}, {Presence::Chat, 2},  {Presence::Away, 3},
        {Presence::DND, 4},       {Presence::XA, 5},    {Presence::Unavailable, 6},
        {Presence::Probe, 0},     {Presence::Error, 0}, {Presence::Invalid, 0},
    };
    // On a mismatch the message prints gloox's own value, not the page's: "gloox type 3" is DND,
    // whose expected number is 4.
    for (const auto& c : cases) EXPECT_EQ(IMPresenceNumber(c.type), c.number) << "gloox type " << c.type;
}

}  // namespace
