// The peers of a plug-in's XMPP session in end-to-end runs, on an EjabberdServer at 127.0.0.1:
//   ServiceComponent - the service's protocol component (XEP-0114): answers "getid" with the
//                      player's number, keeps every data packet it receives, sends packets;
//   OtherPlayer      - a second player on a plain gloox client: greets a contact that comes
//                      online and answers what it types, and sends what it is told to;
//   PortForwarder    - relays a fixed loopback port to the server's client port, for a plug-in
//                      whose test host setting names that port (or none: 5222);
//   Befriend         - two accounts on each other's rosters, subscribed both ways;
//   AddRosterItems   - many roster items of one account in one stream.
// The program skarvel_im_peers (impeers_main.cpp) drives them from line commands; the IM
// benchmark uses them in its own process. Each peer runs on the thread that pumps it.
#pragma once

#include <gloox/client.h>
#include <gloox/component.h>
#include <gloox/connectionlistener.h>
#include <gloox/messagehandler.h>
#include <gloox/presencehandler.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pumpuntil.h"

class EjabberdServer;

namespace impeers {

// One data packet as the component saw it.
struct ReceivedPacket {
    std::string from;  // the sender's full JID
    std::string id;
    std::string type;  // the iq type: "set", "get", ...
    std::string component;
    std::string command;
    std::string data;  // the JSON text, empty without a "data" element
};

class ServiceComponent : public gloox::Component, public gloox::ConnectionListener {
public:
    explicit ServiceComponent(const EjabberdServer& server);
    ~ServiceComponent() override;

    bool Connect(int timeoutMs = kPumpDeadlineMs);
    bool Connected() const { return connected; }
    void Pump(int timeoutUs) { recv(timeoutUs); }

    // A data packet of type "set" from the component to a full JID; data may be empty.
    void SendPacket(const std::string& to, const std::string& component, const std::string& command,
                    const std::string& data);

    // Called for every data packet received, after "getid" was answered.
    std::function<void(const ReceivedPacket&)> onPacket;
    // The number "getid" answers for a nick (1000 + the order in which nicks first asked).
    int32_t PlayerId(const std::string& nick);
    // The latest full JID each account (node) sent a packet from.
    std::string LastJidOf(const std::string& node) const;

    void handleTag(gloox::Tag* tag) override;
    void onConnect() override { connected = true; }
    void onDisconnect(gloox::ConnectionError) override { connected = false; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }

private:
    class Taker;
    std::unique_ptr<Taker> taker;
    bool connected = false;
    std::map<std::string, int32_t> playerIds;
    std::map<std::string, std::string> lastJids;
};

// What the other player saw or did; kind is "presence", "message", "bounced" (a message of his
// that could not be delivered), "greeted" or "replied".
struct PlayerEvent {
    std::string kind;
    std::string jid;   // the other side's JID (full for presence and messages)
    std::string text;  // presence: its show word; messages: the body
    std::string status;
};

class OtherPlayer : public gloox::ConnectionListener, public gloox::MessageHandler, public gloox::PresenceHandler {
public:
    OtherPlayer(const EjabberdServer& server, const std::string& user, const std::string& password,
                const std::string& resource = "desk");
    ~OtherPlayer() override;

    // Connects, waits for the roster and sends the initial presence.
    bool LogIn(int timeoutMs = kPumpDeadlineMs);
    bool Connected() const { return connected; }
    void Pump(int timeoutUs) { client.recv(timeoutUs); }
    gloox::Client& Client() { return client; }
    const gloox::JID& Jid() const { return jid; }

    void Say(const std::string& to, const std::string& body);
    // show: "available", "chat", "away", "dnd", "xa" or "unavailable"; false for another word.
    bool SetPresence(const std::string& show, const std::string& status);

    // Greeting and answering are on by default; the benchmark turns them off.
    bool greets = true;
    bool answers = true;
    std::function<void(const PlayerEvent&)> onEvent;

    void onConnect() override { connected = true; }
    void onDisconnect(gloox::ConnectionError) override { connected = false; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }
    void handleMessage(const gloox::Message& msg, gloox::MessageSession* session = nullptr) override;
    void handlePresence(const gloox::Presence& presence) override;

private:
    void Tell(const PlayerEvent& event) {
        if (onEvent) onEvent(event);
    }

    gloox::JID jid;
    gloox::Client client;
    bool connected = false;
    std::set<std::string> greeted;  // full JIDs greeted while they stay online
};

// The word for a presence type: "available", "chat", "away", "dnd", "xa", "unavailable", ...
std::string ShowWord(int presenceType);

class PortForwarder {
public:
    PortForwarder() = default;
    PortForwarder(const PortForwarder&) = delete;
    PortForwarder& operator=(const PortForwarder&) = delete;
    ~PortForwarder() { Stop(); }

    // Listens on 127.0.0.1:listenPort and relays every connection to 127.0.0.1:targetPort.
    bool Start(int listenPort, int targetPort, std::string* error);
    void Stop();

private:
    void Accept();

    int listener = -1;
    int target = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> relays;
};

// Puts user and contact (accounts with the same password) on each other's rosters in the group
// "Friends", named after each other with a capital letter, subscribed both ways.
bool Befriend(const EjabberdServer& server, const std::string& password, const std::string& user,
              const std::string& contact, std::string* error);

// Adds count roster items (no subscription) to user's roster, named after prefix:
// "<prefix><i>@<host>" with the name "<Prefix> <i>" in the group "Bench"; false with the reason.
bool AddRosterItems(const EjabberdServer& server, const std::string& user, const std::string& password,
                    const std::string& prefix, int count, std::string* error);

}  // namespace impeers
