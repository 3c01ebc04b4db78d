// skxmpp::Client against our scripted server with zlib stream compression (XEP-0138): the library
// takes it where the server offers it, and a flood that compresses into little wire is parsed at
// most one read budget of plain text per receive, in order.
#include <gloox/message.h>
#include <gloox/messagehandler.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "im/xmpp/client.h"
#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/tcpconnection.h"
#include "scriptedxmppserver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Logs in as user@localhost/skarvel and keeps the chat bodies in the order they came.
class FloodClient : public skxmpp::ConnectionListener, public gloox::MessageHandler {
public:
    explicit FloodClient(int port) : client(gloox::JID("user@" + ScriptedXmppServer::Host() + "/skarvel"), "pw", port) {
        client.registerConnectionListener(this);
        client.registerMessageHandler(this);
        client.connect(false);
    }
    ~FloodClient() override {
        client.removeMessageHandler(this);
        client.removeConnectionListener(this);
        client.disconnect();
    }
    // Receives until that many messages came or the session ended (at most timeoutMs); the most
    // messages one receive delivered.
    size_t ReceiveUntil(size_t messages, int timeoutMs) {
        size_t most = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (bodies.size() < messages && disconnects == 0 && Clock::now() < until) {
            const size_t before = bodies.size();
            client.recv(10000);
            most = std::max(most, bodies.size() - before);
        }
        return most;
    }

    void onConnect() override {}
    void onRosterFilled() override { filled = true; }
    void onDisconnect(gloox::ConnectionError) override { ++disconnects; }
    bool onTLSConnect(const gloox::CertInfo& info) override { return skxmpp::certificateVerified(info); }
    void handleMessage(const gloox::Message& msg, gloox::MessageSession*) override {
        if (msg.subtype() == gloox::Message::Chat) bodies.push_back(msg.body());
    }

    bool filled = false;
    int disconnects = 0;
    std::vector<std::string> bodies;

private:
    skxmpp::Client client;
};

TEST(CompressedStream, AFloodIsParsedAtMostOneReadBudgetPerReceiveInOrder) {
    const int flood = 30000;
    ScriptedXmppOptions options = ScriptedXmppOptions::Scenario("flood");
    options.compress = true;
    options.messages = flood;
    ScriptedXmppServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &error)) << error;
    skxmpp::SetTrustedCaFile(ScriptedXmppServer::TestCaFile());
    FloodClient session(server.Port());
    const size_t most = session.ReceiveUntil(flood, 20000);
    skxmpp::SetTrustedCaFile("");
    EXPECT_TRUE(server.Saw("compressed")) << server.LogText();
    EXPECT_TRUE(session.filled);
    EXPECT_EQ(session.disconnects, 0);
    ASSERT_EQ(session.bodies.size(), static_cast<size_t>(flood)) << server.LogText();
    int inOrder = 0;
    while (inOrder < flood && session.bodies[inOrder] == ScriptedXmppOptions::FloodBody(inOrder)) ++inOrder;
    EXPECT_EQ(inOrder, flood);
    // The shortest message the server sends, as it goes on the wire.
    const std::string shortest =
        "<message from='peer@localhost/scripted' to='user@localhost/skarvel' type='chat'><body>" +
        ScriptedXmppOptions::FloodBody(1) + "</body></message>";
    const size_t bound = skxmpp::ConnectionTCP::kReadBudgetBytes / shortest.size() + 1;
    EXPECT_LE(most, bound) << "messages parsed in one receive; the read budget holds " << bound;
}

}  // namespace
