// The gloox peers of the XMPP tests, both against an EjabberdServer on 127.0.0.1:
//   XmppPeer      - "the other player": a plain gloox client of its own account, without TLS;
//   XmppComponent - our protocol component over XEP-0114 ("jabber:component:accept").
// Each records the XML it receives, one stanza a string; Pump runs its receive for a while,
// Until pumps until a condition holds (PumpUntil's deadline unless told another). Derive or use
// client()/component() to register handlers of your own.
#pragma once

#include <gloox/client.h>
#include <gloox/component.h>
#include <gloox/connectionlistener.h>
#include <gloox/loghandler.h>
#include <gloox/tag.h>

#include <functional>
#include <string>
#include <vector>

#include "pumpuntil.h"

class EjabberdServer;

// The stanzas (top-level elements) received so far, as XML texts.
class StanzaRecorder : public gloox::LogHandler {
public:
    void handleLog(gloox::LogLevel level, gloox::LogArea area, const std::string& message) override;
    const std::vector<std::string>& Received() const { return received_; }
    // The first recorded stanza that contains every one of the texts, or "".
    std::string Find(const std::vector<std::string>& texts) const;
    void Clear() { received_.clear(); }

private:
    std::vector<std::string> received_;
};

class XmppPeer : public gloox::ConnectionListener {
public:
    XmppPeer(const EjabberdServer& server, const std::string& user, const std::string& password,
             const std::string& resource = "peer");
    ~XmppPeer() override;
    bool LogIn();  // connects and waits for the session
    void Pump(int ms = 20);
    bool Until(const std::function<bool()>& cond, int timeoutMs = kPumpDeadlineMs);
    void Send(gloox::Tag* stanza) { client_.send(stanza); }
    gloox::Client& client() { return client_; }
    gloox::JID Jid() const { return jid_; }
    const StanzaRecorder& Recorder() const { return recorder_; }
    StanzaRecorder& Recorder() { return recorder_; }
    bool Connected() const { return connected_; }

    void onConnect() override { connected_ = true; }
    void onDisconnect(gloox::ConnectionError) override { connected_ = false; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }

private:
    gloox::JID jid_;
    gloox::Client client_;
    StanzaRecorder recorder_;
    bool connected_ = false;
};

class XmppComponent : public gloox::ConnectionListener {
public:
    explicit XmppComponent(const EjabberdServer& server);
    ~XmppComponent() override;
    bool Connect();  // connects and waits for the handshake
    void Pump(int ms = 20);
    bool Until(const std::function<bool()>& cond, int timeoutMs = kPumpDeadlineMs);
    void Send(gloox::Tag* stanza) { component_.send(stanza); }
    gloox::Component& component() { return component_; }
    const StanzaRecorder& Recorder() const { return recorder_; }
    StanzaRecorder& Recorder() { return recorder_; }

    void onConnect() override { connected_ = true; }
    void onDisconnect(gloox::ConnectionError) override { connected_ = false; }
    bool onTLSConnect(const gloox::CertInfo&) override { return true; }

private:
    gloox::Component component_;
    StanzaRecorder recorder_;
    bool connected_ = false;
};
