#include "im/privacylistjson.h"

#include "plugin/jsonnumbers.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

namespace {

using gloox::PrivacyItem;

// The member `name` of an object, or null when it has none.
const Json::Value* Member(const Json::Value& object, const char* name) {
    return object.find(name, name + strlen(name));
}

// The "type" words, compared exactly; any other word gives an item without a kind.
struct ItemKind {
    const char* word;
    PrivacyItem::ItemType type;
};
const ItemKind kItemKinds[] = {
    {"jid", PrivacyItem::TypeJid},
    {"group", PrivacyItem::TypeGroup},
    {"subscription", PrivacyItem::TypeSubscription},
};

// A text member: absent gives the fallback; null reads as empty, true and false as their words.
bool ReadText(const Json::Value& item, const char* name, const char* fallback, std::string& out) {
    const Json::Value* member = Member(item, name);
    if (member == nullptr) {
        out = fallback;
        return true;
    }
    switch (member->type()) {
        case Json::nullValue:
            out.clear();
            return true;
        case Json::booleanValue:
            out = member->asBool() ? "true" : "false";
            return true;
        case Json::stringValue:
            out = member->asString();
            return true;
        default:
            return false;
    }
}

// An integer member: absent and null give 0; a real gives its integer part; true and false
// give 1 and 0; anything outside the signed 32-bit range is refused.
bool ReadInteger(const Json::Value& item, const char* name, int& out) {
    const Json::Value* member = Member(item, name);
    out = 0;
    if (member == nullptr) return true;
    switch (member->type()) {
        case Json::nullValue:
            return true;
        case Json::booleanValue:
            out = member->asBool() ? 1 : 0;
            return true;
        case Json::intValue:
        case Json::uintValue:
            if (!member->isInt()) return false;
            out = member->asInt();
            return true;
        case Json::realValue: {
            const double real = member->asDouble();
            if (!(real >= double(INT32_MIN) && real <= double(INT32_MAX))) return false;
            out = static_cast<int>(std::trunc(real));
            return true;
        }
        default:
            return false;
    }
}

bool ReadItem(const Json::Value& element, PrivacyItem& item) {
    static const Json::Value kNoMembers(Json::objectValue);
    const Json::Value& members = element.isNull() ? kNoMembers : element;
    if (!members.isObject()) return false;
    std::string type, action, value;
    int packet = 0;
    if (!ReadText(members, "type", "undefined", type) || !ReadText(members, "action", "allow", action) ||
        !ReadInteger(members, "packet", packet) || !ReadText(members, "value", "", value))
        return false;
    PrivacyItem::ItemType kind = PrivacyItem::TypeUndefined;
    for (const ItemKind& k : kItemKinds)
        if (type == k.word) kind = k.type;
    item = PrivacyItem(kind, action == "deny" ? PrivacyItem::ActionDeny : PrivacyItem::ActionAllow, packet, value);
    return true;
}

bool ReadItems(const std::string& text, gloox::PrivacyListHandler::PrivacyList& items) {
    Json::Value root;
    if (!JsonRead(text, root)) return false;
    if (root.isNull()) return true;
    if (!root.isObject()) return false;
    const Json::Value* list = Member(root, "items");
    if (list == nullptr || list->isNull()) return true;
    if (!list->isArray()) return false;
    for (const Json::Value& element : *list) {
        PrivacyItem item;
        if (!ReadItem(element, item)) return false;
        items.push_back(item);
    }
    return true;
}

}  // namespace

bool ReadPrivacyListJson(const std::string& text, gloox::PrivacyListHandler::PrivacyList& items) {
    items.clear();
    bool read = false;
    try {
        read = ReadItems(text, items);
    } catch (const std::exception&) {
        // Only memory exhaustion is left to throw here; the page gets a refusal, not a crash.
        read = false;
    }
    if (!read) items.clear();
    return read;
}
