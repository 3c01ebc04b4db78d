// The protocol client on the library's own iq dispatch: which iqs become packets, who hears
// them and in what order, the fatal double registration, and sends without a connection.
#include "im/morrowgate/mpclient.h"
#include "morrowgate_xml.h"
#include "skarvel_settings.h"

#include <gloox/tag.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace morrowgate;

namespace {

// One packet as one handler heard it. The fields are copies, so the checks do not need the packet
// after the call, and who tells apart handlers sharing a log.
struct Heard {
    std::string who;
    std::string component, command, from, to, id, data;
    int32_t type;
};

class Recorder : public MPHandler {
public:
    // The log is held by reference and shared between recorders, which is what makes the order of
    // calls visible, so it must outlive each recorder.
    Recorder(std::string name, std::vector<Heard>& log) : name(std::move(name)), log(log) {}
    void handleDataPacket(const MPDataPacket& p) override {
        log.push_back(
            {name, p.getComponent(), p.getCommand(), p.getFrom(), p.getTo(), p.getId(), p.getData(), p.getType()});
    }

private:
    std::string name;
    std::vector<Heard>& log;
};

// Hands an iq to the client as its stream parser would.
void Receive(MPClient& client, const std::string& xml) {
    // The tag belongs to this function and is gone when it returns, and the tests read the log
    // straight afterwards, so handlers have to run inside handleTag. A failed ASSERT leaves only
    // this helper, and the calling test goes on.
    std::unique_ptr<gloox::Tag> tag = XmlElement::Parse(xml);
    ASSERT_TRUE(tag) << xml;
    client.handleTag(tag.get());
}

std::string Iq(const std::string& type, const std::string& inner) {
    return "<iq type='" + type + "' from='mg.localhost' to='alice@localhost/skarvel' id='q1'>" + inner + "</iq>";
}

const char kPacket[] = "<mgxml xmlns='mgxml'><component>comm</component><command>chat</command></mgxml>";

std::string Order(const std::vector<Heard>& log) {
    std::string order;
    for (const Heard& h : log) order += h.who;
    return order;
}

TEST(MPClient, HandlersHearEveryPacketInRegistrationOrder) {
    MPClient client("");
    std::vector<Heard> log;
    Recorder a("a", log), b("b", log), never("n", log);
    // Null and unregistered handlers must leave the list as it is: the next packet still gives
    // exactly "ab".
    client.registerHandler(nullptr);
    client.registerHandler(&a);
    client.registerHandler(&b);
    client.removeHandler(nullptr);
    client.removeHandler(&never);
    Receive(client, Iq("set", kPacket));
    EXPECT_EQ(Order(log), "ab");

    // Coming back puts a handler at the end, hence "ba". The removal has to come first, since
    // registering a handler that is still listed is fatal.
    client.removeHandler(&a);
    client.registerHandler(&a);
    log.clear();
    Receive(client, Iq("set", kPacket));
    EXPECT_EQ(Order(log), "ba");

    client.removeHandler(&a);
    client.removeHandler(&b);
    log.clear();
    Receive(client, Iq("set", kPacket));
    EXPECT_TRUE(log.empty());
}

TEST(MPClient, RegisteringAHandlerTwiceEndsTheProcess) {
    // The statement runs in a child process, so the test program survives it. The empty pattern
    // matches whatever is printed, which leaves the death itself as the only condition.
    EXPECT_DEATH(
        {
            MPClient client("");
            std::vector<Heard> log;
            Recorder a("a", log);
            client.registerHandler(&a);
            client.registerHandler(&a);
        },
        "");
}

TEST(MPClient, EveryIqTypeCarriesItsPacket) {
    const std::pair<const char*, int32_t> types[] = {
        {"get", MP_IQ_GET}, {"set", MP_IQ_SET}, {"result", MP_IQ_RESULT}, {"error", MP_IQ_ERROR}};
    MPClient client("");
    std::vector<Heard> log;
    Recorder a("a", log);
    client.registerHandler(&a);
    for (const auto& [type, code] : types) {
        log.clear();
        Receive(client, Iq(type,
                           "<mgxml xmlns='mgxml'><component>lfgame</component><command>list</command>"
                           "<data>{\"n\":1}\n</data></mgxml>"));
        ASSERT_EQ(log.size(), 1u) << type;
        EXPECT_EQ(log[0].type, code) << type;
        EXPECT_EQ(log[0].component, "lfgame");
        EXPECT_EQ(log[0].command, "list");
        EXPECT_EQ(log[0].from, "mg.localhost");
        EXPECT_EQ(log[0].to, "alice@localhost/skarvel");
        EXPECT_EQ(log[0].id, "q1");
        EXPECT_EQ(log[0].data, "{\"n\":1}\n");
    }
}

TEST(MPClient, IqsThatCarryNoPacketReachNoHandler) {
    // Each entry falls short in its own way: wrong element name, no command, no component, neither
    // of them, wrong namespace, another protocol's query, and no child.
    const char* const inners[] = {
        "<other xmlns='mgxml'><component>c</component><command>d</command></other>",
        "<mgxml xmlns='mgxml'><component>c</component></mgxml>",
        "<mgxml xmlns='mgxml'><command>d</command></mgxml>",
        "<mgxml xmlns='mgxml'/>",
        "<mgxml xmlns='other'><component>c</component><command>d</command></mgxml>",
        "<query xmlns='jabber:iq:version'/>",
        "",
    };
    MPClient client("");
    std::vector<Heard> log;
    Recorder a("a", log);
    client.registerHandler(&a);
    for (const char* inner : inners) {
        Receive(client, Iq("set", inner));
        EXPECT_TRUE(log.empty()) << inner;
    }
}

TEST(MPClient, AnIqWithSeveralMgxmlChildrenIsOnePacket) {
    MPClient client("");
    std::vector<Heard> log;
    Recorder a("a", log);
    client.registerHandler(&a);
    // The x element shares the namespace but not the name, so it must be passed over, and the
    // second of the two packets must not cause another call.
    Receive(client, Iq("set", std::string("<x xmlns='mgxml'/>") + kPacket + kPacket));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, "chat");
}

// A handler that leaves from inside its own call.
class Leaver : public MPHandler {
public:
    explicit Leaver(MPClient& client) : client(client) {}
    void handleDataPacket(const MPDataPacket&) override {
        ++calls;
        // This changes the handler list while the client is still delivering to it.
        client.removeHandler(this);
    }
    MPClient& client;
    int calls = 0;
};

TEST(MPClient, AHandlerLeavingDuringItsCallEndsTheWalkSafely) {
    MPClient client("");
    Leaver leaver(client);
    client.registerHandler(&leaver);
    Receive(client, Iq("set", kPacket));
    // The second iq proves that the removal took hold, as calls stays at 1. With a single handler
    // the test does not tell whether others later in the list would still hear the packet.
    Receive(client, Iq("set", kPacket));
    EXPECT_EQ(leaver.calls, 1);
}

TEST(MPClient, SendsWithoutAConnectionReturnTheirIdsAndAreLost) {
    MPClient client("");
    EXPECT_EQ(client.getComponentJid(), SKARVEL_XMPP_SKARVEL_COMPONENT);
    client.setComponentJid("mg.localhost");
    EXPECT_EQ(client.getComponentJid(), "mg.localhost");
    const std::string plain = client.sendPacket("pub", "getid");
    const std::string full = client.sendDataPacket("pub", "getid", MPPayload().setString("player_nick", "alice"));
    const std::string empty = client.sendDataPacket("pub", "getid", MPPayload());
    for (const std::string& id : {plain, full, empty}) {
        EXPECT_EQ(id.size(), 6u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    MPDataPacket packet("c", "d");
    packet.setId("own");
    // An id that is already set is kept, but the component JID is written into the packet's empty
    // recipient, so the caller's object is changed.
    EXPECT_EQ(client.send(packet), "own");
    EXPECT_EQ(packet.getTo(), "mg.localhost");
    client.ping(gloox::JID("localhost"));
}

TEST(MPClient, TheAccountConstructorsBuildTheirJid) {
    MPClient parts("bob", "pw", "localhost", "skarvel", 5223);
    EXPECT_EQ(parts.jid().full(), "bob@localhost/skarvel");
    EXPECT_EQ(parts.password(), "pw");
    EXPECT_EQ(parts.port(), 5223);
    MPClient whole(gloox::JID("ann@localhost/r"), "secret");
    EXPECT_EQ(whole.jid().full(), "ann@localhost/r");
    EXPECT_EQ(whole.password(), "secret");
    EXPECT_EQ(whole.getComponentJid(), SKARVEL_XMPP_SKARVEL_COMPONENT);
}

TEST(MPClient, StoresLiveOnTheClient) {
    MPClient client("");
    client.setGameValue("a", 5);
    client.setPlayerValue("nick", "id", "k", "s", std::string("v"));
    EXPECT_EQ(client.gameJson(), "{\"a\":5}\n");
    // The key and sub-key become nested objects. The nick is not in this JSON and is read from the
    // player store instead.
    EXPECT_EQ(client.playerJson("id"), "{\"k\":{\"s\":\"v\"}}\n");
    EXPECT_EQ(client.playerStore().players().at("id").nick, "nick");
    client.clearPlayers();
    // A player who is not in the store gives the JSON text null and not an empty string.
    EXPECT_EQ(client.playerJson("id"), "null\n");
}

}  // namespace
