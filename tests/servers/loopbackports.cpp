#include "loopbackports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The socket is closed before returning, so the port is no longer held and another process can
// take it before the caller binds it; 0 means failure.
int FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in address = LoopbackAddress();
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

int ConnectLoopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in address = LoopbackAddress(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool LoopbackAccepts(int port) {
    const int s = ConnectLoopback(port);
    if (s < 0) return false;
    close(s);
    return true;
}

LoopbackSocket::LoopbackSocket(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address = LoopbackAddress();
    socklen_t size = sizeof address;
    // A negative backlog skips listen: the port stays reserved, but connects to it are refused.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          (backlog < 0 || listen(fd_, backlog) == 0) &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    if (ok_) port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() { Close(); }

void LoopbackSocket::Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 lets the destructor run after an explicit Close without closing a descriptor
    // number reused since.
    fd_ = -1;
}

StalledListener::StalledListener() : listener(0), port(listener.Port()) {
    sockaddr_in a = LoopbackAddress(port);
    // Fill the queue until a connect stays pending.
    for (int i = 0; i < 16; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(c);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        pollfd p{c, POLLOUT, 0};
        // A poll result of 0 means the connect was still pending after 200 ms, so the queue is
        // full. The fillers stay open until the destructor to keep it full.
        if (poll(&p, 1, 200) == 0) break;
    }
}

StalledListener::~StalledListener() {
    for (int c : fillers) close(c);
}
