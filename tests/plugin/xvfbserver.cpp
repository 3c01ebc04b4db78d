/*
 * Runs a private X server as a child process, sends input to it through another child, and watches
 * its own window's focus events to notice keyboard grabs by other clients. StartDisplayWithProbe
 * keeps the order: the server reports its display, DISPLAY is set for later children, then the
 * probe takes the focus that a grab will disturb. Destroy the probe before the server, since Xlib
 * by default ends the process when its connection breaks.
 */
#include "xvfbserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>

extern char** environ;

// The child reports its display number through a pipe. If that fails after the fork, pid_ stays
// set and the destructor still ends and reaps the child.
bool XvfbServer::Start(std::string* error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::string fd = std::to_string(fds[1]);
        // -displayfd: the server picks a free display and writes its number when it is ready.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
        // _exit skips the exit handlers and stdio buffers copied from the test process. It also
        // closes the pipe, so the parent sees end of file.
        _exit(127);
    }
    // With this copy of the write end open, the parent would get no end of file from a dead child
    // and would sit out the poll.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.empty() || number.back() != '\n') {
        // The 10 seconds apply to each byte, not to the whole number.
        if (poll(&p, 1, 10000) <= 0) break;
        char c;
        if (read(fds[0], &c, 1) != 1) break;
        number += c;
    }
    close(fds[0]);
    // At least one digit and the newline: a timeout, an early end of file or a lone newline fails
    // here, and "3\n" becomes ":3".
    if (number.size() < 2 || number.back() != '\n') {
        *error = "Xvfb did not report a display (is the package xvfb installed?)";
        return false;
    }
    number.pop_back();
    display_ = ":" + number;
    return true;
}

XvfbServer::~XvfbServer() {
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

void Xdotool(const std::vector<std::string>& args) {
    // argv takes writable char pointers, so it points into these copies, which must live until the
    // spawn.
    std::vector<std::string> copies(args);
    std::string program = "xdotool";
    std::vector<char*> argv = {&program[0]};
    for (std::string& arg : copies) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ), 0) << "xdotool missing";
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool " << args[0] << " failed";
}

FocusProbe::FocusProbe(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 16, 16, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attributes);
    // Selected before mapping, or the MapNotify could be missed.
    XSelectInput(display_, window_, FocusChangeMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XFlush(display_);
    // Setting the focus to a window that is not yet viewable is an X error.
    if (!WaitFor(MapNotify, -1, std::chrono::milliseconds(10000))) return;
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XFlush(display_);
    ready_ = WaitFor(FocusIn, NotifyNormal, std::chrono::milliseconds(10000));
}

FocusProbe::~FocusProbe() {
    if (display_) XCloseDisplay(display_);
}

bool FocusProbe::WaitForGrab(std::chrono::milliseconds timeout) { return WaitFor(FocusOut, NotifyGrab, timeout); }

bool FocusProbe::WaitForRelease(std::chrono::milliseconds timeout) { return WaitFor(FocusIn, NotifyUngrab, timeout); }

// Events that do not match are dropped, so waits must follow the order of the events: waiting for
// the release first would swallow the grab's FocusOut.
bool FocusProbe::WaitFor(int type, int mode, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Events that Xlib has already queued do not make the socket readable, so the queue is
        // emptied before each poll.
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != type) continue;
            if (type == MapNotify || event.xfocus.mode == mode) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

void StartDisplayWithProbe(XvfbServer& xvfb, std::unique_ptr<FocusProbe>& probe) {
    std::string error;
    ASSERT_TRUE(xvfb.Start(&error)) << error;
    setenv("DISPLAY", xvfb.Display().c_str(), 1);
    probe.reset(new FocusProbe(xvfb.Display()));
    ASSERT_TRUE(probe->Ready()) << "no focused probe window on " << xvfb.Display();
}
