// A private X server (Xvfb) for tests, started on a free display number and stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer();

    // Starts Xvfb and waits until it accepts clients; false (with the reason in error) when it cannot.
    bool Start(std::string* error);
    // The display name, such as ":3".
    const std::string& Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};
