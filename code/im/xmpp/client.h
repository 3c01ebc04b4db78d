// skxmpp::Client: the library's XMPP client with what the system needs beyond it:
//   - connection listeners that are skxmpp::ConnectionListeners hear onConnect as soon as the
//     session is established (before the roster) and onRosterFilled after the roster result,
//     once the initial presence has been sent or held back; neither after a roster error;
//   - suppression of the client's own presence (setSuppressPresence);
//   - a privacy-list manager the client owns (privacyManager);
//   - a roster-listener hub with extra listeners (rosterListeners);
//   - every connection through skxmpp::ConnectionTCP (SRV, bounded connect, socket options);
//   - the server's plain stream guarded (skxmpp::StreamGuard) before the parser sees it: a
//     stanza the library must not read is left out whole, a stream that cannot be read ends;
//   - a parser of its own, fresh for every connection, fed only after the TLS and compression
//     layers' own calls have returned (so that an end of the session met while parsing never
//     frees a layer still at work), and at most one read budget of plain text per pass;
//   - roster pushes taken only from the account itself (no "from", or its bare JID);
//   - an iq result or error taken only from where its request went (skxmpp::AnswerGate);
//   - a presence whose "show" is unknown counted as available, as one without "show";
//   - TLS required, with certificates checked against the configured CA bundle: a server that
//     offers no STARTTLS never hears the password.
// Register connection listeners and roster listeners through this class, never through a
// gloox::ClientBase pointer or the roster manager directly: those bypass the relays.
#pragma once

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/gloox.h>
#include <gloox/iqhandler.h>
#include <gloox/jid.h>
#include <gloox/loghandler.h>
#include <gloox/parser.h>
#include <gloox/presence.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "im/xmpp/answergate.h"
#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/privacymanager.h"
#include "im/xmpp/rosterlistenerhub.h"
#include "im/xmpp/streamguard.h"

namespace skxmpp {

class ConnectionTCP;

// Whether the TLS handshake verified the server's certificate against the trusted CAs and its
// name; the only answer a connection listener's onTLSConnect should give.
bool certificateVerified(const gloox::CertInfo& info);

// The seam of the trusted CAs: tests point every client made from then on at a CA file of their
// own; an empty path restores the configured bundle. Clients made before keep what they had.
void SetTrustedCaFile(const std::string& path);

class Client : public gloox::Client {
public:
    explicit Client(const std::string& server);
    Client(const gloox::JID& jid, const std::string& password, int port = -1);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects through skxmpp::ConnectionTCP to server() and port() as they are now.
    bool connect(bool block = true);
    // Sets the connection's host and the JID's domain together (the stream's "to").
    void setServer(const std::string& server);
    // The CA files that TLS verifies the server's certificate against (the configured bundle
    // by default); takes effect with the next connect.
    void setCACerts(const gloox::StringList& cacerts);

    // Listeners in registration order; those that are skxmpp::ConnectionListeners also hear
    // onRosterFilled. Null is ignored.
    void registerConnectionListener(gloox::ConnectionListener* listener);
    void removeConnectionListener(gloox::ConnectionListener* listener);
    // onRosterFilled on every skxmpp::ConnectionListener, in registration order.
    void notifyOnRosterFilled();

    // While set, no presence of the client's own goes out (subscription answers still do).
    // Setting or clearing it sends and withdraws nothing.
    virtual void setSuppressPresence(bool suppress);
    bool suppressPresence() const { return suppressed; }

    // The client's own presence: stored, and sent unless suppressed or disconnected.
    using gloox::Client::setPresence;
    void setPresence(gloox::Presence::PresenceType presence, int priority,
                     const std::string& status = gloox::EmptyString);
    void setPresence();

    // Whether the session is established (bound, after TLS and the login): until then what the
    // page or the game sends would go out in the clear or before the login, which costs the
    // connection, so their sends are dropped as without a connection.
    bool established() const { return connectNotified; }

    // Ends roster management; the roster listeners hear nothing from then on.
    void disableRoster();

    // Reads and parses what is waiting, at most one read budget of plain text per call (what a
    // compressed stream holds beyond it waits for the next call).
    gloox::ConnectionError recv(int timeout = -1) override;

    // ---- the library's data path (see the list above); called by the connection and layers
    void handleConnect(const gloox::ConnectionBase* connection) override;
    void handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) override;
    void handleDecryptedData(const gloox::TLSBase* base, const std::string& data) override;
    void handleDecompressedData(const std::string& data) override;
    void handleHandshakeResult(const gloox::TLSBase* base, bool success, gloox::CertInfo& certinfo) override;
    void handleTag(gloox::Tag* tag) override;

    // Never null while the client lives.
    PrivacyManager* privacyManager() { return privacy.get(); }
    // Where the roster listeners (primary and extra) are registered.
    RosterListenerHub& rosterListeners() { return rosterHub; }
    void registerExtraRosterListener(gloox::RosterListener* listener) {
        rosterHub.registerExtraRosterListener(listener);
    }
    void removeExtraRosterListener(gloox::RosterListener* listener) { rosterHub.removeExtraRosterListener(listener); }

private:
    // The library's one connection listener of this client: it relays everything to the
    // registered listeners and puts onConnect ahead of the roster.
    class Relay : public gloox::ConnectionListener {
    public:
        explicit Relay(Client& client) : client(client) {}
        void onConnect() override;
        void onDisconnect(gloox::ConnectionError e) override;
        void onResourceBindError(const gloox::Error* error) override;
        void onSessionCreateError(const gloox::Error* error) override;
        bool onTLSConnect(const gloox::CertInfo& info) override;
        void onStreamEvent(gloox::StreamEvent event) override;

    private:
        Client& client;
    };

    // Hands roster pushes of the account itself to the roster manager; a push from anyone else
    // is taken and dropped, unanswered.
    class RosterPushGate : public gloox::IqHandler {
    public:
        explicit RosterPushGate(Client& client) : client(client) {}
        bool handleIq(const gloox::IQ& iq) override;
        void handleIqID(const gloox::IQ& /*iq*/, int /*context*/) override {}

    private:
        Client& client;
    };

    // The library logs every stanza it writes; the gate learns each request's addressee there.
    class Outgoing : public gloox::LogHandler {
    public:
        explicit Outgoing(AnswerGate& gate) : gate(gate) {}
        void handleLog(gloox::LogLevel /*level*/, gloox::LogArea /*area*/, const std::string& message) override {
            gate.sent(message);
        }

    private:
        AnswerGate& gate;
    };

    // What a TLS or compression layer handed up during its call, kept in order until it returns.
    struct LayerOutput {
        enum Kind { Decrypted, Plain, Handshake } kind;
        std::string data;
        size_t taken = 0;  // of a Plain piece parsed in an earlier pass
        bool success = false;
        gloox::CertInfo certinfo{};
    };

    void init();
    void runLayerOutput();
    // Guards the plain text and parses what the guard passes, or ends the connection as a parse
    // error would.
    void parsePlain(const char* data, size_t size);
    // Hands text to the parser; false when it could not read it and the connection ends.
    bool parse(std::string text);
    bool streamOver() const;
    // Ours, unless a caller replaced it with setConnectionImpl.
    ConnectionTCP* tcpConnection();
    bool takenBeforeTls(const gloox::Tag& tag);
    // Ends the connection as the next read reports it (reason), with one log line.
    void refuseStream(gloox::ConnectionError reason, const char* why);
    void prepareEncryption();
    void rosterFilled() override;
    void finishRosterFilled();
    void notifyConnectOnce();
    void sendOwnPresence();

    Relay relay{*this};
    RosterPushGate rosterGate{*this};
    StreamGuard guard;
    // The client's own parser, in place of the library's (which lives as long as the client):
    // replaced for each connection and after a stanza left out.
    std::unique_ptr<gloox::Parser> parser;
    bool freshParserNeeded = true;
    AnswerGate answers;
    Outgoing outgoing{answers};
    std::deque<LayerOutput> layerOutput;
    bool insideLayer = false;
    bool runningLayerOutput = false;
    size_t plainTaken = 0;  // plain bytes parsed in this call of recv
    bool streamRefused = false;
    bool plainWire = false;    // parsing what came unencrypted
    bool tlsAnswered = false;  // the server answered STARTTLS in the clear
    std::vector<gloox::ConnectionListener*> listeners;
    RosterListenerHub rosterHub{[this] { finishRosterFilled(); }};
    std::unique_ptr<PrivacyManager> privacy;
    gloox::StringList caFiles;
    // What the TLS object in use was made for.
    std::string tlsServer;
    gloox::StringList tlsCaFiles;
    bool suppressed = false;
    bool connectNotified = false;
    bool rosterPending = false;
};

}  // namespace skxmpp
