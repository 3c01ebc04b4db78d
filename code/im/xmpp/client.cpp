#include "im/xmpp/client.h"

#include "im/xmpp/connectionlistener.h"
#include "im/xmpp/tcpconnection.h"
#include "skarvel_settings.h"

#include <gloox/tlsdefault.h>

#include <algorithm>

namespace skxmpp {

// The library's own chain flag is never set by its GnuTLS build; the status carries GnuTLS's
// verification against the trusted CAs and the host name.
bool certificateVerified(const gloox::CertInfo& info) { return info.status == gloox::CertOk; }

Client::Client(const std::string& server) : gloox::Client(server) { init(); }

Client::Client(const gloox::JID& jid, const std::string& password, int port) : gloox::Client(jid, password, port) {
    init();
}

void Client::init() {
    setConnectionImpl(new ConnectionTCP(this, logInstance(), server(), port()));
    setCACerts({SKARVEL_XMPP_CA_FILE});
    gloox::Client::registerConnectionListener(&relay);
    rosterHub.attach(rosterManager());
    privacy = std::make_unique<PrivacyManager>(this);
}

Client::~Client() {
    privacy.reset();
    rosterHub.attach(nullptr);
    gloox::Client::removeConnectionListener(&relay);
}

bool Client::connect(bool block) {
    if (auto* tcp = dynamic_cast<ConnectionTCP*>(connectionImpl())) tcp->setServer(server(), port());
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
    gloox::Client::disableRoster();
}

void Client::sendOwnPresence() {
    if (suppressed) return;
    if (gloox::Client::presence().subtype() == gloox::Presence::Invalid) return;
    if (state() != gloox::StateConnected) return;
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
