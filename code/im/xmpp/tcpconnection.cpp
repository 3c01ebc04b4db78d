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
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

sockaddr_in AddressOf(const in_addr& address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = address;
    return sa;
}

// Every address to try for server, in order (SRV targets, then each target's addresses).
std::vector<sockaddr_in> TargetsOf(const std::string& server, int port) {
    std::vector<sockaddr_in> out;
    for (const Endpoint& e : resolveEndpoints(server, port))
        for (const in_addr& address : addressesOf(e.host)) out.push_back(AddressOf(address, e.port));
    return out;
}

bool NeedsLookUp(const std::string& server) { return !isIpLiteral(server) && !isLocalhost(server); }

using SteadyClock = std::chrono::steady_clock;

// Whether fd has data (or its end) to read within timeoutUs (negative: wait for it). poll, since
// the library's select cannot take a descriptor above 1023, which a browser easily has.
bool Readable(int fd, int timeoutUs) {
    pollfd p{fd, POLLIN, 0};
    const int ms = timeoutUs < 0 ? -1 : (timeoutUs + 999) / 1000;
    int rc;
    while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {}
    return rc > 0;
}

enum class Handshake { Done, Failed, Pending };

// Where a non-blocking connect of fd stands after waiting up to waitMs for it.
Handshake HandshakeOf(int fd, int waitMs) {
    pollfd p{fd, POLLOUT, 0};
    const int rc = poll(&p, 1, waitMs);
    if (rc == 0 || (rc < 0 && errno == EINTR)) return Handshake::Pending;
    int err = 0;
    socklen_t len = sizeof err;
    if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Handshake::Failed;
    return Handshake::Done;
}

int MsUntil(SteadyClock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - SteadyClock::now()).count();
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left));
}

}  // namespace

// A look-up of the server's addresses on a thread of its own, so that no pass of the worker (and
// no page call waiting for its lock) waits for the name service. The connection takes the answer
// in a later pass, or abandons the look-up at the attempt's deadline; the thread then ends on its
// own, since this thread's resolver gives up after one try of one second per name server.
struct ConnectionTCP::LookUp {
    std::mutex lock;
    bool done = false;
    std::vector<sockaddr_in> targets;

    static void Run(const std::shared_ptr<LookUp>& job, const std::string& server, int port) {
        if (res_init() == 0) {
            _res.retrans = 1;
            _res.retry = 1;
        }
        std::vector<sockaddr_in> found = TargetsOf(server, port);
        std::lock_guard<std::mutex> hold(job->lock);
        job->targets = std::move(found);
        job->done = true;
    }
};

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

// The attempt only starts here: the look-up and the TCP handshake complete in later reads, all
// within one deadline. A failure met at once is reported at once, as a blocking connect would.
gloox::ConnectionError ConnectionTCP::connect() {
    if (m_socket >= 0 && m_state == gloox::StateConnected) return gloox::ConnNoError;
    if (m_state == gloox::StateConnecting) return gloox::ConnNoError;
    failure.store(gloox::ConnNoError);
    m_cancel = false;
    m_state = gloox::StateConnecting;
    deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    targets.clear();
    nextTarget = 0;
    if (!NeedsLookUp(m_server)) {
        targets = TargetsOf(m_server, m_port);
        return tryNextTarget();
    }
    lookUp = std::make_shared<LookUp>();
    try {
        std::thread(LookUp::Run, lookUp, m_server, m_port).detach();
    } catch (const std::system_error&) {
        return endAttempt(gloox::ConnDnsError);
    }
    return gloox::ConnNoError;
}

gloox::ConnectionError ConnectionTCP::tryNextTarget() {
    gloox::ConnectionError error = targets.empty() ? gloox::ConnDnsError : gloox::ConnConnectionRefused;
    while (nextTarget < targets.size() && SteadyClock::now() < deadline) {
        const sockaddr_in target = targets[nextTarget++];
        const int fd = DNS::getSocket();
        if (fd < 0) return endAttempt(static_cast<gloox::ConnectionError>(-fd));
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return connected(fd);
            // A refusal on this machine is known at once: it is reported at once, as before.
            const Handshake now = errno == EINPROGRESS ? HandshakeOf(fd, 0) : Handshake::Failed;
            if (now == Handshake::Done) return connected(fd);
            if (now == Handshake::Pending) {
                m_socket = fd;  // connecting; cleanup closes it like any other
                return gloox::ConnNoError;
            }
        }
        ::close(fd);
        error = gloox::ConnConnectionRefused;
    }
    return endAttempt(error);
}

gloox::ConnectionError ConnectionTCP::connected(int fd) {
    setSocket(fd);
    if (m_handler) m_handler->handleConnect(this);
    return gloox::ConnNoError;
}

gloox::ConnectionError ConnectionTCP::endAttempt(gloox::ConnectionError error) {
    cleanup();
    if (m_handler) m_handler->handleDisconnect(this, error);
    return error;
}

// A read while the attempt is under way: takes the look-up's answer or the handshake's outcome,
// waiting no longer than the read's own timeout.
gloox::ConnectionError ConnectionTCP::continueConnect(int timeout) {
    if (lookUp) {
        bool done = false;
        {
            std::lock_guard<std::mutex> hold(lookUp->lock);
            if ((done = lookUp->done)) targets = std::move(lookUp->targets);
        }
        if (!done) return SteadyClock::now() >= deadline ? endAttempt(gloox::ConnDnsError) : gloox::ConnNoError;
        lookUp.reset();
        return tryNextTarget();
    }
    if (m_socket < 0) return endAttempt(gloox::ConnConnectionRefused);
    const int waitMs = std::min(timeout < 0 ? MsUntil(deadline) : timeout / 1000, MsUntil(deadline));
    const Handshake handshake = HandshakeOf(m_socket, waitMs);
    if (handshake == Handshake::Pending)
        return SteadyClock::now() >= deadline ? endAttempt(gloox::ConnConnectionRefused) : gloox::ConnNoError;
    if (handshake == Handshake::Done) return connected(m_socket);
    ::close(m_socket);
    m_socket = -1;
    return tryNextTarget();
}

gloox::ConnectionError ConnectionTCP::recv(int timeout) {
    if (m_state == gloox::StateConnecting) return continueConnect(timeout);
    passEnded = false;
    size_t taken = 0;
    for (;;) {
        if (failed()) return reportFailure();
        ssize_t size = 0;
        {
            gloox::util::MutexGuard guard(m_recvMutex);
            if (m_cancel || m_socket < 0) return taken > 0 ? gloox::ConnNoError : gloox::ConnNotConnected;
            // Only the first read may wait: later ones take what is already there.
            if (!Readable(m_socket, taken == 0 ? timeout : 0)) return gloox::ConnNoError;
            do {
                size = ::recv(m_socket, m_buf, static_cast<size_t>(m_bufsize), 0);
            } while (size < 0 && errno == EINTR);
            if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return gloox::ConnNoError;
            if (size > 0) m_totalBytesIn += static_cast<long>(size);
        }
        if (size <= 0) {
            fail(size == 0 ? gloox::ConnStreamClosed : gloox::ConnIoError);
            return reportFailure();
        }
        if (m_handler) m_handler->handleReceivedData(this, std::string(m_buf, static_cast<size_t>(size)));
        taken += static_cast<size_t>(size);
        if (taken >= kReadBudgetBytes || passEnded) return gloox::ConnNoError;
    }
}

gloox::ConnectionError ConnectionTCP::reportFailure() {
    const gloox::ConnectionError reason = failure.load();
    // Closed before the handler hears of it, so that the end is reported once.
    cleanup();
    if (m_handler) m_handler->handleDisconnect(this, reason);
    return reason;
}

void ConnectionTCP::fail(gloox::ConnectionError reason) {
    gloox::ConnectionError none = gloox::ConnNoError;
    if (!failure.compare_exchange_strong(none, reason)) return;
    // The peer sees the end now, and nothing more is read or written; the descriptor stays
    // until cleanup, so that no other connection can take its number meanwhile.
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
}

bool ConnectionTCP::send(const std::string& data) {
    gloox::util::MutexGuard guard(m_sendMutex);
    if (data.empty() || m_socket < 0 || m_state != gloox::StateConnected || failed()) return false;
    // The caller may be the browser thread (a page call): the whole write gets the stall bound,
    // whatever the peer reads meanwhile.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(SKARVEL_XMPP_WRITE_STALL_MS);
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the host process.
        const ssize_t n = ::send(m_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{m_socket, POLLOUT, 0};
            const int left = MsUntil(until);
            if (left > 0 && (poll(&p, 1, left) > 0 || errno == EINTR)) continue;
        }
        break;
    }
    m_totalBytesOut += static_cast<long>(sent);
    if (sent == data.size()) return true;
    // This write may run inside the TLS layer's own call: the failure waits for the next read.
    fail(gloox::ConnIoError);
    return false;
}

void ConnectionTCP::cleanup() {
    gloox::ConnectionTCPClient::cleanup();
    lookUp.reset();
    // The base gives up when another thread holds the socket: the failure then still stands.
    if (m_socket < 0) failure.store(gloox::ConnNoError);
}

gloox::ConnectionBase* ConnectionTCP::newInstance() const {
    return new ConnectionTCP(m_handler, m_logInstance, m_server, m_port, timeoutMs);
}

}  // namespace skxmpp
