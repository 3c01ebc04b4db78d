// Real HTTP servers on 127.0.0.1 for the tests, each started in a temporary folder of its own
// and stopped by its PID with the object:
//   NginxServer         - Debian's nginx serving one directory (manifests, game files);
//   ScriptedHttpServer  - our scripted_server.py: error answers, stalled and cut bodies,
//                         and recorded multipart uploads (see the script for its routes).
// LoopbackServersTest is a GoogleTest fixture that starts both for each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tempdir.h"

// What both servers share: a folder of their own, a child process and a port.
class ChildServer {
public:
    ChildServer() = default;
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    int Port() const { return port_; }
    // "http://127.0.0.1:<port>", without a closing "/".
    std::string BaseUrl() const;

protected:
    TempDir folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class NginxServer : public ChildServer {
public:
    ~NginxServer() { Stop(); }

    // Serves root (every file below it, by its path) on a free port; false with the reason.
    bool Start(const std::string& root, std::string* error);
    void Stop();
    // The requests served so far, "METHOD URI STATUS" each, in order. nginx logs a request
    // just after its answer: this waits (up to five seconds) until there are at least atLeast.
    std::vector<std::string> Requests(size_t atLeast = 0) const;
    // The serial number of the connection that carried each of those requests.
    std::vector<std::string> Connections(size_t atLeast = 0) const;

private:
    std::vector<std::string> LogLines(const char* log, size_t atLeast) const;
};

// One part of a recorded upload, as the server parsed it.
struct RecordedPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct RecordedUpload {
    std::string path;
    std::string userAgent;
    std::string contentType;
    std::vector<RecordedPart> parts;
};

class ScriptedHttpServer : public ChildServer {
public:
    ~ScriptedHttpServer() { Stop(); }

    // filesRoot, when not empty, is served under /files/.
    bool Start(const std::string& filesRoot, std::string* error);
    void Stop();
    // "METHOD PATH" of every request so far, in order.
    std::vector<std::string> Requests() const;
    // Every completed upload so far, in arrival order.
    std::vector<RecordedUpload> Uploads() const;
};

// Starts nginx over the folder WebRoot() and the scripted server for each test.
class LoopbackServersTest : public ::testing::Test {
protected:
    void SetUp() override;
    const std::string& WebRoot() const { return webRoot_.Path(); }
    NginxServer nginx;
    ScriptedHttpServer scripted;

private:
    TempDir webRoot_;
};
