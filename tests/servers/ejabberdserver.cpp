/*
 * Runs a private ejabberd node for a test. StartOnce writes a configuration into the object's
 * temporary folder, Launch starts ejabberdctl as the leader of its own process group and polls
 * until the node reports itself started, and Stop kills that group. Restart goes through Stop and
 * Launch alone and so reuses the written files, ports and spool. The shared state is pid_, which
 * is both the leader's PID and the group's number, with -1 for nothing running. Ctl runs a second,
 * short-lived ejabberdctl on the same files; RegisterUsers speaks XMPP to the client port unless
 * TLS is required.
 */
#include "ejabberdserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "loopbackports.h"
#include "skarvel_settings.h"

namespace {

constexpr const char* kEjabberdctl = "/usr/sbin/ejabberdctl";

// A file that is missing or cannot be read gives an empty string. ReadStat takes that as a process
// that has gone, and Launch simply has less text to report.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state and process group in /proc/.../stat ("pid (name) state ppid pgrp ..."; the name may
// hold blanks and parentheses); false when the entry is gone.
bool ReadStat(const std::string& path, char* state, long* pgrp) {
    const std::string stat = ReadWhole(path);
    // The last parenthesis ends the name, whatever the name holds: in "7 (a) b) S 1 7" the fields
    // after it are S, parent 1 and group 7. Searching for the first one would read "b)" as the
    // state.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return false;
    std::istringstream fields(stat.substr(end + 1));
    long parent = 0;
    return static_cast<bool>(fields >> *state >> parent >> *pgrp);
}

// The folders the server writes must belong to the user ejabberdctl switches to when run as root.
void HandToServer(const std::string& path) {
    // Without root the server runs as the tests' own user, who owns the folders already.
    if (geteuid() != 0) return;
    if (const passwd* pw = getpwnam("ejabberd")) {
        if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            // Start reports the server's own complaint when it cannot write.
        }
    }
}

// Runs argv as the leader of a process group of its own, output into logPath (or a pipe).
// The tests fork from threaded processes: between fork and exec the child makes only system
// calls (another thread may have held the allocator's or the user database's lock at the fork),
// so the user, its groups, the arguments and the environment are all prepared beforehand.
pid_t SpawnGroup(const std::vector<std::string>& argv, const std::string& dir, const std::string& logPath, int* outFd) {
    // As root, ejabberdctl would switch users through su, whose child leaves our process group
    // and would outlive Stop: the child becomes the server's user itself instead.
    const bool switchUser = geteuid() == 0;
    // The strings entry points to (name, home) are stored in text, and pw points to entry after a
    // successful lookup, so all three have to stay in place until the fork is done.
    passwd entry{};
    passwd* pw = nullptr;
    std::vector<char> text(16384);
    std::vector<gid_t> groups(64);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    if (switchUser) {
        // A lookup of an unknown user returns 0 and leaves pw null, so both are checked. Nothing
        // has been forked or opened yet, and the plain return leaks nothing.
        if (getpwnam_r("ejabberd", &entry, text.data(), text.size(), &pw) != 0 || !pw) return -1;
        int count = static_cast<int>(groups.size());
        // When the list is too small the call fails and puts the needed size into count: for 70
        // groups it sets 70, the vector grows and the second call fills it. On success count is
        // the number found, and the resize below cuts off the unused zeros, which setgroups would
        // otherwise take as group 0.
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return -1;
        }
        groups.resize(static_cast<size_t>(count));
        const std::map<std::string, std::string> own = {
            {"HOME", pw->pw_dir}, {"USER", pw->pw_name}, {"LOGNAME", pw->pw_name}};
        // The caller's values go before the new ones are added, since with two entries of one name
        // it would be up to the reader which one counts. The name is the part before the equals
        // sign, HOME in "HOME=/root".
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& v) { return own.count(v.substr(0, v.find('='))) != 0; }),
                  env.end());
        for (const auto& [name, value] : own) env.push_back(name + "=" + value);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // envp points into the strings of env, so env must not grow or move from here until the exec.
    // args depends on argv in the same way, and execve needs the closing null in both.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    int fds[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of children that other threads start at the same moment;
    // one holding the write end would keep Drain waiting. The dup2 copies in the child do not
    // inherit the flag, so its output survives the exec.
    if (outFd && pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The group gets the child's own PID as its number, which is why the returned pid also
        // serves as the group in Stop, Pause and Resume.
        setpgid(0, 0);
        if (outFd) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
        } else {
            // Appending keeps the console output of earlier launches when the server is restarted.
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                dup2(log, STDOUT_FILENO);
                dup2(log, STDERR_FILENO);
            }
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        // Each failing step has its own exit code: 126 for the folder, 125 for the user, 127 for
        // the exec. _exit is used because exit would run the parent's exit handlers and flush its
        // copied output buffers in the child. The groups are set before the user, as the process
        // loses the right to change them once it is no longer root.
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (switchUser &&
            (setgroups(groups.size(), groups.data()) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
            _exit(125);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent has to drop its write end, or Drain would never see the end of the output. The
    // read end passes to the caller, and Drain closes it.
    if (outFd) {
        close(fds[1]);
        if (pid < 0)
            close(fds[0]);
        else
            *outFd = fds[0];
    }
    return pid;
}

// Everything the child writes until it closes its end.
std::string Drain(int fd) {
    std::string out;
    char buffer[4096];
    // Zero is the end of the output. An interrupted read is repeated, and another error ends the
    // loop with what has been read so far.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// A YAML double-quoted string: the backslash is escaped along with the quote, so a"b becomes
// "a\"b" and a lone backslash is doubled.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Both kinds of quote are escaped besides the ampersand and the angle brackets, since the result
// goes into a single-quoted attribute as well as into element text.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The value of attribute name inside one start tag, either quote.
std::string Attribute(const std::string& tag, const std::string& name) {
    for (size_t at = tag.find(" " + name + "="); at != std::string::npos; at = tag.find(" " + name + "=", at + 1)) {
        const size_t q = at + name.size() + 2;
        if (q >= tag.size()) break;
        const char quote = tag[q];
        const size_t end = tag.find(quote, q + 1);
        if (end == std::string::npos) break;
        return tag.substr(q + 1, end - q - 1);
    }
    return std::string();
}

// Shared by all servers of the process and atomic, so two that start at once on different threads
// get different numbers. With the PID it makes the node name unique on the machine, for example
// skarvel4711x0@localhost.
std::atomic<int> instances{0};

}  // namespace

std::string TestCaFile() { return SKARVEL_TEST_CA_DIR "/ca.crt"; }
std::string TestServerPem() { return SKARVEL_TEST_CA_DIR "/server.pem"; }

// Each attempt takes new ports, a new node name and an empty spool, and error ends up with the
// reason of the last one. A node that neither exits nor gets ready uses Launch's 60 seconds every
// time, so a failing Start can take about three minutes.
bool EjabberdServer::Start(const EjabberdOptions& options, std::string* error) {
    // A free port can be taken by another server between the pick and the listen: try afresh.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (StartOnce(options, error)) return true;
    return false;
}

bool EjabberdServer::StartOnce(const EjabberdOptions& options, std::string* error) {
    // A node that still runs has to go before its spool is deleted and its files are rewritten.
    Stop();
    options_ = options;
    if (options_.componentDomain.empty()) options_.componentDomain = SKARVEL_XMPP_TEST_COMPONENT;
    if (access(kEjabberdctl, X_OK) != 0) {
        *error = "ejabberd is not installed (tools/setup.sh installs it)";
        return false;
    }
    const std::string base = folder_.Path();
    const std::string conf = base + "/conf", spool = base + "/spool", logs = base + "/logs";
    // When the tests run as root, the server's user must be able to pass through this folder to
    // reach its own ones.
    chmod(base.c_str(), 0755);
    // The accounts live in the spool, so a new Start begins without users. Restart does not come
    // through here and keeps them.
    std::filesystem::remove_all(spool);
    for (const std::string& dir : {conf, spool, logs}) {
        std::filesystem::create_directories(dir);
        chmod(dir.c_str(), 0755);
    }
    HandToServer(spool);
    HandToServer(logs);

    // Set once per StartOnce and left alone by Restart: the Mnesia tables in the spool belong to
    // the node name that created them.
    node_ = "skarvel" + std::to_string(getpid()) + "x" + std::to_string(instances++) + "@localhost";
    clientPort_ = FreeLoopbackPort();
    // The ports are only numbers in the configuration until the node listens on them, so a later
    // pick could repeat an earlier one; the loops draw again until all three differ.
    do componentPort_ = FreeLoopbackPort();
    while (componentPort_ == clientPort_);
    do distPort_ = FreeLoopbackPort();
    while (distPort_ == clientPort_ || distPort_ == componentPort_);

    std::string certFile;
    // The PEM holds the private key, so the server gets a copy with mode 0600 that its own user
    // owns, and the source file keeps its owner and mode. certFile stays empty without TLS, and
    // the configuration below leaves out the certificate and STARTTLS by that.
    if (!options_.certFile.empty()) {
        certFile = conf + "/server.pem";
        std::error_code ec;
        std::filesystem::copy_file(options_.certFile, certFile, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            *error = "cannot copy " + options_.certFile + ": " + ec.message();
            return false;
        }
        chmod(certFile.c_str(), 0600);
        HandToServer(certFile);
    }

    {
        // Its own distribution port and cookie: no epmd, no cookie file, no clash between servers.
        std::ofstream ctl(conf + "/ejabberdctl.cfg", std::ios::trunc);
        // Ctl's ejabberdctl is pointed at this file too and finds the running node by the same
        // name, port and cookie. The braces around each stream close it, and so write it out,
        // before Launch needs the file.
        ctl << "ERLANG_NODE=" << node_ << "\n"
            << "ERL_DIST_PORT=" << distPort_ << "\n"
            << "ERL_OPTIONS=\"-setcookie skarveltest -kernel inet_dist_use_interface {127,0,0,1}\"\n"
            << "EJABBERD_BYPASS_WARNINGS=true\n";
    }
    {
        std::ofstream inetrc(conf + "/inetrc", std::ios::trunc);
        inetrc << "{lookup,[\"file\",\"native\"]}.\n{host,{127,0,0,1}, [\"localhost\"]}.\n"
                  "{file, resolv, \"/etc/resolv.conf\"}.\n";
    }
    {
        std::ofstream yml(conf + "/ejabberd.yml", std::ios::trunc);
        // ejabberd normally makes one address wait between registrations; the infinite
        // registration_timeout turns that off, because RegisterUsers sends all its requests at
        // once from 127.0.0.1.
        yml << "loglevel: info\n"
            << "log_rotate_count: 0\n"
            << "hosts:\n  - " << Quoted(host_) << "\n"
            << "auth_method: internal\n"
            << "auth_password_format: plain\n"
            << "registration_timeout: infinity\n";
        if (!certFile.empty()) yml << "certfiles:\n  - " << Quoted(certFile) << "\n";
        yml << "listen:\n"
            << "  -\n"
            << "    port: " << clientPort_ << "\n"
            << "    ip: \"127.0.0.1\"\n"
            << "    module: ejabberd_c2s\n"
            << "    max_stanza_size: 262144\n"
            << "    shaper: none\n";
        // These lines still belong to the client listener, so they must come before the next list
        // entry. starttlsRequired reaches the listener only together with a certificate.
        if (!certFile.empty()) {
            yml << "    starttls: true\n";
            if (options_.starttlsRequired) yml << "    starttls_required: true\n";
        }
        if (options_.compression) yml << "    zlib: true\n";
        // The component's domain and password come from options_, the same values ComponentDomain
        // and ComponentPassword hand to the tests. Below, api_permissions opens all commands to
        // ejabberdctl, mod_admin_extra adds those like add_rosteritem, and mod_register answers
        // the in-band requests of RegisterUsers.
        yml << "  -\n"
            << "    port: " << componentPort_ << "\n"
            << "    ip: \"127.0.0.1\"\n"
            << "    module: ejabberd_service\n"
            << "    hosts:\n"
            << "      " << Quoted(options_.componentDomain) << ":\n"
            << "        password: " << Quoted(options_.componentPassword) << "\n"
            << "acl:\n  local:\n    user_regexp: \"\"\n"
            << "access_rules:\n  register:\n    allow: all\n  local:\n    allow: local\n"
            << "api_permissions:\n"
            << "  \"console commands\":\n    from:\n      - ejabberd_ctl\n    who: all\n    what: \"*\"\n"
            << "modules:\n"
            << "  mod_disco: {}\n"
            << "  mod_admin_extra: {}\n"
            << "  mod_roster: {}\n"
            << "  mod_privacy: {}\n"
            << "  mod_register:\n    ip_access: all\n    access: register\n";
        // With 5 and 3, a client quiet for 5 seconds is pinged and loses its session when 3 more
        // pass without an answer. The second value has no effect while the first is 0.
        if (options_.serverPingSeconds > 0) {
            yml << "  mod_ping:\n    send_pings: true\n    ping_interval: " << options_.serverPingSeconds << "\n";
            if (options_.serverPingKillSeconds > 0)
                yml << "    ping_ack_timeout: " << options_.serverPingKillSeconds << "\n    timeout_action: kill\n";
            else
                yml << "    timeout_action: none\n";
        } else {
            yml << "  mod_ping: {}\n";
        }
    }
    // Explicit modes, so that the server's user can read the files whatever the umask of the tests
    // is.
    for (const char* file : {"/ejabberd.yml", "/ejabberdctl.cfg", "/inetrc"}) chmod((conf + file).c_str(), 0644);

    return Launch("ejabberd did not start: ", error);
}

// Needs the files and ports StartOnce has set up and changes none of them, which is what lets
// Restart call it again.
bool EjabberdServer::Launch(const char* failure, std::string* error) {
    const std::string base = folder_.Path();
    pid_ = SpawnGroup(CtlCommand({"foreground"}), base + "/spool", base + "/logs/console.log", nullptr);
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // The ports can accept before the node has made its tables (a registration then fails
        // with no_exists), or belong to another server that picked them too: ready is when our
        // own node says it has started.
        std::string starting;
        // The port checks come first because they are cheap: the slow ejabberdctl call is made
        // only once both ports are open. Its complaint is dropped, as a node that is still
        // starting is expected here.
        if (LoopbackAccepts(clientPort_) && LoopbackAccepts(componentPort_) && Ctl({"status"}, &starting)) return true;
        // The leader has ended by itself and is reaped by this call. Its number may be given to
        // another process from now on, so pid_ is cleared and the Stop below does nothing.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = failure + ReadWhole(base + "/logs/console.log") + ReadWhole(base + "/logs/ejabberd.log");
    Stop();
    return false;
}

// One command line serves the server itself ("foreground") and each control call, so both agree on
// configuration and node. The options precede the command, and the program is a full path because
// execve does not search PATH.
std::vector<std::string> EjabberdServer::CtlCommand(const std::vector<std::string>& args) const {
    const std::string base = folder_.Path();
    std::vector<std::string> argv = {kEjabberdctl,
                                     "--config-dir",
                                     base + "/conf",
                                     "--config",
                                     base + "/conf/ejabberd.yml",
                                     "--ctl-config",
                                     base + "/conf/ejabberdctl.cfg",
                                     "--spool",
                                     base + "/spool",
                                     "--logs",
                                     base + "/logs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Walks /proc and compares each process's group. Entries that are no process, or whose process
// ended during the walk, fail in ReadStat and are passed over.
bool ProcessGroupAlive(pid_t group) {
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        char state = 0;
        long pgrp = 0;
        if (!ReadStat(process.path().string() + "/stat", &state, &pgrp) || pgrp != group) continue;
        // A killed VM's main thread can be a zombie while its other threads, which hold its
        // sockets, are still ending: the process is gone once every thread is.
        std::error_code taskError;
        for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", taskError))
            if (ReadStat(task.path().string() + "/stat", &state, &pgrp) && state != 'Z' && state != 'X') return true;
    }
    return false;
}

void EjabberdServer::Stop() {
    // The guard also protects the kill below: with the idle value -1 the target would be PID 1,
    // and with 0 it would be the tests' own process group.
    if (pid_ <= 0) return;
    // The group: ejabberdctl and the Erlang VM it runs. Its spool is thrown away with the
    // folder, so there is nothing to shut down gracefully.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // The VM is the leader's child and may still be dying; its orphaned remains are reaped by
    // whoever is the machine's init, which need not do it at all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // pid_ is still needed as the group's number here and is cleared only after the wait. Waiting
    // matters to Restart, whose new node listens on the very ports the old one has to release.
    while (ProcessGroupAlive(pid_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_ = -1;
}

// output is filled with the command's text on failure too. Success means a normal exit with status
// 0; a command ended by a signal counts as failed.
bool EjabberdServer::Ctl(const std::vector<std::string>& args, std::string* error, std::string* output) {
    if (pid_ <= 0) {
        *error = "ejabberd is not running";
        return false;
    }
    int out = -1;
    const pid_t pid = SpawnGroup(CtlCommand(args), folder_.Path() + "/spool", std::string(), &out);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    // Reading comes before waiting: a command that writes more than the pipe holds would block,
    // and waitpid would then wait for it forever.
    const std::string text = Drain(out);
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = text;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string command;
    for (const std::string& a : args) command += " " + a;
    *error = "ejabberdctl" + command + " failed: " + text;
    return false;
}

// Sends the stream header and one request per user in a single write, then matches the answers by
// id in whatever order they arrive. The stream is never logged in. The first refusal ends the
// wait, and users registered before it stay registered.
bool EjabberdServer::RegisterUsers(const std::vector<std::string>& users, const std::string& password,
                                   std::string* error) {
    if (users.empty()) return true;
    if (options_.starttlsRequired) {
        // No in-band registration before TLS: one ejabberdctl call each.
        for (const std::string& user : users)
            if (!Ctl({"register", user, host_, password}, error)) return false;
        return true;
    }
    const int s = ConnectLoopback(clientPort_);
    if (s < 0) {
        *error = "cannot reach ejabberd's client port";
        return false;
    }
    std::string request = "<?xml version='1.0'?><stream:stream to='" + XmlEscaped(host_) +
                          "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
    // Keyed by id, not by name, so a name given twice is two requests, and the server's refusal of
    // the second is seen.
    std::map<std::string, std::string> pending;  // iq id -> user
    for (size_t i = 0; i < users.size(); ++i) {
        const std::string id = "reg" + std::to_string(i);
        pending[id] = users[i];
        request += "<iq type='set' id='" + id + "'><query xmlns='jabber:iq:register'><username>" +
                   XmlEscaped(users[i]) + "</username><password>" + XmlEscaped(password) + "</password></query></iq>";
    }
    bool ok = send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string received;
    // The offset up to which start tags have been handled. A tag cut off by the end of a read,
    // such as "<iq type='res", leaves it unchanged, so the tag is found again when the rest has
    // come.
    size_t scanned = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ok && !pending.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        // Short waits, so that the deadline is checked even when the server stays silent.
        if (poll(&p, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        for (size_t at; (at = received.find("<iq", scanned)) != std::string::npos;) {
            const size_t end = received.find('>', at);
            if (end == std::string::npos) break;
            const std::string tag = received.substr(at, end - at);
            // Moved on before the id is looked up, so that an iq with an unknown id is passed over
            // and not found again.
            scanned = end;
            const auto it = pending.find(Attribute(tag, "id"));
            if (it == pending.end()) continue;
            if (Attribute(tag, "type") != "result") {
                *error = "registering " + it->second + " failed: " + received.substr(at);
                ok = false;
                break;
            }
            pending.erase(it);
        }
    }
    // This name hides the system call, hence the ::close below.
    const std::string close = "</stream:stream>";
    send(s, close.data(), close.size(), MSG_NOSIGNAL);
    ::close(s);
    // Still ok with users pending means the time ran out or the server closed the stream; a
    // refusal has set ok to false and its own message already.
    if (ok && !pending.empty()) {
        *error = "ejabberd did not answer the registration of " + pending.begin()->second + ": " + received;
        ok = false;
    }
    return ok;
}

std::string EjabberdServer::LogText() const { return ReadWhole(folder_.Path() + "/logs/ejabberd.log"); }

// clientPort_ is 0 until StartOnce has picked the ports, so it tells a server that was never set
// up from one that is merely stopped.
bool EjabberdServer::Restart(std::string* error) {
    if (clientPort_ == 0) {
        *error = "ejabberd was never started";
        return false;
    }
    Stop();
    return Launch("ejabberd did not start again: ", error);
}

// pid_ stays set, so a paused server still counts as Running, and Stop works on it because SIGKILL
// also ends stopped processes.
void EjabberdServer::Pause() {
    if (pid_ > 0) kill(-pid_, SIGSTOP);
}

void EjabberdServer::Resume() {
    if (pid_ > 0) kill(-pid_, SIGCONT);
}
