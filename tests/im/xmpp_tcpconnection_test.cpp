// The XMPP TCP connection: where it connects (no DNS query for literals and "localhost"), the
// socket options and the send-buffer rule, a connect bounded in time against a listener that
// never completes the handshake, writes to a vanished peer without SIGPIPE and to one that
// stopped reading within the stall bound, each reported by the next read.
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
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
    void handleReceivedData(const gloox::ConnectionBase*, const std::string& data) override { received += data.size(); }
    void handleConnect(const gloox::ConnectionBase*) override { ++connects; }
    void handleDisconnect(const gloox::ConnectionBase*, gloox::ConnectionError e) override { errors.push_back(e); }
    int connects = 0;
    size_t received = 0;
    std::vector<gloox::ConnectionError> errors;
};

// A connected pair: the connection on one end, the test's peer on the other.
struct SocketPair {
    SocketPair() { ok = socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0; }
    ~SocketPair() {
        if (ok) close(fds[1]);
    }
    int fds[2] = {-1, -1};
    bool ok = false;
};

TEST(XmppSocketTest, OneReadTakesWhatIsWaitingUpToItsBudgetAndWaitsForNothingMore) {
    constexpr size_t kBudget = skxmpp::ConnectionTCP::kReadBudgetBytes;
    const struct {
        size_t waiting;
        size_t firstRead;
    } rows[] = {
        {100 * 1024, 100 * 1024},  // far more than one buffer of the library: all in one pass
        {kBudget * 3, kBudget},    // a flood: the pass ends at the budget, the rest waits
    };
    for (const auto& row : rows) {
        SocketPair pair;
        ASSERT_TRUE(pair.ok);
        const int size = static_cast<int>(row.waiting * 2);
        setsockopt(pair.fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(pair.fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const std::string flood(row.waiting, 'x');
        ASSERT_EQ(static_cast<ssize_t>(flood.size()), write(pair.fds[1], flood.data(), flood.size()));
        gloox::LogSink log;
        DisconnectLog handler;
        skxmpp::ConnectionTCP connection(&handler, log, "localhost", 5222);
        connection.setSocket(pair.fds[0]);
        EXPECT_EQ(gloox::ConnNoError, connection.recv(10));
        EXPECT_EQ(row.firstRead, handler.received) << row.waiting;
        while (handler.received < row.waiting && connection.recv(10) == gloox::ConnNoError) {}
        EXPECT_EQ(row.waiting, handler.received) << "nothing lost";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(gloox::ConnNoError, connection.recv(20000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << "an idle read waits its timeout only";
        EXPECT_TRUE(handler.errors.empty());
    }
}

// What a write to a peer that reads nothing did, as the child process that made it saw.
struct StalledWrite {
    bool sent = true;
    int64_t tookMs = 0;
    size_t heardBeforeRead = 0;
    int read = gloox::ConnNoError;
    size_t heard = 0;
    int firstHeard = gloox::ConnNoError;
};

// Far beyond the stall bound: a write still under way then would never end by itself.
constexpr int kStalledWriteDeadlineMs = SKARVEL_XMPP_WRITE_STALL_MS + 9000;

// The write runs in a child, so that one without a bound fails the test at the deadline instead
// of holding it; false once the child is past it (then killed) or died without a report.
bool WriteToAStalledPeer(StalledWrite* out) {
    int report[2];
    if (pipe(report) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(report[0]);
        StalledWrite w;
        SocketPair pair;
        gloox::LogSink log;
        DisconnectLog handler;
        skxmpp::ConnectionTCP connection(&handler, log, "localhost", 5222);
        connection.setSocket(pair.fds[0]);
        // Far more than both socket buffers hold; the peer reads none of it.
        const std::string chat(8 << 20, 'x');
        const auto start = std::chrono::steady_clock::now();
        w.sent = pair.ok && connection.send(chat);
        w.tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        w.heardBeforeRead = handler.errors.size();
        w.read = connection.recv(0);
        w.heard = handler.errors.size();
        if (!handler.errors.empty()) w.firstHeard = handler.errors[0];
        const bool written = write(report[1], &w, sizeof w) == static_cast<ssize_t>(sizeof w);
        _exit(written ? 0 : 1);
    }
    close(report[1]);
    pollfd p{report[0], POLLIN, 0};
    const bool reported = poll(&p, 1, kStalledWriteDeadlineMs) == 1 && (p.revents & POLLIN) &&
                          read(report[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
    close(report[0]);
    if (!reported) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return reported;
}

TEST(XmppSocketTest, AWriteToAPeerThatStoppedReadingFailsWithinTheStallBound) {
    StalledWrite w;
    ASSERT_TRUE(WriteToAStalledPeer(&w)) << "the write was still under way after " << kStalledWriteDeadlineMs
                                         << " ms, or ended its process";
    EXPECT_FALSE(w.sent);
    EXPECT_GE(w.tookMs, SKARVEL_XMPP_WRITE_STALL_MS - 50);
    EXPECT_LT(w.tookMs, SKARVEL_XMPP_WRITE_STALL_MS + 3000);
    EXPECT_EQ(w.heardBeforeRead, 0u) << "reported by the next read";
    EXPECT_EQ(gloox::ConnIoError, w.read);
    EXPECT_EQ(w.heard, 1u);
    EXPECT_EQ(gloox::ConnIoError, w.firstHeard);
}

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
    // The write may run inside the TLS layer's own call: it must not report the end itself.
    EXPECT_TRUE(handler.errors.empty());
    EXPECT_FALSE(connection.send("<presence/>")) << "nothing is written after a failed write";
    EXPECT_EQ(gloox::ConnIoError, connection.recv(0));
    EXPECT_EQ(std::vector<gloox::ConnectionError>{gloox::ConnIoError}, handler.errors);
    EXPECT_EQ(gloox::ConnNotConnected, connection.recv(0)) << "reported once";
}

class ConnectLog : public skxmpp::ConnectionListener {
public:
    void onConnect() override { events.push_back("connect"); }
    void onRosterFilled() override { events.push_back("filled"); }
    void onDisconnect(gloox::ConnectionError e) override { events.push_back("disconnect " + std::to_string(e)); }
    bool onTLSConnect(const gloox::CertInfo& info) override { return skxmpp::certificateVerified(info); }
    std::vector<std::string> events;
};

// One connect attempt: how long the call took, and when (from its start) the end was reported,
// pumping the client as the worker's passes do.
struct Attempt {
    bool started = false;
    long callMs = 0;
    long endedMs = -1;
};

Attempt RunAttempt(skxmpp::Client& client, const ConnectLog& log) {
    Attempt a;
    const auto start = std::chrono::steady_clock::now();
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    a.started = client.connect(false);
    a.callMs = since();
    while (log.events.empty() && since() < 10000) client.recv(10);
    if (!log.events.empty()) a.endedMs = since();
    return a;
}

const std::vector<std::string> kRefused{"disconnect " + std::to_string(gloox::ConnConnectionRefused)};

TEST(XmppConnectTest, AConnectToAStalledListenerNeverWaitsAndEndsWithinItsBound) {
    StalledListener stalled;
    ASSERT_GT(stalled.port, 0);
    skxmpp::Client client(gloox::JID("me@localhost/skarvel"), "pw", stalled.port);
    ConnectLog log;
    client.registerConnectionListener(&log);
    client.setConnectionImpl(new skxmpp::ConnectionTCP(&client, client.logInstance(), "localhost", stalled.port, 2000));
    const Attempt a = RunAttempt(client, log);
    EXPECT_TRUE(a.started) << "under way, not failed";
    // Making the TLS object (the CA bundle) takes a moment; the bound is far beyond it.
    EXPECT_LT(a.callMs, 1000) << "the call that starts the attempt waits for nothing";
    EXPECT_GE(a.endedMs, 1950);
    EXPECT_LT(a.endedMs, 6000);
    EXPECT_EQ(kRefused, log.events);
}

// Signals every 100 ms while the attempt is under way (without SA_RESTART, as a host may install
// them); after 40 of them the timer stops, so an attempt whose bound restarts ends after ~4.5 s.
std::atomic<int> alarmsLeft{0};
void OnAlarm(int) {
    if (--alarmsLeft <= 0) {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
}

TEST(XmppConnectTest, SignalsDuringTheAttemptDoNotStretchItsBound) {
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
    const Attempt a = RunAttempt(client, log);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(a.endedMs, 450);
    EXPECT_LT(a.endedMs, 2000);
    EXPECT_EQ(kRefused, log.events);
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
    const Attempt a = RunAttempt(client, log);
    EXPECT_LT(a.endedMs, 1000) << "a refusal is no reason to wait for the bound";
    EXPECT_EQ(kRefused, log.events);
}

}  // namespace
