/*
 * Builds privacy-list requests as XML trees, sends them through the client and turns the replies
 * into calls on one handler. The public methods funnel into sendQuery, which sends each tree under
 * a fresh id with the request kind as tracking context. An answer returns through handleIqID,
 * where that context decides how it is read; a list change pushed by the server comes through
 * handleIq instead. Both directions carry the query in one extension type, which must be
 * registered with the client before incoming queries can be read.
 */
#include "im/xmpp/privacymanager.h"

#include "im/xmpp/answergate.h"

#include <gloox/clientbase.h>
#include <gloox/error.h>
#include <gloox/gloox.h>
#include <gloox/iq.h>
#include <gloox/privacyitem.h>
#include <gloox/stanzaextension.h>
#include <gloox/tag.h>

#include <cstdlib>
#include <memory>

namespace skxmpp {

namespace {

// A <query xmlns='jabber:iq:privacy'/> as it stands, kept as a tree: outgoing queries are
// built by the manager, incoming ones read by it with every part checked.
class PrivacyQuery : public gloox::StanzaExtension {
public:
    // The tree is cloned, so the extension stays valid after the source tag is gone. Without a tag
    // it holds no tree, which is enough for the prototype registered with the client.
    explicit PrivacyQuery(const gloox::Tag* tag = nullptr)
        : gloox::StanzaExtension(gloox::ExtPrivacy), query(tag ? tag->clone() : nullptr) {}
    const std::string& filterString() const override {
        static const std::string filter = "/iq/query[@xmlns='" + gloox::XMLNS_PRIVACY + "']";
        return filter;
    }
    gloox::StanzaExtension* newInstance(const gloox::Tag* tag) const override { return new PrivacyQuery(tag); }
    // Hands out a new copy that the caller owns, or null when there is no tree.
    gloox::Tag* tag() const override { return query ? query->clone() : nullptr; }
    gloox::StanzaExtension* clone() const override { return new PrivacyQuery(query.get()); }
    const gloox::Tag* get() const { return query.get(); }

private:
    std::unique_ptr<gloox::Tag> query;
};

// The typed lookup goes by the extension number alone and casts, so it relies on PrivacyQuery
// being what is registered under ExtPrivacy. Null means no query came with the iq; a non-null
// result points into the iq and lives no longer than it.
const gloox::Tag* queryOf(const gloox::IQ& iq) {
    const auto* ext = iq.findExtension<PrivacyQuery>(gloox::ExtPrivacy);
    return ext ? ext->get() : nullptr;
}

struct PacketName {
    const char* name;
    int bit;
};
// Used for writing and for reading, so both directions agree on the names. The bits combine: an
// item with message and iq children reads as PacketMessage | PacketIq and is written back as those
// two children.
constexpr PacketName kPackets[] = {
    {"message", gloox::PrivacyItem::PacketMessage},
    {"presence-in", gloox::PrivacyItem::PacketPresenceIn},
    {"presence-out", gloox::PrivacyItem::PacketPresenceOut},
    {"iq", gloox::PrivacyItem::PacketIq},
};

// The caller owns the returned tag; store passes it on to the list element.
gloox::Tag* itemTag(const gloox::PrivacyItem& item, int order) {
    auto* t = new gloox::Tag("item");
    switch (item.type()) {
        case gloox::PrivacyItem::TypeJid:
            t->addAttribute("type", "jid");
            break;
        case gloox::PrivacyItem::TypeGroup:
            t->addAttribute("type", "group");
            break;
        case gloox::PrivacyItem::TypeSubscription:
            t->addAttribute("type", "subscription");
            break;
        default:
            break;
    }
    // An item without a kind applies to everyone and carries no value on the wire, even one the page kept.
    if (item.type() != gloox::PrivacyItem::TypeUndefined) t->addAttribute("value", item.value());
    t->addAttribute("action", item.action() == gloox::PrivacyItem::ActionDeny ? "deny" : "allow");
    t->addAttribute("order", order);
    // All four kinds named is the same as none named; the short form is the usual one.
    if (item.packetType() != gloox::PrivacyItem::PacketAll)
        for (const PacketName& p : kPackets)
            if (item.packetType() & p.bit) new gloox::Tag(t, p.name);
    return t;
}

// One <item/> of a received list; false for one out of form, which is left out. A "type"
// we do not know reads as no kind, value kept for the page to see: left out, the item would
// be lost from the server when the page stores the list back.
bool readItem(const gloox::Tag& t, gloox::PrivacyItem* out) {
    gloox::PrivacyItem::ItemType type = gloox::PrivacyItem::TypeUndefined;
    const std::string& typeText = t.findAttribute("type");
    if (typeText == "jid")
        type = gloox::PrivacyItem::TypeJid;
    else if (typeText == "group")
        type = gloox::PrivacyItem::TypeGroup;
    else if (typeText == "subscription")
        type = gloox::PrivacyItem::TypeSubscription;
    const std::string& actionText = t.findAttribute("action");
    gloox::PrivacyItem::ItemAction action;
    if (actionText == "allow")
        action = gloox::PrivacyItem::ActionAllow;
    else if (actionText == "deny")
        action = gloox::PrivacyItem::ActionDeny;
    else
        return false;
    int packets = 0;
    for (const gloox::Tag* child : t.children())
        for (const PacketName& p : kPackets)
            if (child && child->name() == p.name) packets |= p.bit;
    // The reverse of the short form in itemTag: no packet child means all four kinds.
    if (packets == 0) packets = gloox::PrivacyItem::PacketAll;
    *out = gloox::PrivacyItem(type, action, packets, t.findAttribute("value"));
    return true;
}

// An error iq may lack a readable error element, so null is tested first; conditions without a
// case of their own become ResultUnknownError.
gloox::PrivacyListResult resultOfError(const gloox::IQ& iq) {
    const gloox::Error* error = iq.error();
    if (!error) return gloox::ResultUnknownError;
    switch (error->error()) {
        case gloox::StanzaErrorConflict:
            return gloox::ResultConflict;
        case gloox::StanzaErrorItemNotFound:
            return gloox::ResultItemNotFound;
        case gloox::StanzaErrorBadRequest:
            return gloox::ResultBadRequest;
        default:
            return gloox::ResultUnknownError;
    }
}

}  // namespace

PrivacyManager::PrivacyManager(gloox::ClientBase* parent) : parent(parent) {
    if (!parent) return;
    // The client takes ownership of this prototype and makes an instance from it for each matching
    // query it parses.
    parent->registerStanzaExtension(new PrivacyQuery());
    parent->registerIqHandler(this, gloox::ExtPrivacy);
}

PrivacyManager::~PrivacyManager() {
    if (!parent) return;
    parent->removeIqHandler(this, gloox::ExtPrivacy);
    // Requests may still be waiting for an answer; without this a late one would be delivered to a
    // destroyed object.
    parent->removeIDHandler(this);
    parent->removeStanzaExtension(gloox::ExtPrivacy);
}

std::string PrivacyManager::requestListNames() { return operation(RequestNames, std::string()); }
std::string PrivacyManager::requestList(const std::string& name) { return operation(RequestList, name); }
std::string PrivacyManager::removeList(const std::string& name) { return operation(Remove, name); }
std::string PrivacyManager::setDefault(const std::string& name) { return operation(Default, name); }
std::string PrivacyManager::unsetDefault() { return operation(UnsetDefault, std::string()); }
std::string PrivacyManager::setActive(const std::string& name) { return operation(Activate, name); }
std::string PrivacyManager::unsetActive() { return operation(UnsetActivate, std::string()); }

// Items are numbered from 1 in list order, whatever order values they had on the server: entries
// received as 5 and 20 go back as 1 and 2. An empty list produces the same request as removeList,
// but its success is reported as a store.
std::string PrivacyManager::store(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& list) {
    auto* query = new gloox::Tag("query", "xmlns", gloox::XMLNS_PRIVACY);
    auto* l = new gloox::Tag(query, "list", "name", name);
    int order = 0;
    for (const gloox::PrivacyItem& item : list) l->addChild(itemTag(item, ++order));
    return sendQuery(Store, query);
}

std::string PrivacyManager::operation(Request request, const std::string& name) {
    auto* query = new gloox::Tag("query", "xmlns", gloox::XMLNS_PRIVACY);
    const char* child = nullptr;
    switch (request) {
        case RequestNames:
            break;
        case RequestList:
        // Both send a bare named list element; sendQuery tells them apart by making the first a
        // get and the second a set.
        case Remove:
            child = "list";
            break;
        case Default:
        case UnsetDefault:
            child = "default";
            break;
        case Activate:
        case UnsetActivate:
            child = "active";
            break;
        case Store:
            break;
    }
    if (child) {
        auto* t = new gloox::Tag(query, child);
        // A default or active element without a name is how the protocol declines the current
        // choice.
        if (request != UnsetDefault && request != UnsetActivate) t->addAttribute("name", name);
    }
    return sendQuery(request, query);
}

std::string PrivacyManager::sendQuery(Request request, gloox::Tag* query) {
    // Takes the tree before the parent check, so it is freed on every path; the iq carries a
    // clone.
    std::unique_ptr<gloox::Tag> owned(query);
    if (!parent) return std::string();
    std::string id = UnguessableId();  // the library's ids can be guessed
    const auto type = request == RequestNames || request == RequestList ? gloox::IQ::Get : gloox::IQ::Set;
    // An empty addressee leaves out "to", so the account's own server handles the request.
    gloox::IQ iq(type, gloox::JID(), id);
    iq.addExtension(new PrivacyQuery(owned.get()));
    // The request kind travels as the context and comes back in handleIqID. It is needed there
    // because a plain success looks the same for storing, removing and activating.
    parent->send(iq, this, request);
    return id;
}

bool PrivacyManager::handleIq(const gloox::IQ& iq) {
    // Only the server's pushes of a changed list: a "set" with exactly one named list.
    if (iq.subtype() != gloox::IQ::Set) return false;
    // A push comes from the account's server; any other sender could fake a change notice.
    const gloox::JID& from = iq.from();
    // With the account user@host, senders user@host, user@host/res and host pass, while other@host
    // and host/res do not. A push without "from" skips the test.
    if (from && from.bare() != parent->jid().bare() && from.full() != parent->jid().server()) return false;
    const gloox::Tag* query = queryOf(iq);
    if (!query) return false;
    const gloox::TagList lists = query->findChildren("list");
    // The first test counts only list elements, the second every child, so a list next to an
    // active element is refused too.
    if (lists.size() != 1 || query->children().size() != 1) return false;
    const std::string& name = lists.front()->findAttribute("name");
    if (name.empty()) return false;
    // Acknowledged before the handler is told, and also when none is registered, since the server
    // is owed a reply either way.
    gloox::IQ ack(gloox::IQ::Result, iq.from(), iq.id());
    parent->send(ack);
    if (handler) handler->handlePrivacyListChanged(name);
    return true;
}

void PrivacyManager::handleIqID(const gloox::IQ& iq, int context) {
    if (!handler) return;
    // The context is not consulted here: a failed request for names or for a list also ends in
    // handlePrivacyListResult.
    if (iq.subtype() == gloox::IQ::Error) {
        handler->handlePrivacyListResult(iq.id(), resultOfError(iq));
        return;
    }
    if (iq.subtype() != gloox::IQ::Result) return;
    const gloox::Tag* query = queryOf(iq);
    switch (context) {
        case RequestNames: {
            if (!query) {
                handler->handlePrivacyListResult(iq.id(), gloox::ResultUnknownError);
                return;
            }
            // Either stays empty when the server names no active or default list.
            std::string active, def;
            gloox::StringList names;
            for (const gloox::Tag* child : query->children()) {
                if (!child) continue;
                const std::string& name = child->findAttribute("name");
                if (child->name() == "active")
                    active = name;
                else if (child->name() == "default")
                    def = name;
                else if (child->name() == "list" && !name.empty())
                    names.push_back(name);
            }
            handler->handlePrivacyListNames(active, def, names);
            return;
        }
        case RequestList: {
            const gloox::TagList lists = query ? query->findChildren("list") : gloox::TagList();
            // A missing query gives an empty set of lists, so it takes the same failure path as
            // several lists.
            if (lists.size() != 1) {
                handler->handlePrivacyListResult(iq.id(), gloox::ResultUnknownError);
                return;
            }
            gloox::PrivacyListHandler::PrivacyList items;
            // Items apply in their "order"; a server may send them in any order.
            std::multimap<long, gloox::PrivacyItem> byOrder;
            // Malformed items are skipped one by one; if none remain, the handler still gets the
            // list, empty.
            for (const gloox::Tag* t : lists.front()->findChildren("item")) {
                gloox::PrivacyItem item;
                if (readItem(*t, &item))
                    byOrder.emplace(std::strtol(t->findAttribute("order").c_str(), nullptr, 10), item);
            }
            // Keys compare as numbers, so 9 comes before 10, and items with equal order keep the
            // sequence they arrived in. A missing or non-numeric order reads as 0.
            for (const auto& entry : byOrder) items.push_back(entry.second);
            handler->handlePrivacyList(lists.front()->findAttribute("name"), items);
            return;
        }
        case Activate:
        case UnsetActivate:
            handler->handlePrivacyListResult(iq.id(), gloox::ResultActivateSuccess);
            return;
        case Default:
        case UnsetDefault:
            handler->handlePrivacyListResult(iq.id(), gloox::ResultDefaultSuccess);
            return;
        case Remove:
            handler->handlePrivacyListResult(iq.id(), gloox::ResultRemoveSuccess);
            return;
        case Store:
            handler->handlePrivacyListResult(iq.id(), gloox::ResultStoreSuccess);
            return;
        default:
            return;
    }
}

}  // namespace skxmpp
