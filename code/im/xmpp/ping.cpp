#include "im/xmpp/ping.h"

#include <gloox/clientbase.h>
#include <gloox/gloox.h>
#include <gloox/iq.h>
#include <gloox/stanzaextension.h>
#include <gloox/tag.h>

#include <algorithm>

#include "im/xmpp/answergate.h"

namespace skxmpp {

namespace {

// The <ping/> child of an outgoing request. Incoming pings are parsed by the library's own
// extension of the same type, which every ClientBase registers.
class PingRequest : public gloox::StanzaExtension {
public:
    PingRequest() : gloox::StanzaExtension(gloox::ExtPing) {}
    const std::string& filterString() const override {
        static const std::string filter = "/iq/ping[@xmlns='" + gloox::XMLNS_XMPP_PING + "']";
        return filter;
    }
    gloox::StanzaExtension* newInstance(const gloox::Tag*) const override { return new PingRequest(); }
    gloox::Tag* tag() const override { return new gloox::Tag("ping", "xmlns", gloox::XMLNS_XMPP_PING); }
    gloox::StanzaExtension* clone() const override { return new PingRequest(); }
};

}  // namespace

Ping::Ping(gloox::ClientBase* client) : client(client) {
    if (!client) return;
    // The library answers pings itself through its own handler; this object takes its place.
    client->removeIqHandler(client, gloox::ExtPing);
    client->registerIqHandler(this, gloox::ExtPing);
}

Ping::~Ping() {
    if (!client) return;
    client->removeIqHandler(this, gloox::ExtPing);
    client->removeIDHandler(this);
    client->registerIqHandler(client, gloox::ExtPing);
}

void Ping::registerPingHandler(PingHandler* handler) {
    if (handler) handlers.push_back(handler);
}

void Ping::removePingHandler(PingHandler* handler) {
    if (handler) handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
}

std::string Ping::ping(const gloox::JID& to) {
    if (!client) return std::string();
    // The library's ids can be guessed; its tracking matches an answer by id alone.
    std::string id = UnguessableId();
    gloox::IQ iq(gloox::IQ::Get, to, id);
    iq.addExtension(new PingRequest());
    client->send(iq, this, 0);
    return id;
}

bool Ping::handleIq(const gloox::IQ& iq) {
    // Only requests arrive here: an answer to one of our pings comes through handleIqID, and a
    // result or error that answers none of them is nobody's pong.
    if (iq.subtype() != gloox::IQ::Get) return iq.subtype() == gloox::IQ::Result || iq.subtype() == gloox::IQ::Error;
    // Every iq "get" is owed an answer, and servers drop clients that ignore their pings.
    if (client) {
        gloox::IQ result(gloox::IQ::Result, iq.from(), iq.id());
        client->send(result);
    }
    // Walk a copy: a handler may remove itself while it is told.
    const std::vector<PingHandler*> told = handlers;
    for (PingHandler* h : told) h->handlePing();
    return true;
}

void Ping::handleIqID(const gloox::IQ& iq, int) {
    if (iq.subtype() != gloox::IQ::Result && iq.subtype() != gloox::IQ::Error) return;
    const bool error = iq.subtype() == gloox::IQ::Error;
    const std::vector<PingHandler*> told = handlers;
    for (PingHandler* h : told) h->handlePong(error);
}

}  // namespace skxmpp
