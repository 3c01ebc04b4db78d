#include "im/xmpp/tcpconnection.h"

#include "skarvel_settings.h"

#include <gloox/mutexguard.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace skxmpp {

namespace {

constexpr int kDefaultXmppPort = 5222;
constexpr int kSendBufferBytes = 49152;

bool isIpv4Literal(const std::string& host, in_addr* out) { return inet_pton(AF_INET, host.c_str(), out) == 1; }

bool isIpLiteral(const std::string& host) {
    in_addr v4;
    in6_addr v6;
    return isIpv4Literal(host, &v4) || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool isLocalhost(const std::string& host) { return host == "localhost"; }

// The SRV targets of _xmpp-client._tcp.host, by priority, heavier weights first.
std::vector<Endpoint> lookupSrv(const std::string& host) {
    struct Record {
        int priority;
        int weight;
        Endpoint endpoint;
    };
    std::vector<Record> records;
    unsigned char answer[NS_PACKETSZ * 4];
    const std::string name = "_xmpp-client._tcp." + host;
    int len = res_query(name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    if (len <= 0) return {};
    // A longer answer is truncated to the buffer, but its full length is what comes back.
    len = std::min(len, static_cast<int>(sizeof answer));
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) < 0) return {};
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        Record r;
        r.priority = ns_get16(rd);
        r.weight = ns_get16(rd + 2);
        r.endpoint.port = ns_get16(rd + 4);
        char target[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
        r.endpoint.host = target;
        // "." announces that the service is not offered there.
        if (r.endpoint.host.empty() || r.endpoint.host == ".") continue;
        records.push_back(r);
    }
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    std::vector<Endpoint> out;
    out.reserve(records.size());
    for (const Record& r : records) out.push_back(r.endpoint);
    return out;
}

// The IPv4 addresses of host; literals and "localhost" without a look-up.
std::vector<in_addr> addressesOf(const std::string& host) {
    in_addr a;
    if (isLocalhost(host)) {
        a.s_addr = htonl(INADDR_LOOPBACK);
        return {a};
    }
    if (isIpv4Literal(host, &a)) return {a};
    if (isIpLiteral(host)) return {};  // IPv6: the session's sockets are IPv4
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
    std::vector<in_addr> out;
    for (addrinfo* p = res; p; p = p->ai_next) out.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
    freeaddrinfo(res);
    return out;
}

// Connects fd within timeoutMs; the socket is blocking again afterwards.
bool connectWithin(int fd, const sockaddr_in& addr, int timeoutMs) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A signal must not restart the whole bound: wait only for what is left of it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int left = timeoutMs;
        while ((rc = poll(&p, 1, left)) < 0 && errno == EINTR) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            left = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, rest.count()));
        }
        if (rc <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return false;
        rc = 0;
    }
    if (rc != 0) return false;
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

int DNS::getSocket() {
    // The reentrant look-up: sessions of several instances open sockets on their own threads.
    protoent entry{};
    protoent* proto = nullptr;
    char buffer[1024];
    if (getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &proto) != 0 || !proto) return -gloox::ConnDnsError;
    const int fd = ::socket(PF_INET, SOCK_STREAM, proto->p_proto);
    if (fd < 0) return -gloox::ConnConnectionRefused;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setSendBufferSize(fd, kSendBufferBytes);
    return fd;
}

int DNS::setSendBufferSize(int fd, int size) {
    if (size <= 0) return 1;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return 1;
    int actual = 0;
    socklen_t len = sizeof actual;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &actual, &len) != 0) return 1;
    if (actual != 2 * size) return 0;
    // Linux doubles what it is given for its bookkeeping: ask for half to get the size.
    const int half = size / 2;
    if (half <= 0) return 1;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half) != 0 ? 1 : 0;
}

Endpoint splitHostPort(const std::string& text) {
    Endpoint e{text, -1};
    std::string host = text;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return e;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return e;
            port = text.substr(close + 2);
        }
        e.host = host;
    } else {
        const size_t colon = text.rfind(':');
        // More than one colon without brackets is a bare IPv6 literal.
        if (colon == std::string::npos || text.find(':') != colon) return e;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty()) return e;
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return e;
    const int value = std::atoi(port.c_str());
    if (value < 1 || value > 65535) return e;
    e.host = host;
    e.port = value;
    return e;
}

std::vector<Endpoint> resolveEndpoints(const std::string& server, int port) {
    if (server.empty()) return {};
    if (port > 0) return {{server, port}};
    if (isIpLiteral(server) || isLocalhost(server)) return {{server, kDefaultXmppPort}};
    std::vector<Endpoint> out = lookupSrv(server);
    if (out.empty()) out.push_back({server, kDefaultXmppPort});
    return out;
}

ConnectionTCP::ConnectionTCP(gloox::ConnectionDataHandler* cdh, const gloox::LogSink& logInstance,
                             const std::string& server, int port, int connectTimeoutMs)
    : gloox::ConnectionTCPClient(cdh, logInstance, server, port),
      timeoutMs(connectTimeoutMs > 0 ? connectTimeoutMs : SKARVEL_XMPP_CONNECT_TIMEOUT_MS) {}

ConnectionTCP::~ConnectionTCP() = default;

gloox::ConnectionError ConnectionTCP::connect() {
    if (m_socket >= 0 && m_state > gloox::StateDisconnected) return gloox::ConnNoError;
    m_state = gloox::StateConnecting;
    gloox::ConnectionError error = gloox::ConnDnsError;
    bool socketFailed = false;
    for (const Endpoint& e : resolveEndpoints(m_server, m_port)) {
        for (const in_addr& address : addressesOf(e.host)) {
            const int fd = DNS::getSocket();
            if (fd < 0) {
                error = static_cast<gloox::ConnectionError>(-fd);
                socketFailed = true;
                break;
            }
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(e.port));
            sa.sin_addr = address;
            if (connectWithin(fd, sa, timeoutMs)) {
                setSocket(fd);
                if (m_handler) m_handler->handleConnect(this);
                return gloox::ConnNoError;
            }
            ::close(fd);
            error = gloox::ConnConnectionRefused;
        }
        if (socketFailed) break;
    }
    m_state = gloox::StateDisconnected;
    if (m_handler) m_handler->handleDisconnect(this, error);
    return error;
}

bool ConnectionTCP::send(const std::string& data) {
    size_t sent = 0;
    {
        gloox::util::MutexGuard guard(m_sendMutex);
        if (data.empty() || m_socket < 0) return false;
        while (sent < data.size()) {
            // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the host process.
            const ssize_t n = ::send(m_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        m_totalBytesOut += static_cast<long>(sent);
    }
    if (sent < data.size()) {
        if (m_handler) m_handler->handleDisconnect(this, gloox::ConnIoError);
        return false;
    }
    return true;
}

gloox::ConnectionBase* ConnectionTCP::newInstance() const {
    return new ConnectionTCP(m_handler, m_logInstance, m_server, m_port, timeoutMs);
}

}  // namespace skxmpp
