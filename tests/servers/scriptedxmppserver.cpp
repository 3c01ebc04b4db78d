/*
 * Runs a scripted XMPP server as a Python child process and reads back what it logged. Start turns
 * the options into command-line arguments and files in the temporary folder, forks, and takes the
 * port from the first line the child prints. From then on the two sides share only that folder:
 * the child appends to the event log, and Find, WaitFor and LogText read it afresh on each call.
 * Stop kills and reaps the child.
 */
#include "scriptedxmppserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// A file that cannot be opened gives no lines, so asking for events before the log exists finds
// none.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first line of fd, waited for up to timeoutMs.
std::string FirstLine(int fd, int timeoutMs) {
    std::string line;
    pollfd p{fd, POLLIN, 0};
    while (line.empty() || line.back() != '\n') {
        char c;
        // One byte at a time, so nothing past the newline is consumed. The timeout applies to each
        // byte, not the whole line; at end of file or on timeout the caller gets what has come so
        // far.
        if (poll(&p, 1, timeoutMs) <= 0 || read(fd, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

}  // namespace

std::string ScriptedXmppServer::TestCaFile() { return std::string(SKARVEL_TEST_CA_DIR) + "/ca.crt"; }

bool ScriptedXmppServer::Start(const ScriptedXmppOptions& options, std::string* error) {
    const std::string dir = folder_.Path();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     SKARVEL_XMPP_SCRIPTED_SERVER,
                                     "--scenario",
                                     options.scenario,
                                     "--cert",
                                     std::string(SKARVEL_TEST_CA_DIR) + "/server.pem",
                                     "--log",
                                     dir + "/events.log",
                                     "--depth",
                                     std::to_string(options.depth),
                                     "--bytes",
                                     std::to_string(options.bytes),
                                     "--messages",
                                     std::to_string(options.messages)};
    if (!options.firstScenario.empty()) argv.insert(argv.end(), {"--first-scenario", options.firstScenario});
    if (options.forge) argv.emplace_back("--forge");
    if (options.compress) argv.emplace_back("--compress");
    if (options.rosterError) argv.emplace_back("--roster-error");
    if (!options.privacyAnswers.empty()) {
        std::string answers;
        // The separator follows each answer, the last included.
        for (const std::string& a : options.privacyAnswers) answers += a + ScriptedXmppOptions::kNextWrite;
        WriteFile(dir + "/privacy.xml", answers);
        argv.insert(argv.end(), {"--privacy-answers", dir + "/privacy.xml"});
    }
    if (!options.stanzas.empty()) {
        WriteFile(dir + "/stanzas.xml", options.stanzas);
        argv.insert(argv.end(), {"--stanzas", dir + "/stanzas.xml"});
    }
    if (!options.rosterItems.empty()) {
        WriteFile(dir + "/roster.xml", options.rosterItems);
        argv.insert(argv.end(), {"--roster", dir + "/roster.xml"});
    }
    // Built before the fork: the child of a threaded test makes only system calls until exec.
    std::vector<char*> args;
    // These pointers reach into argv's strings, so argv must stay unchanged until the exec.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string stderrPath = dir + "/stderr.log";
    int fds[2];
    // Close-on-exec drops the child's original pipe ends at exec, while the copy dup2 makes on
    // stdout survives.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int log = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) dup2(log, STDERR_FILENO);
        // The test's own sockets (the library's are not close-on-exec) must not outlive it here.
        close_range(3, ~0U, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file at once
    // instead of a full wait.
    close(fds[1]);
    const std::string line = pid_ > 0 ? FirstLine(fds[0], 10000) : "";
    close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
        *error = "scripted XMPP server did not start: " + ReadFile(stderrPath);
        Stop();
        return false;
    }
    // From "PORT 4000\n" substr leaves "4000\n", and stoi stops at the newline.
    port_ = std::stoi(line.substr(5));
    return true;
}

void ScriptedXmppServer::Stop() {
    // Also guards kill from -1, which would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<std::string> ScriptedXmppServer::Events() const { return ReadLines(folder_.Path() + "/events.log"); }

bool ScriptedXmppServer::Find(const std::string& event, std::string* detail) const {
    for (const std::string& line : Events()) {
        const size_t begin = line.find(' ');
        if (begin == std::string::npos) continue;
        const size_t end = line.find(' ', begin + 1);
        // Compares the whole second field: in "2 action-done x" begin is 1 and end 13, so 11
        // characters from index 2 are compared.
        if (line.compare(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1, event) != 0)
            continue;
        if (detail) *detail = end == std::string::npos ? "" : line.substr(end + 1);
        return true;
    }
    return false;
}

bool ScriptedXmppServer::WaitFor(const std::string& event, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The log is checked before the clock, so an event already logged succeeds even with a timeout
    // of 0.
    while (!Saw(event)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ScriptedXmppServer::LogText() const {
    std::ostringstream text;
    for (const std::string& line : Events()) text << line.substr(0, 300) << "\n";
    return text.str() + ReadFile(folder_.Path() + "/stderr.log");
}
