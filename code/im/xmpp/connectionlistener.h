// skxmpp::ConnectionListener: the library's connection listener with the roster-filled notice.
// A skxmpp::Client tells such listeners onConnect as soon as the session is established (before
// the roster), and onRosterFilled once the roster result has arrived and the client's own
// initial presence has been sent or held back.
#pragma once

#include <gloox/connectionlistener.h>

namespace skxmpp {

class ConnectionListener : public gloox::ConnectionListener {
public:
    ~ConnectionListener() override = default;
    virtual void onRosterFilled() = 0;
};

}  // namespace skxmpp
