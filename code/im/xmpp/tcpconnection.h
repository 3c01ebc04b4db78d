// skxmpp::ConnectionTCP: the TCP connection of every outgoing XMPP session. Over the library's
// TCP client it adds the DNS SRV look-up (_xmpp-client._tcp, falling back to the name itself on
// port 5222; IP literals and "localhost" are connected directly, without any DNS query), a
// connect bounded in time, the fixed socket options (address reuse, keepalive, a 49152-byte
// send buffer) and writes that cannot raise SIGPIPE.
#pragma once

#include <gloox/connectiontcpclient.h>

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
    // connectTimeoutMs bounds each connect attempt (the setting's value by default).
    ConnectionTCP(gloox::ConnectionDataHandler* cdh, const gloox::LogSink& logInstance, const std::string& server,
                  int port = -1, int connectTimeoutMs = -1);
    ~ConnectionTCP() override;

    gloox::ConnectionError connect() override;
    bool send(const std::string& data) override;
    gloox::ConnectionBase* newInstance() const override;

    int connectTimeoutMs() const { return timeoutMs; }

private:
    int timeoutMs;
};

}  // namespace skxmpp
