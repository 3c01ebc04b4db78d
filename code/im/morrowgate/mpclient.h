// morrowgate::MPClient: the system's XMPP client, the library client with the service's
// protocol extension. It hands every received "mgxml" iq, as a data packet, to the registered
// MPHandlers (never answering it), sends data packets to the protocol component, owns the one
// XMPP ping object and holds the player and game JSON stores. Owned by the facade znMPClient,
// which serialises every call into it.
#pragma once

#include "im/morrowgate/jsonstores.h"
#include "im/morrowgate/mpdatapacket.h"
#include "im/xmpp/client.h"

#include <gloox/gloox.h>
#include <gloox/iq.h>
#include <gloox/iqhandler.h>
#include <gloox/jid.h>
#include <gloox/message.h>
#include <gloox/presence.h>
#include <gloox/subscription.h>

#include <memory>
#include <string>
#include <vector>

namespace skxmpp {
class Ping;
}

namespace morrowgate {

// The stanza extension type under which "mgxml" iqs are registered with the library.
constexpr int MP_EXT_MGXML = gloox::ExtUser + 0x4d47;

class MPHandler {
public:
    virtual ~MPHandler() = default;
    // Once for every received packet; the packet lives only during the call. A handler may
    // send packets from here, but must not register or remove handlers.
    virtual void handleDataPacket(const MPDataPacket& packet) = 0;
};

class MPClient : public skxmpp::Client {
public:
    // The facade's constructor: an empty server, set later with the account data.
    explicit MPClient(const std::string& server);
    MPClient(const gloox::JID& jid, const std::string& password, int port = -1);
    MPClient(const std::string& username, const std::string& password, const std::string& server,
             const std::string& resource, int port = -1);
    ~MPClient() override;
    MPClient(const MPClient&) = delete;
    MPClient& operator=(const MPClient&) = delete;

    // Recipient of every packet sent from now on.
    void setComponentJid(const std::string& jid);
    const std::string& getComponentJid() const { return componentJid; }

    // Registering a handler twice is an internal error that ends the process; null is ignored.
    void registerHandler(MPHandler* handler);
    // Null or an unregistered handler changes nothing.
    void removeHandler(MPHandler* handler);

    // The library's handler of "mgxml" iqs: its handleIq delivers the packet and always returns
    // true, so the library never answers such an iq; handleIqID does the same. A member, not a
    // second base: a gloox::Client that is also an IqHandler replaces the library's own
    // handleIq/handleIqID and never sees its resource binding answered.
    gloox::IqHandler& mgxmlIqHandler() { return mgxmlHandler; }

    // Each returns the iq id, connected or not; without a connection the packet is lost.
    std::string send(MPDataPacket& packet);
    std::string sendPacket(const std::string& component, const std::string& command);
    // Ends the process when the payload's JSON text does not parse back (an internal error).
    std::string sendDataPacket(const std::string& component, const std::string& command, const MPPayload& payload);
    // The library's sends, which send(MPDataPacket&) would hide otherwise.
    void send(gloox::Tag* tag) { skxmpp::Client::send(tag); }
    void send(const gloox::IQ& iq) { skxmpp::Client::send(iq); }
    void send(gloox::IQ& iq, gloox::IqHandler* handler, int context, bool del = false) {
        skxmpp::Client::send(iq, handler, context, del);
    }
    void send(const gloox::Message& message) { skxmpp::Client::send(message); }
    void send(const gloox::Subscription& subscription) { skxmpp::Client::send(subscription); }
    void send(const gloox::Presence& presence) { skxmpp::Client::send(presence); }

    // A received "mgxml" iq as a new packet that the caller owns, or nullptr.
    static MPDataPacket* parsePacket(const gloox::IQ& iq);

    // Sends an XMPP ping through the ping object and drops its id.
    void ping(const gloox::JID& to);
    // The one ping object, for registering ping handlers and sending the keepalive.
    skxmpp::Ping& pingObject() { return *pinger; }

    GameStore& gameStore() { return games; }
    PlayerStore& playerStore() { return players; }

    // The store operations (jsonstores.h), offered on the client.
    void setGameValue(const std::string& key, double value) { games.setGameValue(key, value); }
    void setGameValue(const std::string& key, int value) { games.setGameValue(key, value); }
    void setGameValue(const std::string& key, const std::string& value) { games.setGameValue(key, value); }
    void setGameValue(const std::string& key, const std::string& subKey, double value) {
        games.setGameValue(key, subKey, value);
    }
    void setGameValue(const std::string& key, const std::string& subKey, int value) {
        games.setGameValue(key, subKey, value);
    }
    void setGameValue(const std::string& key, const std::string& subKey, const std::string& value) {
        games.setGameValue(key, subKey, value);
    }
    void setGameRecord(const MPGameRecord& record) { games.setGameRecord(record); }
    void appendGameRecord(const std::string& key, const MPGameRecord& record) { games.appendGameRecord(key, record); }
    std::string gameJson() const { return games.gameJson(); }
    void logGameJson() const { games.logGameJson(); }

    void setPlayerValue(const std::string& id, const std::string& key, double value) {
        players.setPlayerValue(id, key, value);
    }
    void setPlayerValue(const std::string& id, const std::string& key, int value) {
        players.setPlayerValue(id, key, value);
    }
    void setPlayerValue(const std::string& id, const std::string& key, const std::string& value) {
        players.setPlayerValue(id, key, value);
    }
    void setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                        const std::string& subKey, double value) {
        players.setPlayerValue(nick, id, key, subKey, value);
    }
    void setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                        const std::string& subKey, int value) {
        players.setPlayerValue(nick, id, key, subKey, value);
    }
    void setPlayerValue(const std::string& nick, const std::string& id, const std::string& key,
                        const std::string& subKey, const std::string& value) {
        players.setPlayerValue(nick, id, key, subKey, value);
    }
    void appendPlayerRecord(const std::string& nick, const std::string& id, const std::string& key,
                            const MPPlayerRecord& record) {
        players.appendPlayerRecord(nick, id, key, record);
    }
    void setPlayerRecord(const MPPlayerRecord& record) { players.setPlayerRecord(record); }
    std::string playerJson(const std::string& id) { return players.playerJson(id); }
    void logPlayerJson(const std::string& id) { players.logPlayerJson(id); }
    void clearPlayers() { players.clearPlayers(); }

private:
    class MgxmlHandler : public gloox::IqHandler {
    public:
        explicit MgxmlHandler(MPClient& client) : client(client) {}
        bool handleIq(const gloox::IQ& iq) override;
        void handleIqID(const gloox::IQ& iq, int context) override;

    private:
        MPClient& client;
    };

    void init();
    void notifyHandlers(const MPDataPacket& packet);

    // Released in reverse: the ping object first, the library client's part last.
    MgxmlHandler mgxmlHandler{*this};
    std::vector<MPHandler*> handlers;
    PlayerStore players;
    GameStore games;
    std::string componentJid;
    std::unique_ptr<skxmpp::Ping> pinger;
};

}  // namespace morrowgate
