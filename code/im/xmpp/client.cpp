#include "im/xmpp/client.h"

#include "im/xmpp/address.h"
#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/tcpconnection.h"
#include "skarvel_settings.h"

#include <gloox/compressionbase.h>
#include <gloox/iq.h>
#include <gloox/rostermanager.h>
#include <gloox/tag.h>
#include <gloox/tlsbase.h>
#include <gloox/tlsdefault.h>

#include <algorithm>
#include <mutex>

namespace skxmpp {

namespace {

std::mutex trustedCaLock;
std::string& TrustedCaOverride() {
    static std::string path;
    return path;
}

// The "show" values of a presence; any other counts as none.
bool IsKnownShow(const std::string& show) { return show == "chat" || show == "away" || show == "dnd" || show == "xa"; }

// One roster item the library cannot read is left out of a roster result or push, so that the
// rest (and with it the login) still comes through; the item stays on the server.
bool LeaveOutUnreadableRosterItems(gloox::Tag& iq) {
    if (iq.name() != "iq") return false;
    bool left = false;
    for (gloox::Tag* query : iq.findChildren("query", gloox::XMLNS_ROSTER)) {
        for (gloox::Tag* item : query->findChildren("item")) {
            if (!HoldsUnreadableAddress(*item)) continue;
            query->removeChild(item);  // which leaves it to us
            delete item;
            left = true;
        }
    }
    return left;
}

const char* Described(StreamGuard::Verdict verdict) {
    switch (verdict) {
        case StreamGuard::Pass:
            break;
        case StreamGuard::TooDeep:
            return "nested too deeply";
        case StreamGuard::TooManyNodes:
            return "too many elements and attributes";
        case StreamGuard::Mishandled:
            return "markup the library mishandles";
        case StreamGuard::TooLarge:
            return "a stanza too large";
        case StreamGuard::Malformed:
            return "malformed markup";
    }
    return "";
}

gloox::StringList TrustedCaFiles() {
    std::lock_guard<std::mutex> hold(trustedCaLock);
    return {TrustedCaOverride().empty() ? std::string(SKARVEL_XMPP_CA_FILE) : TrustedCaOverride()};
}

}  // namespace

void SetTrustedCaFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(trustedCaLock);
    TrustedCaOverride() = path;
}

// The library's own chain flag is never set by its GnuTLS build; the status carries GnuTLS's
// verification against the trusted CAs and the host name.
bool certificateVerified(const gloox::CertInfo& info) { return info.status == gloox::CertOk; }

Client::Client(const std::string& server) : gloox::Client(server) { init(); }

Client::Client(const gloox::JID& jid, const std::string& password, int port) : gloox::Client(jid, password, port) {
    init();
}

void Client::init() {
    setConnectionImpl(new ConnectionTCP(this, logInstance(), server(), port()));
    setCACerts(TrustedCaFiles());
    // The library's default takes a plain login from a server that leaves STARTTLS out.
    setTls(gloox::TLSRequired);
    gloox::Client::registerConnectionListener(&relay);
    logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlOutgoing, &outgoing);
    rosterHub.attach(rosterManager());
    removeIqHandler(rosterManager(), gloox::ExtRoster);
    registerIqHandler(&rosterGate, gloox::ExtRoster);
    privacy = std::make_unique<PrivacyManager>(this);
}

Client::~Client() {
    logInstance().removeLogHandler(&outgoing);
    removeIqHandler(&rosterGate, gloox::ExtRoster);
    privacy.reset();
    rosterHub.attach(nullptr);
    gloox::Client::removeConnectionListener(&relay);
}

bool Client::connect(bool block) {
    if (ConnectionTCP* tcp = tcpConnection()) tcp->setServer(server(), port());
    if (tls() != gloox::TLSDisabled) prepareEncryption();
    return gloox::Client::connect(block);
}

// The library's TLS object checks the name it was made with, and takes CA files only through
// setCACerts after init (measured: passed to init, or set before it, they are ignored and every
// certificate is unverified). Its GnuTLS build never frees a TLS object's credentials (several MB
// with the system's trust loaded), so one object serves every connection to the same server with
// the same CAs; the library's disconnect re-initialises it without them, hence setCACerts again.
void Client::prepareEncryption() {
    if (gloox::TLSBase* current = encryptionImpl(); current && tlsServer == server() && tlsCaFiles == caFiles) {
        current->setCACerts(caFiles);
        return;
    }
    auto* encryption = new gloox::TLSDefault(this, server());
    if (!encryption->init(gloox::EmptyString, gloox::EmptyString, caFiles)) {
        delete encryption;
        return;
    }
    encryption->setCACerts(caFiles);
    setEncryptionImpl(encryption);
    tlsServer = server();
    tlsCaFiles = caFiles;
}

void Client::setServer(const std::string& server) {
    gloox::Client::setServer(server);
    m_jid.setServer(server);
}

void Client::setCACerts(const gloox::StringList& cacerts) {
    caFiles = cacerts;
    gloox::Client::setCACerts(cacerts);
}

void Client::registerConnectionListener(gloox::ConnectionListener* listener) {
    if (listener) listeners.push_back(listener);
}

void Client::removeConnectionListener(gloox::ConnectionListener* listener) {
    if (listener) listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

void Client::notifyOnRosterFilled() {
    const std::vector<gloox::ConnectionListener*> told = listeners;
    for (gloox::ConnectionListener* l : told)
        if (auto* ours = dynamic_cast<ConnectionListener*>(l)) ours->onRosterFilled();
}

void Client::setSuppressPresence(bool suppress) { suppressed = suppress; }

void Client::setPresence(gloox::Presence::PresenceType presence, int priority, const std::string& status) {
    gloox::Presence& own = gloox::Client::presence();
    own.setPresence(presence);
    own.setPriority(priority);
    own.resetStatus();
    if (!status.empty()) own.addStatus(status);
    sendOwnPresence();
}

void Client::setPresence() { sendOwnPresence(); }

void Client::disableRoster() {
    rosterHub.attach(nullptr);
    removeIqHandler(&rosterGate, gloox::ExtRoster);
    gloox::Client::disableRoster();
}

// RFC 6121 2.1.6: a push comes from the server for the account, with no "from" or the bare JID.
bool Client::RosterPushGate::handleIq(const gloox::IQ& iq) {
    const gloox::JID& from = iq.from();
    const bool fromAccount = from.full().empty() || (from.resource().empty() && from.bare() == client.jid().bare());
    if (!fromAccount) return true;
    gloox::RosterManager* roster = client.rosterManager();
    return roster != nullptr && roster->handleIq(iq);
}

// ---- the data path. The TLS and compression layers hand their output up from inside their
// own loops; parsing it there would let an end of the session (a parse or stream error, the
// stream's close, a refused certificate) clean those layers up while they are still at work.
// So their output waits in order until the layer's call has returned.

void Client::handleConnect(const gloox::ConnectionBase* connection) {
    guard.reset();
    layerOutput.clear();
    // The library's parser keeps a half-read stanza until it is destroyed: a new stream starts
    // with a parser that knows nothing of the last one.
    freshParserNeeded = true;
    connectNotified = false;
    streamRefused = false;
    tlsAnswered = false;
    // No answer to a request of an earlier connection comes on this one, yet the library would
    // match one by its guessable id, from anyone; a request made while disconnected it even
    // tracks without writing it, so the answer gate never learned where it went.
    removeIDHandler(this);
    if (gloox::RosterManager* roster = rosterManager()) removeIDHandler(roster);
    removeIDHandler(privacy.get());
    gloox::Client::handleConnect(connection);
}

void Client::handleReceivedData(const gloox::ConnectionBase* connection, const std::string& data) {
    if (streamRefused) return;
    if (!m_encryptionActive && !m_compressionActive) {
        // In the clear the wire's read budget is the plain text's.
        plainWire = true;
        parsePlain(data.data(), data.size());
        plainWire = false;
        return;
    }
    insideLayer = true;
    gloox::Client::handleReceivedData(connection, data);
    insideLayer = false;
    runLayerOutput();
}

void Client::handleDecryptedData(const gloox::TLSBase* /*base*/, const std::string& data) {
    layerOutput.push_back({LayerOutput::Decrypted, data});
    if (!insideLayer) runLayerOutput();
}

void Client::handleDecompressedData(const std::string& data) {
    layerOutput.push_back({LayerOutput::Plain, data});
    if (!insideLayer) runLayerOutput();
}

void Client::handleHandshakeResult(const gloox::TLSBase* /*base*/, bool success, gloox::CertInfo& certinfo) {
    layerOutput.push_back({LayerOutput::Handshake, std::string(), 0, success, certinfo});
    if (!insideLayer) runLayerOutput();
}

ConnectionTCP* Client::tcpConnection() { return dynamic_cast<ConnectionTCP*>(connectionImpl()); }

bool Client::streamOver() const {
    return streamRefused || m_connection == nullptr || m_connection->state() == gloox::StateDisconnected;
}

void Client::runLayerOutput() {
    if (runningLayerOutput) return;  // the loop below takes what a nested call adds
    runningLayerOutput = true;
    while (!layerOutput.empty() && !streamOver()) {
        if (plainTaken >= ConnectionTCP::kReadBudgetBytes) {
            // Compression turns a little of the wire into much text: the rest waits for the next
            // pass, and the connection reads nothing more until it is parsed.
            if (ConnectionTCP* tcp = tcpConnection()) tcp->endReadPass();
            runningLayerOutput = false;
            return;
        }
        LayerOutput out = std::move(layerOutput.front());
        layerOutput.pop_front();
        if (out.kind == LayerOutput::Handshake) {
            gloox::Client::handleHandshakeResult(m_encryption, out.success, out.certinfo);
        } else if (out.kind == LayerOutput::Decrypted && m_compressionActive && m_compression) {
            // Compression may have started with the piece before this one.
            insideLayer = true;
            m_compression->decompress(out.data);
            insideLayer = false;
        } else {
            // One piece may hold far more than a pass's budget: what is left of it comes first
            // in the next pass.
            const size_t room = ConnectionTCP::kReadBudgetBytes - plainTaken;
            const size_t take = std::min(room, out.data.size() - out.taken);
            parsePlain(out.data.data() + out.taken, take);
            out.taken += take;
            if (out.taken < out.data.size()) {
                out.kind = LayerOutput::Plain;
                layerOutput.push_front(std::move(out));
            }
        }
    }
    // What follows the end of a stream belongs to none.
    layerOutput.clear();
    runningLayerOutput = false;
}

gloox::ConnectionError Client::recv(int timeout) {
    plainTaken = 0;
    if (!layerOutput.empty() && !streamOver()) {
        runLayerOutput();
        if (!layerOutput.empty()) return gloox::ConnNoError;
    }
    return gloox::Client::recv(timeout);
}

void Client::parsePlain(const char* data, size_t size) {
    plainTaken += size;
    if (freshParserNeeded || !parser) {
        parser = std::make_unique<gloox::Parser>(this);
        freshParserNeeded = false;
    }
    std::vector<StreamGuard::Span> spans;
    const StreamGuard::Verdict verdict = guard.feed(data, size, spans);
    for (const StreamGuard::Span& span : spans) {
        if (span.end > span.begin && !parse(std::string(data + span.begin, span.end - span.begin))) return;
        if (streamRefused) return;
        if (span.dropped == StreamGuard::Pass) continue;
        // A stanza the library must not see is left out whole; the connection goes on.
        logInstance().warn(gloox::LogAreaClassClientbase, std::string("stanza left out: ") + Described(span.dropped));
        parser = std::make_unique<gloox::Parser>(this);
    }
    if (StreamGuard::isFatal(verdict))
        refuseStream(gloox::ConnParseError,
                     (std::string("stream unreadable (") + Described(verdict) + "): ending the connection").c_str());
}

bool Client::parse(std::string text) {
    if (parser->feed(text) < 0) return true;
    // What the library itself answers to markup its parser cannot read.
    auto* error = new gloox::Tag("stream:error");
    new gloox::Tag(error, "restricted-xml", "xmlns", gloox::XMLNS_XMPP_STREAM);
    send(error);
    refuseStream(gloox::ConnParseError, "parse error: ending the connection");
    return false;
}

// Before TLS only the negotiation that leads to it: the stream, its features and errors, and the
// STARTTLS answer. Anything else could be anybody's (a stanza, a SASL success that would skip
// TLS altogether), and nothing may follow the answer in the clear.
bool Client::takenBeforeTls(const gloox::Tag& tag) {
    if (tlsAnswered) return false;
    const std::string& name = tag.name();
    const std::string& xmlns = tag.xmlns();
    if (xmlns == gloox::XMLNS_STREAM_TLS && (name == "proceed" || name == "failure")) {
        tlsAnswered = true;
        return true;
    }
    return xmlns == gloox::XMLNS_STREAM && (name == "stream" || name == "features" || name == "error");
}

void Client::refuseStream(gloox::ConnectionError reason, const char* why) {
    if (streamRefused) return;
    streamRefused = true;
    logInstance().warn(gloox::LogAreaClassClientbase, why);
    if (ConnectionTCP* tcp = tcpConnection())
        tcp->fail(reason);
    else
        disconnect();
}

void Client::handleTag(gloox::Tag* tag) {
    if (streamRefused) return;
    if (tag == nullptr) {
        gloox::Client::handleTag(tag);  // the parser's own error
        return;
    }
    if (plainWire && !takenBeforeTls(*tag)) {
        refuseStream(gloox::ConnTlsFailed,
                     "markup in the clear besides the STARTTLS negotiation: ending the connection");
        return;
    }
    if (LeaveOutUnreadableRosterItems(*tag))
        logInstance().warn(gloox::LogAreaClassClientbase,
                           "roster item with an address the library cannot read left out");
    if (HoldsUnreadableAddress(*tag)) return;
    // A sender the library cannot read would count as none, which is the server's own (a roster
    // push, for one): such a stanza is nobody's.
    const std::string& from = tag->findAttribute("from");
    if (!from.empty() && !gloox::JID().setJID(from)) return;
    // An answer from anyone but the one asked is dropped without a word; the request waits on.
    if (!answers.admits(*tag, jid())) return;
    // The library would report an unknown "show" as an invalid presence.
    if (tag->name() == "presence" && !tag->hasAttribute("type")) {
        const gloox::Tag* show = tag->findChild("show");
        if (show != nullptr && !IsKnownShow(show->cdata())) tag->removeChild("show");
    }
    gloox::Client::handleTag(tag);
}

void Client::sendOwnPresence() {
    if (suppressed) return;
    if (gloox::Client::presence().subtype() == gloox::Presence::Invalid) return;
    if (!established()) return;
    gloox::Client::setPresence();
}

void Client::notifyConnectOnce() {
    if (connectNotified) return;
    connectNotified = true;
    const std::vector<gloox::ConnectionListener*> told = listeners;
    for (gloox::ConnectionListener* l : told) l->onConnect();
}

// The library calls this once the session is up without a roster to wait for, and again from
// the roster manager for the roster's result or error; the latter goes through the hub instead.
void Client::rosterFilled() {
    if (rosterPending) return;
    notifyConnectOnce();
    sendOwnPresence();
    notifyStreamEvent(gloox::StreamEventFinished);
    notifyOnRosterFilled();
}

// After every roster listener has heard the roster result.
void Client::finishRosterFilled() {
    if (!rosterPending) return;
    rosterPending = false;
    sendOwnPresence();
    notifyStreamEvent(gloox::StreamEventFinished);
    notifyOnRosterFilled();
}

void Client::Relay::onConnect() { client.notifyConnectOnce(); }

void Client::Relay::onDisconnect(gloox::ConnectionError e) {
    client.connectNotified = false;
    client.rosterPending = false;
    const std::vector<gloox::ConnectionListener*> told = client.listeners;
    for (gloox::ConnectionListener* l : told) l->onDisconnect(e);
}

void Client::Relay::onResourceBindError(const gloox::Error* error) {
    const std::vector<gloox::ConnectionListener*> told = client.listeners;
    for (gloox::ConnectionListener* l : told) l->onResourceBindError(error);
}

void Client::Relay::onSessionCreateError(const gloox::Error* error) {
    const std::vector<gloox::ConnectionListener*> told = client.listeners;
    for (gloox::ConnectionListener* l : told) l->onSessionCreateError(error);
}

bool Client::Relay::onTLSConnect(const gloox::CertInfo& info) {
    // Without a listener to decide, only a verified certificate is accepted.
    if (client.listeners.empty()) return certificateVerified(info);
    const std::vector<gloox::ConnectionListener*> told = client.listeners;
    for (gloox::ConnectionListener* l : told)
        if (!l->onTLSConnect(info)) return false;
    return true;
}

void Client::Relay::onStreamEvent(gloox::StreamEvent event) {
    if (event == gloox::StreamEventRoster) {
        // The session is established and the roster is about to be asked for: the listeners
        // learn of the connection first.
        client.rosterPending = true;
        client.notifyConnectOnce();
    }
    const std::vector<gloox::ConnectionListener*> told = client.listeners;
    for (gloox::ConnectionListener* l : told) l->onStreamEvent(event);
}

}  // namespace skxmpp
