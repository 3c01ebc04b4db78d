// The packet handlers: which messages a data packet of each component posts, in order and
// with their payloads, and the indented payload text to the byte, also in a comma locale.
#include "im/packethandlers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <locale>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../plugin/commalocale.h"
#include "im/morrowgate/mpdatapacket.h"

namespace {

// One posted message as the receiver sees it: text messages by their text, flags by b.
struct Post {
    int32_t code;
    uint64_t a;
    uint64_t b;  // flags only
    std::string text;
    // Google Test compares the vectors of posts through this operator. All four fields count, so a
    // flag posted where a text is due fails even when code and a agree.
    bool operator==(const Post& other) const {
        return code == other.code && a == other.a && b == other.b && text == other.text;
    }
};

// Google Test prints a failed comparison through this operator. A set b marks a flag, and anything
// else prints as a text, even an empty one. Switching back to std::dec keeps a and b decimal after
// the hexadecimal code.
std::ostream& operator<<(std::ostream& os, const Post& p) {
    os << std::hex << "{0x" << p.code << std::dec << ", a " << p.a;
    return p.b ? os << ", b " << p.b << "}" : os << ", text \"" << p.text << "\"}";
}

// Decides whether RecordPost may read b as a pointer. A text code left out here would have its
// address recorded as a number and its copy leaked, while a flag code added here would make
// RecordPost read from address 1.
bool IsTextCode(int32_t code) {
    return code == PLUGIN_MSG_TOURNEY_EVENT_TEXT || code == PLUGIN_MSG_LFG_TEXT || code == PLUGIN_MSG_COMM_NOTICE_TEXT;
}

// Global because RecordPost is passed as a plain function pointer and cannot carry state of its
// own. Whoever reads it has to clear it first, or posts of an earlier test remain in it.
std::vector<Post> posts;
// Gets one entry for each post, kept apart so that the expected posts need not repeat the owner.
std::vector<znTessaroNP*> owners;

int RecordPost(znTessaroNP* owner, int32_t code, uint64_t a, uint64_t b) {
    owners.push_back(owner);
    if (IsTextCode(code)) {
        // The receiver owns the copy and frees it with delete[].
        char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(b));
        // The characters are copied into the std::string before the buffer is freed. b is recorded
        // as 0 because the address differs from run to run and could not be compared.
        posts.push_back({code, a, 0, text});
        delete[] text;
    } else {
        posts.push_back({code, a, b, ""});
    }
    return 0;
}

// Builds the expected form of a text post, with b as 0 just as RecordPost stores it.
Post Text(int32_t code, uint64_t a, const std::string& text) { return {code, a, 0, text}; }
// A flag post is expected to carry exactly 1 in b, so any other nonzero value fails the
// comparison.
Post Flag(int32_t code, uint64_t a) { return {code, a, 1, ""}; }

// A made-up address that is only compared and never dereferenced in these tests. It shows that the
// handler passes on the owner it got in Init.
znTessaroNP* const kOwner = reinterpret_cast<znTessaroNP*>(uintptr_t{0x5eed});

enum class Kind { Tourney, LFG, Comm };

std::unique_ptr<znPostingPacketHandler> MakeHandler(Kind kind) {
    std::unique_ptr<znPostingPacketHandler> handler;
    switch (kind) {
        case Kind::Tourney:
            handler.reset(new znTourneyPacketHandler());
            break;
        case Kind::LFG:
            handler.reset(new znLFGPacketHandler());
            break;
        case Kind::Comm:
            handler.reset(new znCommPacketHandler());
            break;
    }
    // Init has to come before any packet or notice, since a handler fresh from its constructor has
    // a null owner and a null post function.
    handler->Init(reinterpret_cast<void*>(uintptr_t{0x42}), kOwner, &RecordPost);
    return handler;
}

// Feeds one packet as the session manager does: the handler's own component, the packet's command.
std::vector<Post> Handle(Kind kind, const std::string& command, const std::string& data) {
    // Both lists still hold the posts of the previous call, and the result must cover this packet
    // alone.
    posts.clear();
    owners.clear();
    std::unique_ptr<znPostingPacketHandler> handler = MakeHandler(kind);
    morrowgate::MPDataPacket packet(handler->GetName(), command);
    packet.setData(data);
    handler->HandlePacket(packet.getCommand(), &packet);
    // The loop checks nothing when no message was posted, so the cases that expect silence pass
    // through it.
    for (znTessaroNP* owner : owners) EXPECT_EQ(owner, kOwner);
    // Returned as a copy, so the next call can clear the list without changing a result already
    // taken.
    return posts;
}

// The styled form of {"n":5}, shared by the cases that are about the command and not about the
// layout.
const char kNumberText[] = "{\n   \"n\" : 5\n}\n";

struct PacketCase {
    // Printed on failure and also turned into the test's name by CaseName, so it has to stay
    // unique after that conversion.
    const char* what;
    Kind kind;
    const char* command;
    const char* data;
    // An empty list means that the packet must post nothing at all.
    std::vector<Post> expected;
};

// For a known command, a payload without GR, or with exactly "1:1", gives one text post, and any
// other GR gives one flag. A payload that cannot be read gives both, flag first. The number in
// each post follows the command: boutstart gives 3 for Tourney, sendmessage gives 1 for Comm.
// Unknown commands and "invalid" give nothing, whatever the payload.
const PacketCase kPacketCases[] = {
    {"a known command without GR posts the text",
     Kind::Tourney,
     "boutstart",
     "{\"n\":5}",
     {Text(PLUGIN_MSG_TOURNEY_EVENT_TEXT, 3, kNumberText)}},
    {"GR 1:1 is one-to-one, and stays in the text",
     Kind::Tourney,
     "boutstart",
     "{\"GR\":\"1:1\",\"n\":5}",
     {Text(PLUGIN_MSG_TOURNEY_EVENT_TEXT, 3, "{\n   \"GR\" : \"1:1\",\n   \"n\" : 5\n}\n")}},
    {"any other GR text is a group",
     Kind::Tourney,
     "boutstart",
     "{\"GR\":\"1:n\",\"n\":5}",
     {Flag(PLUGIN_MSG_TOURNEY_EVENT, 3)}},
    {"GR compares whole: 1:1 with a blank is a group",
     Kind::Tourney,
     "start",
     "{\"GR\":\"1:1 \"}",
     {Flag(PLUGIN_MSG_TOURNEY_EVENT, 1)}},
    {"an empty GR is a group", Kind::Tourney, "matchplayeradd", "{\"GR\":\"\"}", {Flag(PLUGIN_MSG_TOURNEY_EVENT, 2)}},
    {"a null GR reads as the empty text", Kind::Tourney, "start", "{\"GR\":null}", {Flag(PLUGIN_MSG_TOURNEY_EVENT, 1)}},
    {"start", Kind::Tourney, "start", "{\"n\":5}", {Text(PLUGIN_MSG_TOURNEY_EVENT_TEXT, 1, kNumberText)}},
    {"matchplayeradd",
     Kind::Tourney,
     "matchplayeradd",
     "{\"n\":5}",
     {Text(PLUGIN_MSG_TOURNEY_EVENT_TEXT, 2, kNumberText)}},
    {"a command of another component is unknown here", Kind::Tourney, "sendmessage", "{\"n\":5}", {}},

    {"no payload: the flag, then the empty text",
     Kind::LFG,
     "cancelnotification",
     "",
     {Flag(PLUGIN_MSG_LFG, 2), Text(PLUGIN_MSG_LFG_TEXT, 2, "")}},
    {"a payload that is no JSON: the flag, then the empty text",
     Kind::LFG,
     "gamenotification",
     "{\"GR\":\"x\",",
     {Flag(PLUGIN_MSG_LFG, 1), Text(PLUGIN_MSG_LFG_TEXT, 1, "")}},
    {"a malformed number is no JSON",
     Kind::LFG,
     "gamenotification",
     "{\"n\":1.2.3}",
     {Flag(PLUGIN_MSG_LFG, 1), Text(PLUGIN_MSG_LFG_TEXT, 1, "")}},
    {"gamenotification", Kind::LFG, "gamenotification", "{\"n\":5}", {Text(PLUGIN_MSG_LFG_TEXT, 1, kNumberText)}},
    {"cancelnotification", Kind::LFG, "cancelnotification", "{\"n\":5}", {Text(PLUGIN_MSG_LFG_TEXT, 2, kNumberText)}},
    {"an array payload has no GR",
     Kind::LFG,
     "gamenotification",
     "[\"GR\",1]",
     {Text(PLUGIN_MSG_LFG_TEXT, 1, "[ \"GR\", 1 ]\n")}},
    {"a string payload has no GR", Kind::LFG, "gamenotification", "\"GR\"", {Text(PLUGIN_MSG_LFG_TEXT, 1, "\"GR\"\n")}},
    {"GR deeper down does not count",
     Kind::LFG,
     "gamenotification",
     "{\"m\":{\"GR\":\"x\"}}",
     {Text(PLUGIN_MSG_LFG_TEXT, 1, "{\n   \"m\" : {\n      \"GR\" : \"x\"\n   }\n}\n")}},

    {"commands are case-sensitive", Kind::Comm, "Sendmessage", "{\"n\":5}", {}},
    {"the whole command must match", Kind::Comm, "sendmessage ", "{\"n\":5}", {}},
    {"a prefix of a command is unknown", Kind::Comm, "send", "{\"n\":5}", {}},
    {"invalid posts nothing", Kind::Comm, "invalid", "{\"n\":5}", {}},
    {"invalid posts nothing for a group either", Kind::Comm, "invalid", "{\"GR\":\"x\"}", {}},
    {"an unknown command posts nothing for a group", Kind::Comm, "ping", "{\"GR\":\"x\"}", {}},
    {"an unknown command posts nothing without payload", Kind::Comm, "ping", "", {}},
    {"GR true is a group", Kind::Comm, "sendmessage", "{\"GR\":true}", {Flag(PLUGIN_MSG_COMM_NOTICE, 1)}},
    {"GR false is a group", Kind::Comm, "sendmessage", "{\"GR\":false}", {Flag(PLUGIN_MSG_COMM_NOTICE, 1)}},
    {"GR 5 is a group", Kind::Comm, "sendmessage", "{\"GR\":5}", {Flag(PLUGIN_MSG_COMM_NOTICE, 1)}},
    {"GR 1.5 is a group", Kind::Comm, "sendmessage", "{\"GR\":1.5}", {Flag(PLUGIN_MSG_COMM_NOTICE, 1)}},
    {"GR an array holding 1:1 is a group",
     Kind::Comm,
     "sendmessage",
     "{\"GR\":[\"1:1\"]}",
     {Flag(PLUGIN_MSG_COMM_NOTICE, 1)}},
    {"GR {} is a group", Kind::Comm, "sendmessage", "{\"GR\":{}}", {Flag(PLUGIN_MSG_COMM_NOTICE, 1)}},
    {"members come out in byte order",
     Kind::Comm,
     "sendmessage",
     "{\"b\":1,\"a\":2}",
     {Text(PLUGIN_MSG_COMM_NOTICE_TEXT, 1, "{\n   \"a\" : 2,\n   \"b\" : 1\n}\n")}},
    {"a zero byte in a string stays escaped",
     Kind::Comm,
     "sendmessage",
     "{\"s\":\"a\\u0000b\"}",
     {Text(PLUGIN_MSG_COMM_NOTICE_TEXT, 1, "{\n   \"s\" : \"a\\u0000b\"\n}\n")}},
    {"an empty object", Kind::Comm, "sendmessage", "{}", {Text(PLUGIN_MSG_COMM_NOTICE_TEXT, 1, "{}\n")}},
};

// Google Test finds this by argument lookup. Without it, a case would be shown as the raw bytes of
// the struct.
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.what; }

class PacketHandlers : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketHandlers, PostTheMessagesOfThePacketInOrder) {
    const PacketCase& c = GetParam();
    EXPECT_EQ(Handle(c.kind, c.command, c.data), c.expected) << c.what;
}

// Google Test takes only letters, digits and underscores in these names and refuses duplicates.
// "GR 1.5 is a group" becomes "GR_1_5_is_a_group", so two descriptions that differ only in
// punctuation would collide.
std::string CaseName(const testing::TestParamInfo<PacketCase>& info) {
    std::string name;
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // outside ASCII can have.
    for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Packets, PacketHandlers, testing::ValuesIn(kPacketCases), CaseName);

TEST(PacketHandlerNames, EachHandlerServesItsComponent) {
    EXPECT_EQ(znTourneyPacketHandler().GetName(), "tourney");
    EXPECT_EQ(znLFGPacketHandler().GetName(), "lfgame");
    EXPECT_EQ(znCommPacketHandler().GetName(), "comm");
    // A name given to the constructor replaces the default component name.
    znCommPacketHandler named("other");
    EXPECT_EQ(named.GetName(), "other");
    EXPECT_EQ(named.context, nullptr);
    EXPECT_EQ(named.owner, nullptr);
    EXPECT_EQ(named.postMessage, nullptr);
}

// Calls NotifyGroup directly, without a packet. Only posts is cleared, which is enough because
// owners is not checked here and Handle empties it before its own check.
TEST(PacketHandlerNotices, NotifyGroupPostsTheFlagForAKnownCommandOnly) {
    posts.clear();
    std::unique_ptr<znPostingPacketHandler> handler = MakeHandler(Kind::LFG);
    handler->NotifyGroup("cancelnotification", nullptr);  // the packet is not read
    handler->NotifyGroup("invalid", nullptr);
    handler->NotifyGroup("other", nullptr);
    EXPECT_EQ(posts, (std::vector<Post>{Flag(PLUGIN_MSG_LFG, 2)}));
}

class PacketTextInACommaLocale : public CommaLocale {};

// The old styled layout: three blanks per level, " : " between name and value, arrays of
// scalars on one line, nested containers on lines of their own, a line feed at the end;
// reals as "%.16g" with ".".
TEST_F(PacketTextInACommaLocale, TheTextIsTheStyledLayoutToTheByte) {
    // The members stand out of order on purpose, so the result also proves the sorting. 0.1 would
    // show as 0.10000000000000001 with 17 digits, which pins the precision at 16.
    const std::string payload =
        "{\"name\":\"Spring Cup\",\"id\":12,\"ratio\":0.1,\"third\":0.3333333333333333,\"big\":1e20,"
        "\"scores\":[1,2.5,-3],\"teams\":[{\"tag\":\"A\",\"seed\":1},{}],\"open\":true,\"note\":null,"
        "\"quote\":\"a\\\"b\\\\c\\n\\u00e9\\u0001\\ud83d\\ude00/\",\"empty\":{},\"none\":[],\"grid\":[[1,2],[3]]}";
    // "scores" stays on one line, while "grid" and "teams" break because they hold containers,
    // even an empty one. The escapes for non-ASCII and control characters come back as escapes,
    // and the slash stays plain.
    const std::string expected =
        "{\n"
        "   \"big\" : 1e+20,\n"
        "   \"empty\" : {},\n"
        "   \"grid\" : [\n"
        "      [ 1, 2 ],\n"
        "      [ 3 ]\n"
        "   ],\n"
        "   \"id\" : 12,\n"
        "   \"name\" : \"Spring Cup\",\n"
        "   \"none\" : [],\n"
        "   \"note\" : null,\n"
        "   \"open\" : true,\n"
        "   \"quote\" : \"a\\\"b\\\\c\\n\\u00e9\\u0001\\ud83d\\ude00/\",\n"
        "   \"ratio\" : 0.1,\n"
        "   \"scores\" : [ 1, 2.5, -3 ],\n"
        "   \"teams\" : [\n"
        "      {\n"
        "         \"seed\" : 1,\n"
        "         \"tag\" : \"A\"\n"
        "      },\n"
        "      {}\n"
        "   ],\n"
        "   \"third\" : 0.3333333333333333\n"
        "}\n";
    EXPECT_EQ(Handle(Kind::Tourney, "start", payload),
              (std::vector<Post>{Text(PLUGIN_MSG_TOURNEY_EVENT_TEXT, 1, expected)}));
}

// "1:1" keeps the packet out of the group branch, so its text is posted. The exponent comes back
// with two digits, -1.5e-7 as -1.5e-07, and a decimal comma from the locale would make the text
// invalid JSON.
TEST_F(PacketTextInACommaLocale, RealsInTheGroupTestAndTheTextKeepTheirPoint) {
    EXPECT_EQ(
        Handle(Kind::Comm, "sendmessage", "{\"GR\":\"1:1\",\"x\":-1.5e-7}"),
        (std::vector<Post>{Text(PLUGIN_MSG_COMM_NOTICE_TEXT, 1, "{\n   \"GR\" : \"1:1\",\n   \"x\" : -1.5e-07\n}\n")}));
}

}  // namespace
