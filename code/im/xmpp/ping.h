// XMPP ping (XEP-0199) bound to one client. While a skxmpp::Ping lives it is the client's
// handler of "urn:xmpp:ping": answers to its own pings reach the handlers as handlePong, ping
// requests from the server or a peer as handlePing (and get the empty result every iq "get"
// is owed). One Ping per client: it takes the place of the library's own ping answering and
// gives it back when destroyed. gloox's ClientBase has a private nested class of the same
// name, so use these qualified.
#pragma once

#include <gloox/iqhandler.h>
#include <gloox/jid.h>

#include <string>
#include <vector>

namespace gloox {
class ClientBase;
}

namespace skxmpp {

class PingHandler {
public:
    virtual ~PingHandler() = default;
    // A ping request from the server or a peer arrived.
    virtual void handlePing() = 0;
    // An answer to a ping sent through the Ping arrived: error false for a result.
    virtual void handlePong(bool error) = 0;
};

class Ping : public gloox::IqHandler {
public:
    // client must outlive the Ping; null makes a Ping that sends and hears nothing.
    explicit Ping(gloox::ClientBase* client);
    ~Ping() override;
    Ping(const Ping&) = delete;
    Ping& operator=(const Ping&) = delete;

    // Null is ignored; a handler registered twice hears every event twice.
    void registerPingHandler(PingHandler* handler);
    // Removes every entry of handler; null is ignored.
    void removePingHandler(PingHandler* handler);
    // Sends one ping request to `to` and returns its id; while disconnected nothing goes out
    // and no answer ever comes.
    std::string ping(const gloox::JID& to);

    bool handleIq(const gloox::IQ& iq) override;
    void handleIqID(const gloox::IQ& iq, int context) override;

private:
    gloox::ClientBase* client;
    std::vector<PingHandler*> handlers;
};

}  // namespace skxmpp
