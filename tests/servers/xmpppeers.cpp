/*
 * Connects gloox clients and components to the test server and keeps the XML they receive. No
 * thread reads the sockets: Pump does, and gloox calls the connection callbacks and the recorder
 * from within it. LogIn and Connect therefore start a connection, then pump until onConnect has
 * set connected_.
 */
#include "xmpppeers.h"

#include "ejabberdserver.h"

void StanzaRecorder::handleLog(gloox::LogLevel, gloox::LogArea area, const std::string& message) {
    if (area == gloox::LogAreaXmlIncoming) received_.push_back(message);
}

// Plain substring search, so the texts may stand in any order; an empty list matches the first
// stanza recorded.
std::string StanzaRecorder::Find(const std::vector<std::string>& texts) const {
    for (const std::string& stanza : received_) {
        bool all = true;
        for (const std::string& t : texts) all = all && stanza.find(t) != std::string::npos;
        if (all) return stanza;
    }
    return std::string();
}

XmppPeer::XmppPeer(const EjabberdServer& server, const std::string& user, const std::string& password,
                   const std::string& resource)
    : jid_(user + "@" + server.Host() + "/" + resource), client_(jid_, password, server.ClientPort()) {
    // Replaces the JID's host as the address to connect to, so that name need not resolve.
    client_.setServer("127.0.0.1");
    client_.setTls(gloox::TLSDisabled);
    client_.setCompression(false);
    client_.registerConnectionListener(this);
    client_.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlIncoming, &recorder_);
}

XmppPeer::~XmppPeer() {
    // Goes first, so that disconnect() cannot call onDisconnect on an object being destroyed.
    client_.removeConnectionListener(this);
    client_.disconnect();
}

bool XmppPeer::LogIn() {
    return client_.connect(false) && Until([&] { return connected_; });
}

// recv takes microseconds: the default 20 ms becomes 20000.
void XmppPeer::Pump(int ms) { client_.recv(ms * 1000); }

bool XmppPeer::Until(const std::function<bool()>& cond, int timeoutMs) {
    return PumpUntil([&] { Pump(); }, cond, timeoutMs);
}

XmppComponent::XmppComponent(const EjabberdServer& server)
    : component_("jabber:component:accept", "127.0.0.1", server.ComponentDomain(), server.ComponentPassword(),
                 server.ComponentPort()) {
    component_.registerConnectionListener(this);
    component_.logInstance().registerLogHandler(gloox::LogLevelDebug, gloox::LogAreaXmlIncoming, &recorder_);
}

XmppComponent::~XmppComponent() {
    component_.removeConnectionListener(this);
    component_.disconnect();
}

bool XmppComponent::Connect() {
    // When connect fails at once, && skips the wait for the deadline.
    return component_.connect(false) && Until([&] { return connected_; });
}

void XmppComponent::Pump(int ms) { component_.recv(ms * 1000); }

bool XmppComponent::Until(const std::function<bool()>& cond, int timeoutMs) {
    return PumpUntil([&] { Pump(); }, cond, timeoutMs);
}
