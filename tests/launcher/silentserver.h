// A listener on 127.0.0.1 that takes one request and never answers it: an upload to it
// runs until its client gives up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class SilentServer {
public:
    SilentServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (client_ >= 0) close(client_);
        close(listener_);
    }
    int Port() const { return port_; }

    // Accepts the connection and reads until the request head is in; false after ten seconds.
    bool ReceiveRequestHead(std::string* head) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        client_ = accept(listener_, nullptr, nullptr);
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
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
};
