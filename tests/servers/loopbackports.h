// Ports on 127.0.0.1 for the servers the tests start.
#pragma once

#include <netinet/in.h>

#include <vector>

// 127.0.0.1:port as an address to bind or connect to (port 0: the kernel picks one).
sockaddr_in LoopbackAddress(int port = 0);
// A port that was free a moment ago (0 when none could be had); the caller's server may still
// lose it to another process, so it retries on a clash.
int FreeLoopbackPort();
// A connected, close-on-exec socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// Whether something listens on 127.0.0.1:port.
bool LoopbackAccepts(int port);

// A TCP socket bound to 127.0.0.1 on a port the kernel picks, closed with the object. Bound and
// not listening (backlog < 0) it refuses connections for as long as it lives; with a backlog it
// is a listener that accepts nothing on its own.
class LoopbackSocket {
public:
    explicit LoopbackSocket(int backlog = -1);
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    ~LoopbackSocket();
    // Whether the socket, its port and its listening came about.
    bool Ok() const { return ok_; }
    int Fd() const { return fd_; }
    int Port() const { return port_; }
    // Closes the socket before the object goes (the port stays what it was).
    void Close();

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

// A loopback listener that never accepts, its backlog already full: the kernel drops further
// SYNs, so a connect to it neither succeeds nor fails on its own.
class StalledListener {
public:
    StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    ~StalledListener();
    LoopbackSocket listener;
    const int port;

private:
    std::vector<int> fillers;
};
