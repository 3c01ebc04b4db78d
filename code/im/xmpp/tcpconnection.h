// skxmpp::ConnectionTCP: the TCP connection of every outgoing XMPP session. Over the library's
// TCP client it adds the DNS SRV look-up (_xmpp-client._tcp, falling back to the name itself on
// port 5222; IP literals and "localhost" are connected directly, without any DNS query), a
// connect that never waits and is bounded in time, the fixed socket options (address reuse, keepalive, a 49152-byte
// send buffer), writes that cannot raise SIGPIPE, and failures that are reported by the next
// read instead of from inside the call that met them.
#pragma once

#include <gloox/connectiontcpclient.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace skxmpp {

// The socket helpers of an outgoing connection.
struct DNS {
    // A new IPv4 TCP socket with the fixed options: the descriptor, -10 (ConnDnsError) without a
    // "tcp" protocol entry, -9 (ConnConnectionRefused) when no socket can be created.
    static int getSocket();
    // Sets SO_SNDBUF to size, and to half of it when the kernel reports back exactly twice the
    // value set, so that the buffer reads back as size: 0 on success, 1 on failure.
    static int setSendBufferSize(int fd, int size);
};

// One place to connect to, in the order to try.
struct Endpoint {
    std::string host;
    int port = 0;
};

// "host:port" split into its parts; without a port (or with one out of range) the whole text
// is the host and port is -1. "[v6]:port" and bare IPv6 literals are understood.
Endpoint splitHostPort(const std::string& text);

// Where a session for server (port > 0: given, skipping SRV) is connected, in order.
std::vector<Endpoint> resolveEndpoints(const std::string& server, int port);

class ConnectionTCP : public gloox::ConnectionTCPClient {
public:
    // connectTimeoutMs bounds each connect attempt as a whole, look-up included (the setting's
    // value by default).
    ConnectionTCP(gloox::ConnectionDataHandler* cdh, const gloox::LogSink& logInstance, const std::string& server,
                  int port = -1, int connectTimeoutMs = -1);
    ~ConnectionTCP() override;

    // Starts an attempt without waiting for the network: it completes, or fails through the
    // handler's handleDisconnect, in later calls of recv.
    gloox::ConnectionError connect() override;
    // Reads what is waiting: the first read waits up to timeout (microseconds), later ones only
    // take data already there, up to kReadBudgetBytes in all. A failure recorded by fail() is
    // reported here, through the handler's handleDisconnect.
    gloox::ConnectionError recv(int timeout = -1) override;
    // A write that fails is recorded with fail(ConnIoError) and answered false; the handler
    // hears of it from the next recv, never from inside this call.
    bool send(const std::string& data) override;
    void cleanup() override;
    gloox::ConnectionBase* newInstance() const override;

    // Ends the connection with reason, as the next recv reports it: callers inside the library's
    // own calls (a TLS or compression layer, the parser) must not tear the session down under
    // them. The first reason recorded stands; the socket stops carrying data at once.
    void fail(gloox::ConnectionError reason);
    bool failed() const { return failure.load() != gloox::ConnNoError; }
    // Called by the handler from inside recv: this call reads nothing more.
    void endReadPass() { passEnded = true; }

    int connectTimeoutMs() const { return timeoutMs; }

    static constexpr size_t kReadBudgetBytes = size_t{256} * 1024;

private:
    struct LookUp;

    gloox::ConnectionError reportFailure();
    gloox::ConnectionError continueConnect(int timeout);
    gloox::ConnectionError tryNextTarget();
    gloox::ConnectionError connected(int fd);
    gloox::ConnectionError endAttempt(gloox::ConnectionError error);

    int timeoutMs;
    // The attempt under way: its deadline, the look-up, the addresses and the next one to try.
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<LookUp> lookUp;
    std::vector<sockaddr_in> targets;
    size_t nextTarget = 0;
    bool passEnded = false;
    // Written under the send mutex or by the reading thread; read by both.
    std::atomic<gloox::ConnectionError> failure{gloox::ConnNoError};
};

}  // namespace skxmpp
