/*
 * Runs the two HTTP servers as child processes and reads back what they left in their temporary
 * folders. Start spawns the program, waits until it is reachable (nginx by connecting to its port,
 * the Python script by the PORT line on its stdout) and leaves pid_ and port_ set; Stop signals
 * the child and reaps it. Requests, Connections and Uploads parse the files anew at each call, so
 * two calls may differ while the server is still writing.
 */
#include "loopbackservers.h"

#include "loopbackports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file that cannot be opened gives an empty list, so a log not created yet reads as one without
// lines.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Starts argv with stdout on a pipe (returned in outFd, or closed when outFd is null) and
// stderr into logPath; -1 when the fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath, int* outFd) {
    // Built before the fork: the child of a threaded test makes only system calls until exec.
    std::vector<char*> args;
    // One slot more than the arguments, for the null that ends execv's list. The pointers borrow
    // argv's strings, which outlive the fork.
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (outFd && pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) dup2(log, STDERR_FILENO);
        if (outFd) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
        } else if (log >= 0) {
            dup2(log, STDOUT_FILENO);
        }
        execv(args[0], args.data());
        // Reached only when execv failed. _exit, unlike exit, does not run the exit handlers or
        // flush the stdio buffers the child copied from the test process.
        _exit(127);
    }
    if (outFd) {
        // The parent has to drop its write end, or a read would not see end of file when the child
        // dies before it has printed its line.
        close(fds[1]);
        if (pid < 0)
            close(fds[0]);
        else
            *outFd = fds[0];
    }
    return pid;
}

// Signals the child and blocks until it has gone. The -1 left in pid makes a second call, such as
// the destructor's after an explicit Stop, do nothing; the guard also keeps 0 and -1 away from
// kill, where they mean a process group and every process.
void StopChild(pid_t* pid, int signal) {
    if (*pid <= 0) return;
    kill(*pid, signal);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

// "key: value" of the recorder's files.
std::pair<std::string, std::string> Field(const std::string& line) {
    // Splits at the first separator, so the value may contain others: "path: /a: b" gives "path"
    // and "/a: b". A line without one becomes a key with an empty value.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return {line, ""};
    return {line.substr(0, colon), line.substr(colon + 2)};
}

}  // namespace

// Makes up to five attempts, each with a new port and a rewritten configuration, because another
// process can take the port before nginx binds it.
bool NginxServer::Start(const std::string& root, std::string* error) {
    const std::string prefix = folder_.Path();
    // nginx creates the last directory of each temp path below, but not their common parent.
    std::filesystem::create_directories(prefix + "/temp");
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        std::ofstream conf(prefix + "/nginx.conf", std::ios::trunc);
        // A master running as root would otherwise give its workers an unprivileged user, who may
        // be unable to read the test's files. "daemon off" keeps the spawned process as the
        // master, so pid_ is the one to signal. Both access logs get a line per request, which
        // lets Connections be matched with Requests by index.
        conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
             << "daemon off;\n"
             << "pid " << prefix << "/nginx.pid;\n"
             << "error_log " << prefix << "/error.log warn;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << "  default_type application/octet-stream;\n"
             << "  log_format plain '$request_method $uri $status';\n"
             << "  log_format connection '$connection';\n"
             << "  access_log " << prefix << "/access.log plain;\n"
             << "  access_log " << prefix << "/connections.log connection;\n"
             << "  client_body_temp_path " << prefix << "/temp/body;\n"
             << "  proxy_temp_path " << prefix << "/temp/proxy;\n"
             << "  fastcgi_temp_path " << prefix << "/temp/fastcgi;\n"
             << "  uwsgi_temp_path " << prefix << "/temp/uwsgi;\n"
             << "  scgi_temp_path " << prefix << "/temp/scgi;\n"
             << "  sendfile on;\n"
             << "  keepalive_requests 1000000;\n"
             << "  keepalive_timeout 300s;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    root " << root << ";\n"
             << "  }\n"
             << "}\n";
        // Flushes the configuration to the file before nginx reads it.
        conf.close();
        pid_ = Spawn({"/usr/sbin/nginx", "-p", prefix, "-c", prefix + "/nginx.conf"}, prefix + "/stderr.log", nullptr);
        if (pid_ < 0) {
            *error = std::string("fork: ") + strerror(errno);
            return false;
        }
        // 200 rounds of 25 ms give nginx about five seconds per attempt.
        for (int wait = 0; wait < 200; ++wait) {
            if (LoopbackAccepts(port_)) return true;
            // waitpid has reaped the child here, so pid_ must be cleared; StopChild would
            // otherwise signal a PID that is no longer ours.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // Does nothing after an early exit. After a timeout it removes the running nginx before
        // the next attempt overwrites port_ and pid_.
        StopChild(&pid_, SIGTERM);
    }
    *error = "nginx did not start (is the package nginx installed?): " + ReadWhole(prefix + "/error.log") +
             ReadWhole(prefix + "/stderr.log");
    return false;
}

void NginxServer::Stop() {
    // QUIT lets the master finish its worker before it leaves.
    StopChild(&pid_, SIGQUIT);
}

// Reads the whole log again every 10 ms, 500 times at most. Running out of time is no error: the
// shorter list is returned and the caller has to notice. With atLeast 0 the first reading is the
// answer.
std::vector<std::string> NginxServer::LogLines(const char* log, size_t atLeast) const {
    const std::string path = folder_.Path() + "/" + log;
    std::vector<std::string> lines = ReadLines(path);
    for (int wait = 0; wait < 500 && lines.size() < atLeast; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = ReadLines(path);
    }
    return lines;
}

std::vector<std::string> NginxServer::Requests(size_t atLeast) const { return LogLines("access.log", atLeast); }

std::vector<std::string> NginxServer::Connections(size_t atLeast) const { return LogLines("connections.log", atLeast); }

// No port is passed to the script; it reports its own, so there is no retry loop as with nginx.
bool ScriptedHttpServer::Start(const std::string& filesRoot, std::string* error) {
    std::vector<std::string> argv = {"/usr/bin/python3", SKARVEL_SCRIPTED_SERVER, "--record",
                                     folder_.Path() + "/record"};
    if (!filesRoot.empty()) {
        argv.push_back("--files");
        argv.push_back(filesRoot);
    }
    int out = -1;
    pid_ = Spawn(argv, folder_.Path() + "/stderr.log", &out);
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    std::string line;
    pollfd p{out, POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
        // The ten seconds apply to each byte, not to the whole line. A timeout, end of file or
        // error ends the loop with what has arrived.
        if (poll(&p, 1, 10000) <= 0) break;
        char c;
        if (read(out, &c, 1) != 1) break;
        line += c;
    }
    close(out);
    if (line.rfind("PORT ", 0) != 0) {
        *error = "scripted server did not start: " + ReadWhole(folder_.Path() + "/stderr.log");
        StopChild(&pid_, SIGKILL);
        return false;
    }
    // Skips the five characters of "PORT "; atoi stops at the newline, so "PORT 40123\n" gives
    // 40123.
    port_ = std::atoi(line.c_str() + 5);
    return true;
}

// SIGKILL cannot be caught or put off, so a script in the middle of a stalled answer goes at once.
void ScriptedHttpServer::Stop() { StopChild(&pid_, SIGKILL); }

std::string ChildServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedHttpServer::Requests() const {
    return ReadLines(folder_.Path() + "/record/requests.log");
}

std::vector<RecordedUpload> ScriptedHttpServer::Uploads() const {
    const std::string record = folder_.Path() + "/record";
    std::vector<std::string> names;
    if (DIR* dir = opendir(record.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("upload-", 0) == 0 && name.find('.') == std::string::npos) names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order. Sorting compares the names as text, so the arrival order holds
    // only as long as the names sort that way.
    std::sort(names.begin(), names.end());
    std::vector<RecordedUpload> uploads;
    for (const std::string& name : names) {
        RecordedUpload upload;
        for (const std::string& line : ReadLines(record + "/" + name + "/request")) {
            const auto [key, value] = Field(line);
            if (key == "path") upload.path = value;
            if (key == "user-agent") upload.userAgent = value;
            if (key == "content-type") upload.contentType = value;
        }
        // Parts are numbered from part-00 without gaps; the first missing number ends the upload.
        for (int index = 0;; ++index) {
            char part[32];
            snprintf(part, sizeof part, "/part-%02d", index);
            const std::string path = record + "/" + name + part;
            if (access(path.c_str(), F_OK) != 0) break;
            const std::string text = ReadWhole(path);
            // The first blank line divides fields from content, so the content may hold blank
            // lines itself. For "name: dump\n\nabc" end is 10, the head is "name: dump" and the
            // content starts at 12 with "abc". Without a blank line everything is head and the
            // content is empty.
            const size_t end = text.find("\n\n");
            RecordedPart recorded;
            std::istringstream head(text.substr(0, end));
            for (std::string line; std::getline(head, line);) {
                const auto [key, value] = Field(line);
                if (key == "name") recorded.name = value;
                if (key == "filename") recorded.filename = value;
                if (key == "content-type") recorded.contentType = value;
            }
            recorded.content = end == std::string::npos ? "" : text.substr(end + 2);
            upload.parts.push_back(recorded);
        }
        uploads.push_back(upload);
    }
    return uploads;
}

// Both servers share one folder: nginx serves it at the root, the script under /files/. A failed
// ASSERT here makes GoogleTest skip the test's body.
void LoopbackServersTest::SetUp() {
    std::string error;
    ASSERT_TRUE(nginx.Start(WebRoot(), &error)) << error;
    ASSERT_TRUE(scripted.Start(WebRoot(), &error)) << error;
}
