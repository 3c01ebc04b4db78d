// Data packets on the wire and back, their ids and JSON data, and the payload, game and player records.
#include "../plugin/commalocale.h"
#include "im/morrowgate/mpdatapacket.h"
#include "morrowgate_xml.h"

#include <gloox/tag.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <memory>
#include <set>
#include <string>

using namespace morrowgate;

namespace {

// The tag from toStanza belongs to the caller, who must delete it. The packet is taken as
// non-const because its id and recipient may be filled in on the way.
std::string Wire(MPDataPacket& packet, const std::string& defaultTo) {
    std::unique_ptr<gloox::Tag> iq(packet.toStanza(defaultTo));
    return iq->xml();
}

TEST(DataPacket, NewPacketIsAnEmptySet) {
    MPDataPacket packet("pub", "getid");
    EXPECT_EQ(packet.getComponent(), "pub");
    EXPECT_EQ(packet.getCommand(), "getid");
    EXPECT_EQ(packet.getType(), MP_IQ_SET);
    EXPECT_EQ(packet.getTo(), "");
    EXPECT_EQ(packet.getFrom(), "");
    EXPECT_EQ(packet.getId(), "");
    EXPECT_EQ(packet.getData(), "");
}

// The rows cover, in turn: the default recipient; the packet's own recipient winning, with empty
// data giving no data element; no recipient and so no to attribute, while an empty component and
// command are still written; escaping of markup characters and both quotes; the result and error
// types; and type number 3, which goes out as get.
TEST(DataPacket, WireFormToTheByte) {
    struct Case {
        const char* component;
        const char* command;
        int32_t type;
        const char* to;
        const char* data;
        const char* defaultTo;
        const char* wire;
    } cases[] = {
        {"pub", "getid", MP_IQ_SET, "", "{\"player_nick\":\"alice\"}\n", "mg.localhost",
         "<iq type='set' to='mg.localhost' id='0f3a9c'><mgxml xmlns='mgxml'><component>pub</component>"
         "<command>getid</command><data>{&quot;player_nick&quot;:&quot;alice&quot;}\n</data></mgxml></iq>"},
        {"servertools", "ipdiscovery", MP_IQ_SET, "mg.skarvel.test", "", "mg.localhost",
         "<iq type='set' to='mg.skarvel.test' id='0f3a9c'><mgxml xmlns='mgxml'><component>servertools</component>"
         "<command>ipdiscovery</command></mgxml></iq>"},
        {"", "", MP_IQ_SET, "", "", "",
         "<iq type='set' id='0f3a9c'><mgxml xmlns='mgxml'><component/><command/></mgxml></iq>"},
        {"a&b", "<c>", MP_IQ_GET, "", "\"it's\"\n", "mg.localhost",
         "<iq type='get' to='mg.localhost' id='0f3a9c'><mgxml xmlns='mgxml'><component>a&amp;b</component>"
         "<command>&lt;c&gt;</command><data>&quot;it&apos;s&quot;\n</data></mgxml></iq>"},
        {"c", "d", MP_IQ_RESULT, "user@host/res", "", "",
         "<iq type='result' to='user@host/res' id='0f3a9c'>"
         "<mgxml xmlns='mgxml'><component>c</component><command>d</command></mgxml></iq>"},
        {"c", "d", MP_IQ_ERROR, "", "", "x",
         "<iq type='error' to='x' id='0f3a9c'>"
         "<mgxml xmlns='mgxml'><component>c</component><command>d</command></mgxml></iq>"},
        {"c", "d", 3, "", "", "",
         "<iq type='get' id='0f3a9c'>"
         "<mgxml xmlns='mgxml'><component>c</component><command>d</command></mgxml></iq>"},
    };
    for (const Case& c : cases) {
        MPDataPacket packet(c.component, c.command);
        packet.setType(c.type);
        packet.setTo(c.to);
        // A fixed id keeps the expected bytes constant, since an empty one would be replaced by
        // random digits.
        packet.setId("0f3a9c");
        packet.setData(c.data);
        EXPECT_EQ(Wire(packet, c.defaultTo), c.wire) << c.component << "/" << c.command;
    }
}

TEST(DataPacket, ToStanzaFillsAMissingIdAndRecipient) {
    MPDataPacket fresh("pub", "getid");
    std::unique_ptr<gloox::Tag> iq(fresh.toStanza("mg.localhost"));
    // The filled-in values are written back to the packet as well as to the stanza, so the sender
    // knows the id it went out under.
    EXPECT_EQ(fresh.getTo(), "mg.localhost");
    ASSERT_EQ(fresh.getId().size(), 6u);
    EXPECT_EQ(iq->findAttribute("id"), fresh.getId());

    MPDataPacket kept("pub", "getid");
    kept.setId("abc");
    kept.setTo("other.localhost");
    iq.reset(kept.toStanza("mg.localhost"));
    EXPECT_EQ(iq->findAttribute("id"), "abc");
    EXPECT_EQ(iq->findAttribute("to"), "other.localhost");
    EXPECT_FALSE(iq->hasAttribute("from"));
}

// The two draws are joined as r1 + r2 * 32768, cut to 32 bits and printed as eight hex digits, of
// which the first six are kept. With r1 = 1 and r2 = 2 the sum is 65537, printed as 00010001, and
// the id is 000100.
TEST(DataPacket, GeneratedIdsAreTheTopSixHexDigitsOfTwoDraws) {
    srand(7);
    const unsigned long r1 = rand(), r2 = rand();
    char expected[16];
    // The cast to 32 bits keeps the text at eight digits. A longer sum from a 64-bit long would
    // shift which digits come first.
    snprintf(expected, sizeof(expected), "%08lx", static_cast<unsigned long>(static_cast<uint32_t>(r1 + r2 * 32768)));
    srand(7);
    EXPECT_EQ(MPDataPacket::generateId(), std::string(expected, 6));

    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = MPDataPacket::generateId();
        ASSERT_EQ(id.size(), 6u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // Ids may repeat. Six hex digits give 16,777,216 values, so repeats among 2000 are rare, and
    // the bound tolerates up to 99 of them.
    EXPECT_GT(seen.size(), 1900u);
}

// Component and command must both be direct children of mgxml, in either order, and may be empty.
// A missing or unknown iq type still gives a packet, with MP_IQ_NONE. Entities are decoded, the
// first data element wins over the second, and elements such as extra are passed over.
TEST(DataPacket, IncomingIqsReadAsFarAsTheyCarryAPacket) {
    struct Case {
        const char* xml;
        bool packet;
        const char* component = "";
        const char* command = "";
        int32_t type = MP_IQ_NONE;
        const char* from = "";
        const char* to = "";
        const char* id = "";
        const char* data = "";
    } cases[] = {
        {"<iq type='set' from='mg.localhost' to='alice@localhost/skarvel' id='7'><mgxml xmlns='mgxml'>"
         "<component>comm</component><command>chat</command><data>{\"a\":1}\n</data></mgxml></iq>",
         true, "comm", "chat", MP_IQ_SET, "mg.localhost", "alice@localhost/skarvel", "7", "{\"a\":1}\n"},
        {"<iq type='get' id='g'><mgxml xmlns='mgxml'><component>c</component><command>d</command></mgxml></iq>", true,
         "c", "d", MP_IQ_GET, "", "", "g", ""},
        {"<iq type='result' id='r'><mgxml xmlns='mgxml'><component>c</component><command>d</command></mgxml></iq>",
         true, "c", "d", MP_IQ_RESULT, "", "", "r", ""},
        {"<iq type='error' id='e'><mgxml xmlns='mgxml'><command>d</command><component>c</component>"
         "<error type='cancel'/></mgxml></iq>",
         true, "c", "d", MP_IQ_ERROR, "", "", "e", ""},
        {"<iq type='bogus'><mgxml xmlns='mgxml'><component>c</component><command>d</command></mgxml></iq>", true, "c",
         "d", MP_IQ_NONE, "", "", "", ""},
        {"<iq><mgxml xmlns='mgxml'><component/><command/><data/></mgxml></iq>", true, "", "", MP_IQ_NONE, "", "", "",
         ""},
        {"<iq type='set'><mgxml xmlns='mgxml'><component>&lt;&amp;&apos;&quot;&gt;</component><command>x</command>"
         "<data>[1,\n2]</data><data>second</data><extra/></mgxml><mgxml><component>other</component></mgxml></iq>",
         true, "<&'\">", "x", MP_IQ_SET, "", "", "", "[1,\n2]"},
        {"<iq type='set'><other xmlns='mgxml'><component>c</component><command>d</command></other></iq>", false},
        {"<iq type='set'><mgxml xmlns='mgxml'><component>c</component></mgxml></iq>", false},
        {"<iq type='set'><mgxml xmlns='mgxml'><command>d</command></mgxml></iq>", false},
        {"<iq type='set'><mgxml xmlns='mgxml'><x><component>c</component><command>d</command></x></mgxml></iq>", false},
        {"<iq type='set'/>", false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<gloox::Tag> iq = XmlElement::Parse(c.xml);
        ASSERT_TRUE(iq) << c.xml;
        std::unique_ptr<MPDataPacket> packet(parsePacketTag(*iq));
        // A null result means no packet. A mismatch ends the test, and the rows that expect null
        // skip the field checks.
        ASSERT_EQ(packet != nullptr, c.packet) << c.xml;
        if (!packet) continue;
        EXPECT_EQ(packet->getComponent(), c.component) << c.xml;
        EXPECT_EQ(packet->getCommand(), c.command) << c.xml;
        EXPECT_EQ(packet->getType(), c.type) << c.xml;
        EXPECT_EQ(packet->getFrom(), c.from) << c.xml;
        EXPECT_EQ(packet->getTo(), c.to) << c.xml;
        EXPECT_EQ(packet->getId(), c.id) << c.xml;
        EXPECT_EQ(packet->getData(), c.data) << c.xml;
    }
}

TEST(DataPacket, SentFormReadsBackAsThePacket) {
    MPDataPacket sent("tourney", "join & <go>");
    sent.setData("{\"name\":\"O'Brien \\\"the\\\" <b>\"}\n");
    // Wire gives sent its id and recipient, so it has to run before the id is compared below.
    std::unique_ptr<gloox::Tag> iq = XmlElement::Parse(Wire(sent, "mg.localhost"));
    ASSERT_TRUE(iq);
    std::unique_ptr<MPDataPacket> read(parsePacketTag(*iq));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getComponent(), sent.getComponent());
    EXPECT_EQ(read->getCommand(), sent.getCommand());
    EXPECT_EQ(read->getData(), sent.getData());
    EXPECT_EQ(read->getId(), sent.getId());
    EXPECT_EQ(read->getTo(), "mg.localhost");
    EXPECT_EQ(read->getType(), MP_IQ_SET);
}

TEST_F(CommaLocale, DataParsesAsJsonOrLeavesTheValueAlone) {
    // Empty text is a failure although null is a valid value. Comments are accepted, but text
    // after the first value, as in "1 2", is not, nor is a number such as 1.2.3.
    struct Case {
        const char* data;
        bool parses;
    } cases[] = {
        {"", false},        {"null\n", true},       {"{\"a\":2.5}\n", true},
        {"{\"a\":", false}, {"// note\n[1]", true}, {"{\"a\":1.2.3}", false},
        {"1 2", false},
    };
    for (const Case& c : cases) {
        MPDataPacket packet("c", "d");
        packet.setData(c.data);
        // The string is a marker: after a failed parse it must still be there, so a caller may set
        // a default beforehand.
        Json::Value out("untouched");
        EXPECT_EQ(packet.parseData(out), c.parses) << c.data;
        if (!c.parses) {
            EXPECT_EQ(out, Json::Value("untouched")) << c.data;
        }
    }
    MPDataPacket packet("c", "d");
    packet.setData("{\"a\":2.5}\n");
    Json::Value out;
    ASSERT_TRUE(packet.parseData(out));
    EXPECT_EQ(out["a"].asDouble(), 2.5);
}

TEST_F(CommaLocale, RecordTextsOfTheSetOperations) {
    struct Case {
        // Six significant digits are kept and trailing zeros dropped: 123456 stays whole, but
        // 1234567 is rounded to 1.23457e+06. The decimal sign has to be a point under the
        // fixture's locale too.
        double value;
        const char* text;
    } doubles[] = {{0.1, "0.1"},    {100.0, "100"}, {1234567.0, "1.23457e+06"}, {2.5, "2.5"}, {-0.5, "-0.5"},
                   {1e-5, "1e-05"}, {0.0, "0"},     {123456.0, "123456"}};
    MPPayload payload;
    for (const Case& c : doubles) {
        payload.setDouble("d", c.value);
        ASSERT_TRUE(payload.getField("d"));
        EXPECT_EQ(payload.getField("d")->text, c.text);
        EXPECT_EQ(payload.getField("d")->type, MP_FIELD_DOUBLE);
    }
    const std::pair<int, const char*> ints[] = {
        {-42, "-42"}, {0, "0"}, {1234567, "1234567"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
    for (const auto& [value, text] : ints) {
        payload.setInt("i", value);
        EXPECT_EQ(payload.getField("i")->text, text);
        EXPECT_EQ(payload.getField("i")->type, MP_FIELD_INT);
        EXPECT_EQ(mpIntText(value), text);
    }
    payload.setString("s", "");
    EXPECT_EQ(payload.getField("s")->text, "");
    EXPECT_EQ(payload.getField("s")->type, MP_FIELD_STRING);
    EXPECT_EQ(payload.fieldCount(), 3u);
}

TEST(Records, SettingANameAgainReplacesItsEntry) {
    MPPayload payload;
    MPPayload& same = payload.setInt("n", 1).setString("n", "x");
    EXPECT_EQ(&same, &payload);
    EXPECT_EQ(payload.fieldCount(), 1u);
    EXPECT_EQ(payload.getField("n")->text, "x");
    EXPECT_EQ(payload.getField("missing"), nullptr);
    // Looking up a missing name must not create an entry.
    EXPECT_EQ(payload.fieldCount(), 1u);
}

TEST(Records, WalkInByteOrderOfTheNames) {
    MPGameRecord record("game");
    // The order of insertion plays no part: the empty name sorts first, then B (66), a (97) and b
    // (98).
    record.setString("b", "2").setString("B", "1").setString("a", "3").setString("", "0");
    std::string order;
    for (const auto& entry : record) order += "[" + entry.second->name + "]";
    EXPECT_EQ(order, "[][B][a][b]");
}

// An entry put this way is filed under the record's own text and not under the field's name: alice
// for the player, match for the game, an empty string for a payload. The second call therefore
// replaces the first, leaving one entry that is named rank but found under alice. The setters file
// under the given name instead.
TEST(Records, PutFieldStoresUnderTheRecordsOwnText) {
    MPPlayerRecord player("id7", "alice");
    player.putField(std::make_unique<MPField>(MPField{"score", MP_FIELD_INT, "3"}));
    player.putField(std::make_unique<MPField>(MPField{"rank", MP_FIELD_INT, "4"}));
    EXPECT_EQ(player.fieldCount(), 1u);
    ASSERT_TRUE(player.getField("alice"));
    EXPECT_EQ(player.getField("alice")->name, "rank");
    EXPECT_EQ(player.getField("score"), nullptr);

    MPGameRecord game("match");
    game.putField(std::make_unique<MPField>(MPField{"x", MP_FIELD_STRING, "y"}));
    EXPECT_TRUE(game.getField("match"));
    MPPayload payload;
    payload.putField(std::make_unique<MPField>(MPField{"x", MP_FIELD_STRING, "y"}));
    EXPECT_TRUE(payload.getField(""));
}

TEST_F(CommaLocale, PayloadsBecomeCompactJson) {
    auto field = [](const char* name, MPFieldType type, const char* text) {
        return std::make_unique<MPField>(MPField{name, type, text});
    };
    MPPayload mixed;
    mixed.setInt("b", 7).setString("a", "x").setDouble("c", 2.5);
    // The names come out sorted, and of the three only the int becomes a JSON number; the double
    // goes out as a string.
    EXPECT_EQ(payloadText(mixed), "{\"a\":\"x\",\"b\":7,\"c\":\"2.5\"}\n");

    // Without fields the result is null and not an empty object.
    EXPECT_EQ(payloadText(MPPayload()), "null\n");
    EXPECT_EQ(payloadText(MPPayload().setString("n", "007")), "{\"n\":\"007\"}\n");
    EXPECT_EQ(payloadText(MPPayload().setString("q", "say \"hi\"\\\n\x01\xc3\xa9")),
              "{\"q\":\"say \\\"hi\\\"\\\\\\n\\u0001\\u00e9\"}\n");
    EXPECT_EQ(payloadText(MPPayload().setString("", "")), "{\"\":\"\"}\n");

    // Int texts read the way atoi reads them.
    const std::pair<const char*, const char*> ints[] = {{" 12abc", "12"}, {"abc", "0"}, {"-7", "-7"},   {"+3", "3"},
                                                        {"", "0"},        {"2.9", "2"}, {"\t\n 5", "5"}};
    // Leading white space is skipped and reading stops at the first character that does not fit: "
    // 12abc" gives 12, "2.9" gives 2, and text without digits gives 0.
    for (const auto& [text, json] : ints) {
        MPPayload payload;
        // A payload files this under an empty name, yet the JSON key is n, so keys are taken from
        // the field and not from the entry.
        payload.putField(field("n", MP_FIELD_INT, text));
        EXPECT_EQ(payloadText(payload), std::string("{\"n\":") + json + "}\n") << text;
    }
}

}  // namespace
