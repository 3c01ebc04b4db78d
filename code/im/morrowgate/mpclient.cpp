/*
 * Turns incoming "mgxml" iqs into data packets for the registered handlers and sends outgoing
 * packets as raw iq elements. On the way in, the library asks the registered extension to copy the
 * stanza, the iq handler reads that copy back into a packet, and the handlers see it in turn. On
 * the way out, both packet builders end in one send, which writes the stanza and drops it unless
 * the session is established. Each constructor reaches init exactly once, and the destructor
 * undoes its registrations.
 */
#include "im/morrowgate/mpclient.h"

#include "im/xmpp/ping.h"
#include "plugin/logging.h"
#include "skarvel_settings.h"

#include <gloox/iq.h>
#include <gloox/message.h>
#include <gloox/presence.h>
#include <gloox/stanzaextension.h>
#include <gloox/subscription.h>
#include <gloox/tag.h>

#include <algorithm>

namespace morrowgate {

namespace {

const char kNamespace[] = "mgxml";

// Carries a received "mgxml" iq to the client as the library parsed it. Only the first child
// in the namespace makes an extension, so an iq with several reaches the handlers once.
class MgxmlExtension : public gloox::StanzaExtension {
public:
    MgxmlExtension() : StanzaExtension(MP_EXT_MGXML) {}
    MgxmlExtension(const gloox::Tag& iq, const gloox::Tag& child)
        : StanzaExtension(MP_EXT_MGXML), iq_(iq.clone()), child_(child.clone()) {
        m_valid = true;
    }

    // The path matches a direct child of the iq by namespace, whatever its element name. The text
    // is static because a reference to it is handed out.
    const std::string& filterString() const override {
        static const std::string filter = std::string("/iq/*[@xmlns='") + kNamespace + "']";
        return filter;
    }

    // Called for a matching child, here tag. With two such children a and b, the call for a finds
    // itself first and builds the extension, while the call for b meets a first and returns null.
    gloox::StanzaExtension* newInstance(const gloox::Tag* tag) const override {
        const gloox::Tag* iq = tag ? tag->parent() : nullptr;
        if (!iq) return nullptr;
        for (const gloox::Tag* child : iq->children())
            if (child->hasAttribute("xmlns", kNamespace)) return child == tag ? new MgxmlExtension(*iq, *tag) : nullptr;
        return nullptr;
    }

    gloox::Tag* tag() const override { return child_ ? child_->clone() : nullptr; }

    // Both tags are cloned again because each extension owns and frees its own; the prototype made
    // for registration has neither, hence the null checks.
    gloox::StanzaExtension* clone() const override {
        auto* copy = new MgxmlExtension();
        if (iq_) copy->iq_.reset(iq_->clone());
        if (child_) copy->child_.reset(child_->clone());
        copy->m_valid = m_valid;
        return copy;
    }

    const gloox::Tag* iq() const { return iq_.get(); }

private:
    std::unique_ptr<gloox::Tag> iq_;
    std::unique_ptr<gloox::Tag> child_;
};

// Setting the parts one by one keeps a '/' or '@' inside a part from being read as a separator, as
// it would be in a joined address.
gloox::JID JidOf(const std::string& username, const std::string& server, const std::string& resource) {
    gloox::JID jid;
    jid.setUsername(username);
    jid.setServer(server);
    jid.setResource(resource);
    return jid;
}

}  // namespace

MPClient::MPClient(const std::string& server) : skxmpp::Client(server), componentJid(SKARVEL_XMPP_SKARVEL_COMPONENT) {
    init();
}

MPClient::MPClient(const gloox::JID& jid, const std::string& password, int port)
    : skxmpp::Client(jid, password, port), componentJid(SKARVEL_XMPP_SKARVEL_COMPONENT) {
    init();
}

MPClient::MPClient(const std::string& username, const std::string& password, const std::string& server,
                   const std::string& resource, int port)
    : MPClient(JidOf(username, server, resource), password, port) {}

MPClient::~MPClient() {
    pinger.reset();
    // The library keeps only a pointer to the handler, a member that dies before the base class,
    // so it must be unregistered here.
    removeIqHandler(&mgxmlHandler, MP_EXT_MGXML);
    removeStanzaExtension(MP_EXT_MGXML);
}

void MPClient::init() {
    pinger = std::make_unique<skxmpp::Ping>(this);
    // The library takes ownership of this prototype and deletes it; the iq handler below stays
    // owned by this object.
    registerStanzaExtension(new MgxmlExtension());
    registerIqHandler(&mgxmlHandler, MP_EXT_MGXML);
}

void MPClient::setComponentJid(const std::string& jid) { componentJid = jid; }

void MPClient::registerHandler(MPHandler* handler) {
    if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end())
        FatalError(0, "tried to register the same handler multiple times");
    // Handlers are called in the order they were registered.
    if (handler) handlers.push_back(handler);
}

void MPClient::removeHandler(MPHandler* handler) {
    if (handler) handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
}

bool MPClient::MgxmlHandler::handleIq(const gloox::IQ& iq) {
    // Always taken and never answered: the service expects no acknowledgement.
    std::unique_ptr<MPDataPacket> packet(parsePacket(iq));
    if (packet) client.notifyHandlers(*packet);
    return true;
}

void MPClient::MgxmlHandler::handleIqID(const gloox::IQ& iq, int /*context*/) { handleIq(iq); }

void MPClient::notifyHandlers(const MPDataPacket& packet) {
    // By index, so that a handler that removes one from inside its call ends the walk safely.
    for (size_t i = 0; i < handlers.size(); ++i) handlers[i]->handleDataPacket(packet);
}

MPDataPacket* MPClient::parsePacket(const gloox::IQ& iq) {
    const auto* extension = iq.findExtension<MgxmlExtension>(MP_EXT_MGXML);
    if (!extension || !extension->iq()) return nullptr;
    return parsePacketTag(*extension->iq());
}

std::string MPClient::send(MPDataPacket& packet) {
    gloox::Tag* iq = packet.toStanza(componentJid);
    // Read only after toStanza, which fills in a missing id.
    std::string id = packet.getId();
    // Before the session a packet would go out in the clear or unauthenticated: lost, as
    // without a connection.
    if (!established()) {
        // The raw send would have taken ownership of the element; on this path it must be freed
        // here.
        delete iq;
        return id;
    }
    // The raw send keeps the attributes as written: type, to, id, and no from.
    send(iq);
    return id;
}

std::string MPClient::sendPacket(const std::string& component, const std::string& command) {
    MPDataPacket packet(component, command);
    packet.setTo(componentJid);
    return send(packet);
}

std::string MPClient::sendDataPacket(const std::string& component, const std::string& command,
                                     const MPPayload& payload) {
    MPDataPacket packet(component, command);
    packet.setData(payloadText(payload));
    Json::Value check;
    // Parsing the text back proves it is readable JSON before anything is sent.
    if (!packet.parseData(check))
        FatalError(1, "sendDataPacket: bad json payload breaks xml: %s", packet.getData().c_str());
    packet.setTo(componentJid);
    return send(packet);
}

void MPClient::ping(const gloox::JID& to) { pinger->ping(to); }

}  // namespace morrowgate
