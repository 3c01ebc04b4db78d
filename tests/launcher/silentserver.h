// A listener on 127.0.0.1 that takes one request and never answers it: an upload to it
// runs until its client gives up.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "loopbackports.h"

class SilentServer {
public:
    ~SilentServer() {
        if (client_ >= 0) close(client_);
    }
    int Port() const { return listener_.Port(); }

    // Accepts the connection and reads until the request head is in; false after ten seconds.
    bool ReceiveRequestHead(std::string* head) {
        pollfd p{listener_.Fd(), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        client_ = accept(listener_.Fd(), nullptr, nullptr);
        p.fd = client_;
        char buffer[4096];
        while (head->find("\r\n\r\n") == std::string::npos) {
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t n = read(client_, buffer, sizeof buffer);
            if (n <= 0) return false;
            head->append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

private:
    LoopbackSocket listener_{1};
    int client_ = -1;
};
