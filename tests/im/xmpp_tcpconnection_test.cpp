// The XMPP TCP connection: where it connects (no DNS query for literals and "localhost"), the
// socket options and the send-buffer rule, a connect bounded in time against a listener that
// never completes the handshake, and writes to a vanished peer without SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gloox/connectiondatahandler.h>
#include <gloox/logsink.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "im/xmpp/client.h"
#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/tcpconnection.h"
#include "loopbackports.h"
#include "skarvel_settings.h"

namespace {

TEST(XmppEndpointsTest, HostSettingsSplitIntoHostAndPort) {
    const struct {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"localhost", "localhost", -1},
        {"localhost:5299", "localhost", 5299},
        {"im.skarvel.test:5222", "im.skarvel.test", 5222},
        {"127.0.0.1:1", "127.0.0.1", 1},
        {"[::1]:5223", "::1", 5223},
        {"::1", "::1", -1},
        {"host:", "host:", -1},
        {"host:0", "host:0", -1},
        {"host:65536", "host:65536", -1},
        {"host:12a", "host:12a", -1},
        {"host:+5", "host:+5", -1},
        {"", "", -1},
    };
    for (const auto& c : cases) {
        const skxmpp::Endpoint e = skxmpp::splitHostPort(c.text);
        EXPECT_EQ(c.host, e.host) << c.text;
        EXPECT_EQ(c.port, e.port) << c.text;
    }
}

TEST(XmppEndpointsTest, LiteralsLocalhostAndGivenPortsNeedNoLookUp) {
    const struct {
        const char* server;
        int port;
        const char* host;
        int expectedPort;
    } cases[] = {
        {"localhost", -1, "localhost", 5222},
        {"127.0.0.1", -1, "127.0.0.1", 5222},
        {"::1", -1, "::1", 5222},
        {"localhost", 5299, "localhost", 5299},
        // A given port skips the SRV look-up even for a name.
        {"im.skarvel.test", 5300, "im.skarvel.test", 5300},
    };
    for (const auto& c : cases) {
        const std::vector<skxmpp::Endpoint> e = skxmpp::resolveEndpoints(c.server, c.port);
        ASSERT_EQ(1u, e.size()) << c.server;
        EXPECT_EQ(c.host, e[0].host);
        EXPECT_EQ(c.expectedPort, e[0].port);
    }
    EXPECT_TRUE(skxmpp::resolveEndpoints("", -1).empty());
}

int SendBuffer(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len);
    return value;
}

TEST(XmppSocketTest, TheSocketGetsReuseKeepaliveAndASendBufferThatReadsBackAsSet) {
    const int fd = skxmpp::DNS::getSocket();
    ASSERT_GE(fd, 0);
    for (const int option : {SO_REUSEADDR, SO_KEEPALIVE}) {
        int value = 0;
        socklen_t len = sizeof value;
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, option, &value, &len));
        EXPECT_EQ(1, value);
    }
    // Linux reports twice what it was given, so the rule asks for half.
    EXPECT_EQ(49152, SendBuffer(fd));
    close(fd);

    const struct {
        int size;
        int result;
        int readBack;  // 0: not checked
    } cases[] = {
        {49152, 0, 49152},
        {65536, 0, 65536},
        {0, 1, 0},
        {-4, 1, 0},
    };
    for (const auto& c : cases) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(c.result, skxmpp::DNS::setSendBufferSize(s, c.size)) << c.size;
        if (c.readBack) {
            EXPECT_EQ(c.readBack, SendBuffer(s)) << c.size;
        }
        close(s);
    }
    EXPECT_EQ(1, skxmpp::DNS::setSendBufferSize(-1, 49152));
}

class DisconnectLog : public gloox::ConnectionDataHandler {
public:
    void handleReceivedData(const gloox::ConnectionBase*, const std::string&) override {}
    void handleConnect(const gloox::ConnectionBase*) override { ++connects; }
    void handleDisconnect(const gloox::ConnectionBase*, gloox::ConnectionError e) override { errors.push_back(e); }
    int connects = 0;
    std::vector<gloox::ConnectionError> errors;
};

TEST(XmppSocketTest, WritingToAVanishedPeerFailsWithoutSigpipe) {
    // With the default action a SIGPIPE would end this process.
    signal(SIGPIPE, SIG_DFL);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    gloox::LogSink log;
    DisconnectLog handler;
    skxmpp::ConnectionTCP connection(&handler, log, "localhost", 5222);
    connection.setSocket(pair[0]);
    EXPECT_TRUE(connection.send("<presence/>"));
    close(pair[1]);
    EXPECT_FALSE(connection.send("<presence/>"));
    EXPECT_EQ(std::vector<gloox::ConnectionError>{gloox::ConnIoError}, handler.errors);
}

// A loopback listener that never accepts, its backlog already full: the kernel drops further
// SYNs, so a connect to it neither succeeds nor fails on its own.
class StalledListener {
public:
    StalledListener() : listener(0), port(listener.Port()) {
        sockaddr_in a = LoopbackAddress(port);
        // Fill the queue until a connect stays pending.
        for (int i = 0; i < 16; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(c);
            if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0) break;
        }
    }
    ~StalledListener() {
        for (int c : fillers) close(c);
    }
    LoopbackSocket listener;
    const int port;
    std::vector<int> fillers;
};

class ConnectLog : public skxmpp::ConnectionListener {
public:
    void onConnect() override { events.push_back("connect"); }
    void onRosterFilled() override { events.push_back("filled"); }
    void onDisconnect(gloox::ConnectionError e) override { events.push_back("disconnect " + std::to_string(e)); }
    bool onTLSConnect(const gloox::CertInfo& info) override { return skxmpp::certificateVerified(info); }
    std::vector<std::string> events;
};

TEST(XmppConnectTest, AConnectToAStalledListenerEndsWithinItsBound) {
    StalledListener stalled;
    ASSERT_GT(stalled.port, 0);
    skxmpp::Client client(gloox::JID("me@localhost/skarvel"), "pw", stalled.port);
    ConnectLog log;
    client.registerConnectionListener(&log);
    client.setConnectionImpl(new skxmpp::ConnectionTCP(&client, client.logInstance(), "localhost", stalled.port, 500));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(false));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(std::vector<std::string>{"disconnect " + std::to_string(gloox::ConnConnectionRefused)}, log.events);
}

// Signals every 100 ms while the connect waits (without SA_RESTART, as a host may install
// them); after 40 of them the timer stops, so a wait that restarts its bound ends after ~4.5 s.
std::atomic<int> alarmsLeft{0};
void OnAlarm(int) {
    if (--alarmsLeft <= 0) {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
}

TEST(XmppConnectTest, SignalsDuringTheConnectDoNotStretchItsBound) {
    StalledListener stalled;
    ASSERT_GT(stalled.port, 0);
    skxmpp::Client client(gloox::JID("me@localhost/skarvel"), "pw", stalled.port);
    ConnectLog log;
    client.registerConnectionListener(&log);
    client.setConnectionImpl(new skxmpp::ConnectionTCP(&client, client.logInstance(), "localhost", stalled.port, 500));
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
    alarmsLeft = 40;
    itimerval every{{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(false));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(std::vector<std::string>{"disconnect " + std::to_string(gloox::ConnConnectionRefused)}, log.events);
}

TEST(XmppConnectTest, ARefusedPortFailsAtOnceWithTheDefaultBound) {
    StalledListener closed;
    const int port = closed.port;
    closed.listener.Close();
    skxmpp::Client client(gloox::JID("me@127.0.0.1/skarvel"), "pw", port);
    ConnectLog log;
    client.registerConnectionListener(&log);
    auto* tcp = dynamic_cast<skxmpp::ConnectionTCP*>(client.connectionImpl());
    ASSERT_NE(nullptr, tcp);
    EXPECT_EQ(SKARVEL_XMPP_CONNECT_TIMEOUT_MS, tcp->connectTimeoutMs());
    EXPECT_FALSE(client.connect(false));
    EXPECT_EQ(std::vector<std::string>{"disconnect " + std::to_string(gloox::ConnConnectionRefused)}, log.events);
}

}  // namespace
