// MGIMListener: how the IM session manager znMGClient tells the rest of the system
// about the XMPP session (connection, messages, presence, roster, privacy lists).
// Every notification has an empty default, so a listener overrides only what it
// needs; the instance's IMEventQueue implements all of them.
#pragma once

#include <cstdint>
#include <string>

#include <gloox/gloox.h>
#include <gloox/jid.h>
#include <gloox/privacylisthandler.h>

class MGIMListener {
public:
    virtual ~MGIMListener() = default;

    virtual void OnConnected() {}
    virtual void OnDisconnected() {}
    virtual void OnRosterFilled() {}
    virtual void OnKicked() {}
    virtual void OnConnectFail() {}
    // who: the sender's JID without resource; what: the body (never empty).
    virtual void OnMessage(const std::string& /*who*/, const std::string& /*what*/) {}
    // who: the contact's JID as the roster holds it; presence: 0 unknown, 1 available,
    // 2 chat, 3 away, 4 dnd, 5 xa, 6 unavailable.
    virtual void OnPresence(const std::string& /*who*/, int32_t /*presence*/, const std::string& /*status*/) {}
    virtual void OnSubscribeRequest(const gloox::JID& /*jid*/, const std::string& /*msg*/) {}
    virtual void OnItemAdded(const gloox::JID& /*jid*/) {}
    virtual void OnItemRemoved(const gloox::JID& /*jid*/) {}
    // subscription: 0 none, 1 none+ask, 4 to, 5 to+ask, 6 from, 7 from+ask, 8 both
    // (0 when the contact is not in the roster).
    virtual void OnItemSubscribed(const gloox::JID& /*jid*/, int32_t /*subscription*/) {}
    virtual void OnItemUnsubscribed(const gloox::JID& /*jid*/) {}
    virtual void OnItemUpdated(const gloox::JID& /*jid*/, int32_t /*subscription*/) {}
    virtual void OnSelfPresence(int32_t /*presence*/, const std::string& /*status*/) {}
    // By meaning: the active list's name, the default list's name (each empty when
    // unnamed), and all names in the order the server sent them.
    virtual void OnPrivacyNames(const std::string& /*active*/, const std::string& /*def*/,
                                const gloox::StringList& /*names*/) {}
    virtual void OnPrivacyList(const std::string& /*name*/, const gloox::PrivacyListHandler::PrivacyList& /*items*/) {}
    virtual void OnPrivacyChanged(const std::string& /*name*/) {}
    // result: gloox::PrivacyListResult numbers (0 stored, 1 activated, 3 removed,
    // 6 conflict, 7 item-not-found, 8 bad-request, 9 other error).
    virtual void OnPrivacyResult(const std::string& /*id*/, int32_t /*result*/) {}
};
