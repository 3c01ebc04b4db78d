// EjabberdServer: Debian's ejabberd on 127.0.0.1 for the tests, in a temporary folder of its own
// (configuration, spool, logs), on free ports, with an Erlang node name of its own, so that
// several run at once. It is stopped by its PID (the process group it leads) with the object.
//
//   EjabberdServer server;
//   ASSERT_TRUE(server.Start(&error)) << error;                // host "localhost"
//   ASSERT_TRUE(server.RegisterUsers({"me", "anna"}, "pw", &error)) << error;
//   gloox::Client c(gloox::JID("me@" + server.Host() + "/r"), "pw", server.ClientPort());
//   server.Ctl({"add_rosteritem", "me", "localhost", "anna", "localhost", "Anna", "G", "both"}, &error);
//
// Users register in-band over one c2s stream (milliseconds each); Ctl runs ejabberdctl
// against the node (about half a second a call). The server offers STARTTLS with the build's
// test certificate unless told otherwise; clients trust it through TestCaFile().
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tempdir.h"

// The build's XMPP TLS material (tests/servers/make_test_ca.sh, made at configure time).
// The test CA:
std::string TestCaFile();
// A certificate for "localhost" and 127.0.0.1 signed by it, with its chain and key:
std::string TestServerPem();

struct EjabberdOptions {
    // STARTTLS offered with this PEM (certificate chain and key); empty: no TLS.
    std::string certFile = TestServerPem();
    bool starttlsRequired = false;
    // zlib stream compression offered.
    bool compression = false;
    // When above 0, the server pings every client that was quiet that long (mod_ping).
    int serverPingSeconds = 0;
    // When above 0 as well, a client that leaves a ping unanswered that long loses its session;
    // otherwise the server keeps it whatever the client does.
    int serverPingKillSeconds = 0;
    // The XEP-0114 component the server accepts on ComponentPort().
    std::string componentDomain;  // empty: the test environment's component JID
    std::string componentPassword = "component-secret";
};

// Whether a process of the group is alive; a zombie waiting for its reaper is not.
bool ProcessGroupAlive(pid_t group);

class EjabberdServer {
public:
    EjabberdServer() = default;
    EjabberdServer(const EjabberdServer&) = delete;
    EjabberdServer& operator=(const EjabberdServer&) = delete;
    ~EjabberdServer() { Stop(); }

    // Starts and waits until clients and the component can connect; false with the reason.
    bool Start(std::string* error) { return Start(EjabberdOptions(), error); }
    bool Start(const EjabberdOptions& options, std::string* error);
    // Stops every process of the server and returns once none is left (ten seconds at most).
    void Stop();
    bool Running() const { return pid_ > 0; }
    // The process group the server's processes run in (its leader's PID), or -1.
    pid_t ProcessGroup() const { return pid_; }
    // Starts the server again on the same ports (stopping it first when it runs), with its users.
    bool Restart(std::string* error);
    // Holds every process of the server (SIGSTOP): connections stay open, nothing is answered.
    void Pause();
    void Resume();

    // The XMPP domain: "localhost" (the JIDs' domain and the stream's "to").
    const std::string& Host() const { return host_; }
    int ClientPort() const { return clientPort_; }
    // "localhost:<port>", the form of a host setting that carries its port.
    std::string HostWithPort() const { return host_ + ":" + std::to_string(clientPort_); }
    int ComponentPort() const { return componentPort_; }
    const std::string& ComponentDomain() const { return options_.componentDomain; }
    const std::string& ComponentPassword() const { return options_.componentPassword; }

    bool RegisterUser(const std::string& user, const std::string& password, std::string* error) {
        return RegisterUsers({user}, password, error);
    }
    // All of them in one stream; a user that exists already is an error.
    bool RegisterUsers(const std::vector<std::string>& users, const std::string& password, std::string* error);
    // ejabberdctl with args against this node; output (stdout and stderr) when not null.
    bool Ctl(const std::vector<std::string>& args, std::string* error, std::string* output = nullptr);
    // The server's own log so far.
    std::string LogText() const;
    const std::string& Folder() const { return folder_.Path(); }

private:
    bool StartOnce(const EjabberdOptions& options, std::string* error);
    // Runs the server as configured and waits until both its ports accept.
    bool Launch(const char* failure, std::string* error);
    std::vector<std::string> CtlCommand(const std::vector<std::string>& args) const;

    TempDir folder_;
    EjabberdOptions options_;
    std::string host_ = "localhost";
    std::string node_;
    pid_t pid_ = -1;
    int clientPort_ = 0;
    int componentPort_ = 0;
    int distPort_ = 0;
};
