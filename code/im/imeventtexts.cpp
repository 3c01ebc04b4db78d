/*
 * Builds the texts that IM events carry: each text function fills a JSON object and serialises it
 * with JsonWriteCompact. The number and word mappings translate gloox's enums into fixed values,
 * so the output doesn't depend on how the library numbers presence types. Contacts given as a JID
 * are written in bare form, without the resource.
 */
#include "im/imeventtexts.h"

#include <gloox/privacyitem.h>

#include "plugin/jsonnumbers.h"

namespace {

Json::Value PrivacyItemValue(const gloox::PrivacyItem& item) {
    Json::Value value(Json::objectValue);
    // A null type leaves the key out altogether instead of writing a JSON null.
    if (const char* type = IMPrivacyItemType(item.type())) value["type"] = type;
    // Anything other than a deny is reported as "allow".
    value["action"] = item.action() == gloox::PrivacyItem::ActionDeny ? "deny" : "allow";
    value["packet"] = IMPrivacyPacketNumber(item.packetType());
    value["value"] = item.value();
    return value;
}

}  // namespace

// Returns string literals, which the caller must not free, or null, which it must check for.
const char* IMPrivacyItemType(gloox::PrivacyItem::ItemType type) {
    switch (type) {
        case gloox::PrivacyItem::TypeJid:
            return "jid";
        case gloox::PrivacyItem::TypeGroup:
            return "group";
        case gloox::PrivacyItem::TypeSubscription:
            return "subscription";
        default:
            return nullptr;  // an item without a kind has no "type"
    }
}

// Types outside the six listed, such as Probe or Error, give 0.
int32_t IMPresenceNumber(gloox::Presence::PresenceType type) {
    switch (type) {
        case gloox::Presence::Available:
            return 1;
        case gloox::Presence::Chat:
            return 2;
        case gloox::Presence::Away:
            return 3;
        case gloox::Presence::DND:
            return 4;
        case gloox::Presence::XA:
            return 5;
        case gloox::Presence::Unavailable:
            return 6;
        default:
            return 0;
    }
}

// Passes a mask through only when it equals exactly one of the four single kinds. A combination,
// such as PacketMessage with PacketIq, matches no case and is reported as PacketAll, as is a mask
// of zero.
int32_t IMPrivacyPacketNumber(int mask) {
    switch (mask) {
        case gloox::PrivacyItem::PacketMessage:
        case gloox::PrivacyItem::PacketPresenceIn:
        case gloox::PrivacyItem::PacketPresenceOut:
        case gloox::PrivacyItem::PacketIq:
            return mask;
        default:
            return gloox::PrivacyItem::PacketAll;
    }
}

std::string IMMessageText(const std::string& who, const std::string& what) {
    Json::Value root(Json::objectValue);
    root["who"] = who;
    root["what"] = what;
    return JsonWriteCompact(root);
}

std::string IMPresenceText(const std::string& who, int32_t presence, const std::string& status) {
    Json::Value root(Json::objectValue);
    root["who"] = who;
    root["presence"] = presence;
    root["status"] = status;
    return JsonWriteCompact(root);
}

std::string IMSubscribeRequestText(const gloox::JID& jid, const std::string& msg) {
    Json::Value root(Json::objectValue);
    // The bare form turns user@host/resource into user@host, so one contact reads the same from
    // whichever client it connects.
    root["jid"] = jid.bare();
    root["msg"] = msg;
    return JsonWriteCompact(root);
}

std::string IMJidText(const gloox::JID& jid) {
    Json::Value root(Json::objectValue);
    root["jid"] = jid.bare();
    return JsonWriteCompact(root);
}

std::string IMJidSubscriptionText(const gloox::JID& jid, int32_t subscription) {
    Json::Value root(Json::objectValue);
    root["jid"] = jid.bare();
    root["subscription"] = subscription;
    return JsonWriteCompact(root);
}

std::string IMSelfPresenceText(int32_t presence, const std::string& status) {
    Json::Value root(Json::objectValue);
    root["presence"] = presence;
    root["status"] = status;
    return JsonWriteCompact(root);
}

std::string IMPrivacyNamesText(const std::string& active, const std::string& def, const gloox::StringList& names) {
    Json::Value root(Json::objectValue);
    root["active"] = active;
    root["default"] = def;
    // The first append turns the missing member into an array, so with no names the object has no
    // "names" key at all, not an empty array.
    for (const std::string& name : names) root["names"].append(name);
    return JsonWriteCompact(root);
}

std::string IMPrivacyListText(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& items) {
    Json::Value root(Json::objectValue);
    root["name"] = name;
    // Items keep the list's order, which matters because privacy rules are applied in order. An
    // empty list leaves "items" out, as with the names above.
    for (const gloox::PrivacyItem& item : items) root["items"].append(PrivacyItemValue(item));
    return JsonWriteCompact(root);
}

std::string IMPrivacyResultText(const std::string& id, int32_t result) {
    Json::Value root(Json::objectValue);
    root["id"] = id;
    // The number is passed on untranslated, next to the id of the request it answers.
    root["result"] = result;
    return JsonWriteCompact(root);
}
