// skarvel_im_peers: the XMPP side of the plug-in's end-to-end runs (the QtWebKit tests and the
// demo). Starts ejabberd on 127.0.0.1 (free ports, a folder of its own), connects the service's
// protocol component and, on request, the other player; then follows line commands on standard
// input and reports what happens as one JSON object per line on standard output.
//
// Usage: skarvel_im_peers [--listen PORT]
//   --listen PORT  clients may also connect on 127.0.0.1:PORT (relayed to the server), for a
//                  plug-in whose test host setting names that port, or none (5222)
//
// Commands (words separated by blanks; TEXT, STATUS and DATA are the rest of the line):
//   register PASSWORD USER...            new accounts
//   befriend PASSWORD USER CONTACT       each on the other's roster, subscribed both ways
//   contacts USER PASSWORD PREFIX COUNT  COUNT roster items without subscription for USER
//   player USER PASSWORD                 logs the other player in (resource "desk")
//   say TO TEXT                          the other player sends a chat message
//   presence SHOW [STATUS]               the other player's presence (available, away, ...)
//   packet TO COMPONENT COMMAND [DATA]   the component sends a data packet (type "set") with
//                                        the JSON text DATA; TO is a full JID, or an account
//                                        whose last packet's JID is taken (else ACCOUNT@host/skarvel)
//   quit
// Every command ends with {"event":"done","command":...} or {"event":"error",...,"reason":...}.
// Events: "ready" (ports and names), "packet" (a data packet reached the component), "answered"
// (the component answered "getid"), and from the other player "presence", "message", "bounced"
// (a message of his came back undelivered), "greeted" and "replied". The server and its peers go
// when the program ends (quit, end of input, TERM).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ejabberdserver.h"
#include "impeers.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void Emit(const Json::Value& event) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string line = Json::writeString(builder, event) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

Json::Value Event(const char* name) {
    Json::Value event(Json::objectValue);
    event["event"] = name;
    return event;
}

class Peers {
public:
    bool Start(int listenPort, std::string* error) {
        if (!server.Start(error)) return false;
        if (listenPort > 0 && !forwarder.Start(listenPort, server.ClientPort(), error)) return false;
        component = std::make_unique<impeers::ServiceComponent>(server);
        component->onPacket = [](const impeers::ReceivedPacket& p) {
            Json::Value event = Event("packet");
            event["from"] = p.from;
            event["id"] = p.id;
            event["type"] = p.type;
            event["component"] = p.component;
            event["command"] = p.command;
            event["data"] = p.data;
            Emit(event);
            if (p.component == "pub" && p.command == "getid") {
                Json::Value answered = Event("answered");
                answered["command"] = "getid";
                answered["to"] = p.from;
                Emit(answered);
            }
        };
        if (!component->Connect()) {
            *error = "the protocol component cannot connect: " + server.LogText();
            return false;
        }
        Json::Value ready = Event("ready");
        ready["host"] = server.Host();
        ready["client_port"] = server.ClientPort();
        ready["listen_port"] = listenPort;
        ready["component"] = server.ComponentDomain();
        ready["component_port"] = server.ComponentPort();
        ready["folder"] = server.Folder();
        Emit(ready);
        return true;
    }

    void Pump() {
        component->Pump(1000);
        if (player) player->Pump(1000);
    }

    // One command line; false once the program is to end.
    bool Run(const std::string& line) {
        std::istringstream in(line);
        std::string command;
        if (!(in >> command)) return true;
        if (command == "quit") return false;
        std::string error;
        const bool ok = Dispatch(command, in, &error);
        Json::Value event = Event(ok ? "done" : "error");
        event["command"] = command;
        if (!ok) event["reason"] = error;
        Emit(event);
        return true;
    }

private:
    static std::string Rest(std::istringstream& in) {
        std::string rest;
        std::getline(in >> std::ws, rest);
        return rest;
    }

    bool Dispatch(const std::string& command, std::istringstream& in, std::string* error) {
        if (command == "register") {
            std::string password, user;
            std::vector<std::string> users;
            in >> password;
            while (in >> user) users.push_back(user);
            if (password.empty() || users.empty()) return Usage("register PASSWORD USER...", error);
            return server.RegisterUsers(users, password, error);
        }
        if (command == "befriend") {
            std::string password, user, contact;
            if (!(in >> password >> user >> contact)) return Usage("befriend PASSWORD USER CONTACT", error);
            return impeers::Befriend(server, password, user, contact, error);
        }
        if (command == "contacts") {
            std::string user, password, prefix;
            int count = 0;
            if (!(in >> user >> password >> prefix >> count) || count < 0)
                return Usage("contacts USER PASSWORD PREFIX COUNT", error);
            return impeers::AddRosterItems(server, user, password, prefix, count, error);
        }
        if (command == "player") {
            std::string user, password;
            if (!(in >> user >> password)) return Usage("player USER PASSWORD", error);
            player = std::make_unique<impeers::OtherPlayer>(server, user, password);
            player->onEvent = [](const impeers::PlayerEvent& e) {
                Json::Value event = Event(e.kind.c_str());
                event["jid"] = e.jid;
                event["text"] = e.text;
                if (e.kind == "presence") event["status"] = e.status;
                Emit(event);
            };
            if (player->LogIn()) return true;
            *error = "the other player cannot log in";
            player.reset();
            return false;
        }
        if (command == "say" || command == "presence") {
            if (!player) {
                *error = "no player: use \"player USER PASSWORD\" first";
                return false;
            }
            std::string first;
            in >> first;
            const std::string rest = Rest(in);
            if (command == "presence") {
                if (player->SetPresence(first, rest)) return true;
                *error = "unknown presence " + first;
                return false;
            }
            if (first.empty() || rest.empty()) return Usage("say TO TEXT", error);
            player->Say(first, rest);
            return true;
        }
        if (command == "packet") {
            std::string to, packetComponent, packetCommand;
            if (!(in >> to >> packetComponent >> packetCommand))
                return Usage("packet TO COMPONENT COMMAND [DATA]", error);
            const std::string data = Rest(in);
            if (to.find('@') == std::string::npos) {
                const std::string last = component->LastJidOf(to);
                to = last.empty() ? to + "@" + server.Host() + "/skarvel" : last;
            }
            component->SendPacket(to, packetComponent, packetCommand, data.empty() ? data : data + "\n");
            return true;
        }
        *error = "unknown command";
        return false;
    }

    static bool Usage(const char* usage, std::string* error) {
        *error = std::string("usage: ") + usage;
        return false;
    }

    EjabberdServer server;
    impeers::PortForwarder forwarder;
    std::unique_ptr<impeers::ServiceComponent> component;
    std::unique_ptr<impeers::OtherPlayer> player;
};

}  // namespace

int main(int argc, char** argv) {
    int listenPort = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            listenPort = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--listen PORT]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = [](int) { stopRequested = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    Peers peers;
    std::string error;
    if (!peers.Start(listenPort, &error)) {
        Json::Value event = Event("error");
        event["command"] = "start";
        event["reason"] = error;
        Emit(event);
        return 1;
    }
    std::string pending;
    bool open = true;
    while (open && !stopRequested) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 2) > 0) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the driver has gone: so do we
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; open && (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                open = peers.Run(line);
            }
        }
        peers.Pump();
    }
    return 0;
}
