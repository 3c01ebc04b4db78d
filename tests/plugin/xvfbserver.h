// A private X server (Xvfb) for tests, started on a free display number and stopped with the
// object, and what the tests do on it: input sent with xdotool, and a probe that sees grabs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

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

// Runs xdotool with the arguments on the display of $DISPLAY; a failure fails the test.
void Xdotool(const std::vector<std::string>& args);

// A client of its own with a focused window: a keyboard grab by anyone else takes the focus
// away from it (FocusOut, NotifyGrab) and the release gives it back (FocusIn, NotifyUngrab).
class FocusProbe {
public:
    explicit FocusProbe(const std::string& display);
    ~FocusProbe();
    FocusProbe(const FocusProbe&) = delete;
    FocusProbe& operator=(const FocusProbe&) = delete;

    bool Ready() const { return ready_; }
    ::Display* Connection() const { return display_; }

    bool WaitForGrab(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    bool WaitForRelease(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    bool WaitFor(int type, int mode, std::chrono::milliseconds timeout);

    ::Display* display_ = nullptr;
    unsigned long window_ = 0;
    bool ready_ = false;
};

// Starts the server, points $DISPLAY at it and opens a focused probe on it; failures fail the test.
void StartDisplayWithProbe(XvfbServer& xvfb, std::unique_ptr<FocusProbe>& probe);
