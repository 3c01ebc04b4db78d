// The protocol client against a real ejabberd with a XEP-0114 component of ours: data packets
// both ways in their exact wire form, received packets never answered, and packets sent
// without a connection lost without harm.
#include "ejabberdserver.h"
#include "im/morrowgate/mpclient.h"
#include "im/xmpp/connectionlistener.h"
#include "mgxmltaken.h"
#include "morrowgate_xml.h"
#include "trustedtestca.h"
#include "xmpppeers.h"

#include <gloox/iq.h>
#include <gloox/iqhandler.h>
#include <gloox/loghandler.h>
#include <gloox/stanzaextension.h>
#include <gloox/tag.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace morrowgate;

namespace {

// The exact text of every stanza a client writes to its stream.
class Outgoing : public gloox::LogHandler {
public:
    void handleLog(gloox::LogLevel, gloox::LogArea area, const std::string& message) override {
        // Each call appends one entry, so a test can note xml.size() before it acts and compare
        // the entries from that index on.
        if (area == gloox::LogAreaXmlOutgoing) xml.push_back(message);
    }
    std::vector<std::string> xml;
};

// Takes "mgxml" iqs at the component, so that its library answers them with no error.
class IqTaker : public gloox::IqHandler {
public:
    // In gloox, true marks the iq as handled. With false the library would answer a set or get
    // with an error, and that error would reach the client as an extra packet.
    bool handleIq(const gloox::IQ&) override { return true; }
    void handleIqID(const gloox::IQ&, int) override {}
};

// Copies each packet in arrival order, because the reference given to the handler need not outlive
// the call.
class Recorder : public MPHandler {
public:
    void handleDataPacket(const MPDataPacket& packet) override { packets.push_back(packet); }
    std::vector<MPDataPacket> packets;
};

class Listener : public skxmpp::ConnectionListener {
public:
    void onConnect() override { connected = true; }
    // Both flags fall together. If rosterFilled stayed true, a second Connect() in the same test
    // would return at once, before the new session was up.
    void onDisconnect(gloox::ConnectionError) override { connected = rosterFilled = false; }
    bool onTLSConnect(const gloox::CertInfo& info) override { return skxmpp::certificateVerified(info); }
    void onRosterFilled() override { rosterFilled = true; }
    bool connected = false;
    bool rosterFilled = false;
};

// One server serves the whole suite, while client, component and recorders are new for each test.
// SetUp connects the component but only configures the client: each test calls Connect() when it
// wants the session, since one of them must send before there is any.
class MorrowgateServers : public testing::Test {
protected:
    // A fatal assertion here only leaves this function. If Start fails, server is already
    // allocated but not running, hence the test for both the pointer and Running() in SetUp.
    static void SetUpTestSuite() {
        server = new EjabberdServer();
        std::string error;
        ASSERT_TRUE(server->Start(&error)) << error;
        ASSERT_TRUE(server->RegisterUser("alice", "pw", &error)) << error;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server && server->Running());
        component = std::make_unique<XmppComponent>(*server);
        // gloox finds the handler of an iq by the type of a registered extension it parsed from
        // it, so extension and handler must agree on kType. The component owns the extension from
        // here on, but not the handler.
        component->component().registerStanzaExtension(new MgxmlTaken());
        component->component().registerIqHandler(&taker, MgxmlTaken::kType);
        ASSERT_TRUE(component->Connect());
        client.setServer(server->Host());
        client.setPort(server->ClientPort());
        client.setUsername("alice");
        client.setPassword("pw");
        client.setResource("skarvel");
        client.setComponentJid(server->ComponentDomain());
        client.registerConnectionListener(&listener);
        client.registerHandler(&recorder);
        client.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlOutgoing, &outgoing);
    }
    // The listeners are declared after client and so are destroyed before it. They must be
    // unregistered here, or client would still hold pointers to dead objects during its own
    // destruction. The disconnect comes while listener is still registered.
    void TearDown() override {
        client.removeHandler(&recorder);
        client.disconnect();
        component->component().removeIqHandler(&taker, MgxmlTaken::kType);
        component.reset();
        client.removeConnectionListener(&listener);
        client.logInstance().removeLogHandler(&outgoing);
    }

    void Connect() {
        // With false the call doesn't wait for the login, which goes on in the recv calls of Pump.
        // A failed assertion ends only this helper, not the test that called it.
        ASSERT_TRUE(client.connect(false));
        ASSERT_TRUE(Pump([&] { return listener.rosterFilled; }))
            << "session (with its roster and presence) and component up";
    }

    // Runs both streams until done() holds, for at most ten seconds.
    bool Pump(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tested before the clock, so one that already holds costs no receive,
        // and one met in the last round still counts.
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Both streams share this thread, so each gets a short turn. A long wait on one would
            // hold up the other, whose traffic it may be waiting for.
            client.recv(10000);
            component->Pump(10);
        }
        return true;
    }

    // The iqs the component received so far.
    std::vector<std::string> ComponentIqs() const {
        std::vector<std::string> iqs;
        // Recorder() is the component's own list of received XML, not the Recorder class above.
        // Only texts starting with "<iq " pass, so a presence or message isn't counted.
        for (const std::string& xml : component->Recorder().Received())
            if (xml.compare(0, 4, "<iq ") == 0) iqs.push_back(xml);
        return iqs;
    }

    // Runs both streams until the component has received a closing packet, and returns every
    // iq it received before that one.
    std::vector<std::string> UntilDone() {
        // The closing packet makes it possible to prove that something did not arrive without
        // waiting out a timeout: XMPP keeps the order between two parties, so whatever was sent
        // earlier has arrived once this id shows up. It also adds a stanza to outgoing, so checks
        // on that list come first.
        const std::string id = client.sendPacket("test", "done");
        const std::string mark = "id='" + id + "'";
        EXPECT_TRUE(Pump([&] { return !component->Recorder().Find({mark, "<command>done</command>"}).empty(); }));
        std::vector<std::string> before;
        for (const std::string& iq : ComponentIqs()) {
            if (iq.find(mark) != std::string::npos) break;
            before.push_back(iq);
        }
        return before;
    }

    // Sends an element from the component to the client's full JID.
    void FromComponent(const std::string& type, const std::string& id, const std::string& inner) {
        auto* iq = new gloox::Tag("iq");
        iq->addAttribute("type", type);
        iq->addAttribute("from", server->ComponentDomain());
        iq->addAttribute("to", "alice@" + server->Host() + "/skarvel");
        iq->addAttribute("id", id);
        // addChild takes ownership, so release() must give the element up; otherwise it would be
        // deleted twice.
        if (!inner.empty()) iq->addChild(XmlElement::Parse(inner).release());
        component->Send(iq);
    }

    static EjabberdServer* server;
    TrustedTestCa trust;  // before the client, which takes the CAs when it is made
    MPClient client{""};
    Listener listener;
    Recorder recorder;
    Outgoing outgoing;
    IqTaker taker;
    std::unique_ptr<XmppComponent> component;
};

EjabberdServer* MorrowgateServers::server = nullptr;

// Escapes nothing: callers pass text already in XML form, such as "a&amp;b" for the component a&b.
// Empty data leaves the data element out altogether, which differs from an empty payload, sent as
// "null\n".
std::string Mgxml(const std::string& component, const std::string& command, const std::string& data) {
    return "<mgxml xmlns='mgxml'><component>" + component + "</component><command>" + command + "</command>" +
           (data.empty() ? "" : "<data>" + data + "</data>") + "</mgxml>";
}

TEST_F(MorrowgateServers, PacketsReachTheComponentInTheirExactWireForm) {
    Connect();
    const size_t before = outgoing.xml.size();
    MPPayload payload;
    payload.setString("player_nick", "alice").setString("quote", "O'Brien \"<b>\" & \xc3\xa9").setInt("n", -3);
    const std::string withData = client.sendDataPacket("pub", "getid", payload);
    const std::string withoutData = client.sendPacket("servertools", "ipdiscovery");
    const std::string emptyPayload = client.sendDataPacket("a&b", "<c>", MPPayload());
    const std::string to = " to='" + server->ComponentDomain() + "' id='";
    const std::string wire[] = {
        "<iq type='set'" + to + withData + "'>" +
            Mgxml("pub", "getid",
                  "{&quot;n&quot;:-3,&quot;player_nick&quot;:&quot;alice&quot;,&quot;quote&quot;:&quot;O&apos;Brien "
                  "\\&quot;&lt;b&gt;\\&quot; &amp; \\u00e9&quot;}\n") +
            "</iq>",
        "<iq type='set'" + to + withoutData + "'>" + Mgxml("servertools", "ipdiscovery", "") + "</iq>",
        "<iq type='set'" + to + emptyPayload + "'>" + Mgxml("a&amp;b", "&lt;c&gt;", "null\n") + "</iq>",
    };
    // Must be fatal, because the loop below indexes three entries past before.
    ASSERT_EQ(outgoing.xml.size(), before + 3);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(outgoing.xml[before + i], wire[i]);

    const std::vector<std::string> received = UntilDone();
    ASSERT_EQ(received.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The server adds a from attribute on the way, so the received text can't equal the sent
        // one. Both are parsed, and attributes and the mgxml child are compared one by one.
        std::unique_ptr<gloox::Tag> sent = XmlElement::Parse(wire[i]);
        std::unique_ptr<gloox::Tag> got = XmlElement::Parse(received[i]);
        ASSERT_TRUE(sent && got) << received[i];
        EXPECT_EQ(got->findAttribute("type"), "set");
        EXPECT_EQ(got->findAttribute("to"), server->ComponentDomain());
        EXPECT_EQ(got->findAttribute("id"), sent->findAttribute("id"));
        EXPECT_EQ(got->findAttribute("from"), "alice@" + server->Host() + "/skarvel");
        ASSERT_TRUE(got->findChild("mgxml"));
        EXPECT_EQ(got->findChild("mgxml")->xml(), sent->findChild("mgxml")->xml());
    }
}

TEST_F(MorrowgateServers, ComponentPacketsReachTheHandlerAndAreNeverAnswered) {
    Connect();
    const size_t before = outgoing.xml.size();
    const char* const types[] = {"set", "get", "result", "error"};
    // The type also serves as command, in the id and in the data, so a mixed-up packet shows in
    // several fields. For "get" the id is "c-get" and the data {"t":"get"}.
    for (const char* type : types)
        FromComponent(type, std::string("c-") + type,
                      Mgxml("comm", type, std::string("{&quot;t&quot;:&quot;") + type + "&quot;}\n"));
    // Neither of these may reach the handler: the first has no command, the second has the right
    // namespace but another element name. They are a set and a get, the types gloox answers with
    // an error when nobody takes them.
    FromComponent("set", "broken-1", "<mgxml xmlns='mgxml'><component>comm</component></mgxml>");
    FromComponent("get", "broken-2", "<other xmlns='mgxml'/>");
    FromComponent("set", "last", Mgxml("lfgame", "list", ""));
    // "last" was sent last on the same stream, so its arrival means the six before it were
    // processed. The empty() test guards back().
    ASSERT_TRUE(Pump([&] { return !recorder.packets.empty() && recorder.packets.back().getId() == "last"; }));

    // Four typed packets and "last" make five; the two broken ones are missing.
    ASSERT_EQ(recorder.packets.size(), 5u);
    const int32_t codes[] = {MP_IQ_SET, MP_IQ_GET, MP_IQ_RESULT, MP_IQ_ERROR};
    for (size_t i = 0; i < 4; ++i) {
        const MPDataPacket& p = recorder.packets[i];
        EXPECT_EQ(p.getComponent(), "comm");
        EXPECT_EQ(p.getCommand(), types[i]);
        EXPECT_EQ(p.getType(), codes[i]);
        EXPECT_EQ(p.getId(), std::string("c-") + types[i]);
        EXPECT_EQ(p.getFrom(), server->ComponentDomain());
        EXPECT_EQ(p.getTo(), "alice@" + server->Host() + "/skarvel");
        EXPECT_EQ(p.getData(), std::string("{\"t\":\"") + types[i] + "\"}\n");
        Json::Value data;
        EXPECT_TRUE(p.parseData(data));
    }
    EXPECT_EQ(recorder.packets[4].getData(), "");

    // Nothing went back: the component hears the closing packet and nothing before it.
    for (size_t i = before; i < outgoing.xml.size(); ++i) ADD_FAILURE() << "sent: " << outgoing.xml[i];
    EXPECT_TRUE(UntilDone().empty());
}

TEST_F(MorrowgateServers, APacketSentWithoutAConnectionIsLostWithoutHarm) {
    // The id is made and returned even though nothing can be sent, so a caller can't tell from it
    // that the packet was lost.
    const std::string early = client.sendDataPacket("pub", "getid", MPPayload().setString("player_nick", "alice"));
    EXPECT_EQ(early.size(), 6u);
    EXPECT_TRUE(outgoing.xml.empty());
    Connect();
    // An empty result shows that the early packet was dropped, not queued until the login.
    EXPECT_TRUE(UntilDone().empty());

    client.disconnect();
    const std::string late = client.sendPacket("pub", "getid");
    EXPECT_EQ(late.size(), 6u);
    // Without this, the closing packet of the first session would still be listed ahead of the
    // second one, and UntilDone would return it as an unexpected iq.
    component->Recorder().Clear();
    Connect();
    EXPECT_TRUE(UntilDone().empty());
}

}  // namespace
