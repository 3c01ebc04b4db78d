// The kinds of IM events and the texts the page receives with them: compact JSON
// (jsoncpp's compact form, one line feed at the end), a plain list name, or nothing.
// IMEventQueue builds one text per notification; the tests read them here.
#pragma once

#include <cstdint>
#include <string>

#include <gloox/gloox.h>
#include <gloox/jid.h>
#include <gloox/presence.h>
#include <gloox/privacylisthandler.h>

// The page event of each kind is the drain's (plugin/pluginmessages.cpp); 7 is the
// update and 8 the approval, the reverse of the listener's order.
enum IMEventType : int32_t {
    IM_EVENT_CONNECTED = 0,
    IM_EVENT_DISCONNECTED = 1,
    IM_EVENT_MESSAGE = 2,
    IM_EVENT_PRESENCE = 3,
    IM_EVENT_SUBSCRIBE_REQUEST = 4,
    IM_EVENT_ITEM_ADDED = 5,
    IM_EVENT_ITEM_REMOVED = 6,
    IM_EVENT_ITEM_UPDATED = 7,
    IM_EVENT_ITEM_SUBSCRIBED = 8,
    IM_EVENT_ITEM_UNSUBSCRIBED = 9,
    IM_EVENT_SELF_PRESENCE = 10,
    IM_EVENT_PRIVACY_LIST = 11,
    IM_EVENT_PRIVACY_NAMES = 12,
    IM_EVENT_PRIVACY_CHANGED = 13,
    IM_EVENT_PRIVACY_RESULT = 14,
    IM_EVENT_KICKED = 15,
    IM_EVENT_CONNECT_FAIL = 16,
    IM_EVENT_ROSTER_FILLED = 17,
};

// The presence number the page knows (0 unknown, 1 available, 2 chat, 3 away, 4 dnd,
// 5 xa, 6 unavailable) for gloox's type, which counts from Available = 0; a probe, an
// error or an invalid stanza is 0.
int32_t IMPresenceNumber(gloox::Presence::PresenceType type);

std::string IMMessageText(const std::string& who, const std::string& what);
std::string IMPresenceText(const std::string& who, int32_t presence, const std::string& status);
std::string IMSubscribeRequestText(const gloox::JID& jid, const std::string& msg);
// "IM_OnItemAdded", "IM_OnItemRemoved", "IM_OnItemUnsubscribed": the bare JID alone.
std::string IMJidText(const gloox::JID& jid);
// "IM_OnItemUpdated", "IM_OnItemSubscribed".
std::string IMJidSubscriptionText(const gloox::JID& jid, int32_t subscription);
std::string IMSelfPresenceText(int32_t presence, const std::string& status);
std::string IMPrivacyNamesText(const std::string& active, const std::string& def, const gloox::StringList& names);
// The "type" word of a privacy item ("jid", "group", "subscription"); null for an item of
// no kind, which has no "type".
const char* IMPrivacyItemType(gloox::PrivacyItem::ItemType type);
std::string IMPrivacyListText(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& items);
std::string IMPrivacyResultText(const std::string& id, int32_t result);
// The privacy item's "packet": its mask when it names exactly one stanza kind, else 15 (all).
int32_t IMPrivacyPacketNumber(int mask);
