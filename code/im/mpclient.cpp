/*
 * Lets several threads share one morrowgate::MPClient: a call turns its C strings into
 * std::string, takes the mutex and forwards to the client or to its roster, privacy or ping
 * object. Stanzas, pings, roster changes and privacy-list requests are dropped quietly while no
 * session is established, and the test and the send share one lock. Incoming traffic runs the
 * other way: Receive drives the client, whose handlers are called while the mutex is held. A few
 * facts, such as the connect count, the kicked flag, the base URL and the iq namespaces, live in
 * the facade itself under the same mutex.
 */
#include "im/mpclient.h"

#include "im/morrowgate/mpclient.h"
#include "im/morrowgate/mpdatapacket.h"
#include "im/privacylistjson.h"
#include "im/rosterjson.h"
#include "im/xmpp/address.h"
#include "im/xmpp/ping.h"
#include "im/xmpp/privacymanager.h"
#include "im/xmpp/tcpconnection.h"

#include <gloox/iq.h>
#include <gloox/message.h>
#include <gloox/rosteritem.h>
#include <gloox/rostermanager.h>
#include <gloox/stanzaextension.h>
#include <gloox/tag.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Every operation holds the facade's mutex for exactly its one call.
using Locked = znScopedLock;

// The system's presence numbers, in order, as the library's presence types; 0 (unknown) is
// the library's invalid presence, which it never sends.
const gloox::Presence::PresenceType kPresenceTypes[] = {
    gloox::Presence::Invalid, gloox::Presence::Available, gloox::Presence::Chat,        gloox::Presence::Away,
    gloox::Presence::DND,     gloox::Presence::XA,        gloox::Presence::Unavailable,
};

// The subscription numbers with which the user receives the contact's presence: "to", "to"
// with a request pending, "both".
bool ReceivesPresence(int32_t subscription) {
    // The values are tested one by one because they form no range: 6 and 7, where only the contact
    // receives the user's presence, lie between 5 and 8. The 0 that GetSubscription gives for an
    // unknown contact fails as well.
    return subscription == gloox::S10nTo || subscription == gloox::S10nToIn || subscription == gloox::S10nBoth;
}

// Building a std::string from a null pointer is undefined, so null becomes the empty text here,
// before it reaches the client.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// The library dispatches iqs by stanza-extension type: each namespace that an iq handler is
// registered for gets an extension type of its own, which any child in that namespace carries.
constexpr int kFirstNamespaceExtension = gloox::ExtUser + 0x5a00;

// A marker rather than a parser: gloox attaches a new instance to an iq that matches the filter,
// and the type number it carries picks the handlers to call.
class NamespaceExtension : public gloox::StanzaExtension {
public:
    NamespaceExtension(int type, const std::string& xmlns)
        : gloox::StanzaExtension(type), xmlns(xmlns), filter("/iq/*[@xmlns='" + xmlns + "']") {}
    const std::string& filterString() const override { return filter; }
    // The matched tag is not read, since the dispatch needs only the type; the new instance
    // therefore copies this one's type and namespace.
    gloox::StanzaExtension* newInstance(const gloox::Tag*) const override {
        return new NamespaceExtension(extensionType(), xmlns);
    }
    // Null because the marker has no XML of its own to add to a stanza.
    gloox::Tag* tag() const override { return nullptr; }
    // Must be a separate object: a gloox stanza deletes the extensions it holds, so a shared one
    // would be deleted twice.
    gloox::StanzaExtension* clone() const override { return new NamespaceExtension(extensionType(), xmlns); }

private:
    std::string xmlns;
    // Kept as a member because filterString returns a reference, which must outlive the call.
    std::string filter;
};

}  // namespace

// Defined here, where MPClient is a complete type. The header only declares it, and a delete there
// could not run its destructor.
void znMPClient::ClientDeleter::operator()(morrowgate::MPClient* owned) const { delete owned; }

znMPClient::znMPClient(const char* server, const char* version) : versionText(Text(version)) {
    // The banner the instance hands in is a temporary: the facade keeps its own copy.
    client.reset(new morrowgate::MPClient(Text(server)));
    // Replaces the false default from the class definition, so the flag is already set before a
    // first ping.
    pongReceived = true;
}

znMPClient::~znMPClient() {
    Locked lock(mutex);
    // Destroys the client while the mutex is still held. Left to member destruction, it would
    // happen after the lock had been released at the end of this body.
    client.reset();
}

bool znMPClient::Connect(bool block) {
    Locked lock(mutex);
    return client->connect(block);
}

// The mutex stays held during the wait for data, so with a timeout of 10000 another thread's call
// can be held up for 10 ms plus the time the callbacks take. Callbacks may call the facade
// themselves, because the mutex is recursive.
int32_t znMPClient::Receive(int32_t timeoutMicroseconds) {
    Locked lock(mutex);
    return client->recv(timeoutMicroseconds);
}

void znMPClient::Disconnect() {
    Locked lock(mutex);
    client->disconnect();
}

void znMPClient::Send(const gloox::Message& message) {
    Locked lock(mutex);
    // Tested under the same lock as the send, so no other thread can disconnect through the facade
    // between the two.
    if (!client->established()) return;
    client->send(message);
}

void znMPClient::Send(gloox::Tag* stanza) {
    // Takes ownership first, so a stanza dropped for lack of a session is still freed.
    std::unique_ptr<gloox::Tag> owned(stanza);
    Locked lock(mutex);
    if (!client->established()) return;
    // release() gives up ownership because the library deletes the tag; passing get() would delete
    // it twice.
    client->send(owned.release());
}

void znMPClient::SetServer(const char* server) {
    // A host may carry ":port" (test servers); the port serves only the connection.
    const skxmpp::Endpoint address = skxmpp::splitHostPort(Text(server));
    // One lock covers both setters, so another thread cannot connect with the new host and the old
    // port.
    Locked lock(mutex);
    client->setServer(address.host);
    client->setPort(address.port);
}

void znMPClient::SetUsername(const char* username) {
    Locked lock(mutex);
    client->setUsername(Text(username));
}

void znMPClient::SetPassword(const char* password) {
    Locked lock(mutex);
    client->setPassword(Text(password));
}

void znMPClient::SetResource(const char* resource) {
    Locked lock(mutex);
    client->setResource(Text(resource));
}

std::string znMPClient::GetUsername() {
    Locked lock(mutex);
    return client->username();
}

void znMPClient::SetComponentJid(const char* jid) {
    Locked lock(mutex);
    client->setComponentJid(Text(jid));
}

void znMPClient::SetBaseUrl(const char* url) {
    Locked lock(mutex);
    baseUrl = Text(url);
}

void znMPClient::SetSuppressPresence(bool suppress) {
    Locked lock(mutex);
    client->setSuppressPresence(suppress);
}

void znMPClient::CountConnectAttempt() {
    Locked lock(mutex);
    ++connectAttempts;
}

bool znMPClient::TooManyConnectAttempts() {
    Locked lock(mutex);
    // 24 counted attempts still give false and 25 give true. The count falls back only through
    // ResetConnectAttempts.
    return connectAttempts > 24;
}

void znMPClient::ResetConnectAttempts() {
    Locked lock(mutex);
    connectAttempts = 0;
}

void znMPClient::SetKicked() {
    Locked lock(mutex);
    // Nothing in the class sets this back to false, so it holds for the rest of the facade's life,
    // reconnects included.
    kicked = true;
}

bool znMPClient::WasKicked() {
    Locked lock(mutex);
    return kicked;
}

int32_t znMPClient::GetStreamError() {
    Locked lock(mutex);
    return client->streamError();
}

// Only the pointer is handed on, as with the other receivers below: the caller keeps ownership and
// must remove the handler before destroying it.
void znMPClient::RegisterMessageHandler(gloox::MessageHandler* handler) {
    Locked lock(mutex);
    client->registerMessageHandler(handler);
}

void znMPClient::RemoveMessageHandler(gloox::MessageHandler* handler) {
    Locked lock(mutex);
    client->removeMessageHandler(handler);
}

void znMPClient::RegisterConnectionListener(gloox::ConnectionListener* listener) {
    Locked lock(mutex);
    client->registerConnectionListener(listener);
}

void znMPClient::RemoveConnectionListener(gloox::ConnectionListener* listener) {
    Locked lock(mutex);
    client->removeConnectionListener(listener);
}

void znMPClient::RegisterMPHandler(morrowgate::MPHandler* handler) {
    Locked lock(mutex);
    client->registerHandler(handler);
}

void znMPClient::RemoveMPHandler(morrowgate::MPHandler* handler) {
    Locked lock(mutex);
    client->removeHandler(handler);
}

void znMPClient::RegisterPingHandler(skxmpp::PingHandler* handler) {
    Locked lock(mutex);
    client->pingObject().registerPingHandler(handler);
}

void znMPClient::RemovePingHandler(skxmpp::PingHandler* handler) {
    Locked lock(mutex);
    client->pingObject().removePingHandler(handler);
}

void znMPClient::RegisterPrivacyListHandler(gloox::PrivacyListHandler* handler) {
    Locked lock(mutex);
    client->privacyManager()->registerPrivacyListHandler(handler);
}

void znMPClient::RemovePrivacyListHandler(gloox::PrivacyListHandler* /*handler*/) {
    // The manager has one handler; removing clears it, whoever it was.
    Locked lock(mutex);
    client->privacyManager()->removePrivacyListHandler();
}

void znMPClient::SetRosterListener(gloox::RosterListener* listener) {
    Locked lock(mutex);
    // In gloox, false means that subscription requests are answered asynchronously: the listener's
    // return value decides nothing, and the answer goes out through AnswerSubscription.
    client->rosterListeners().registerRosterListener(listener, false);
}

void znMPClient::ClearRosterListener() {
    Locked lock(mutex);
    client->rosterListeners().removeRosterListener();
}

void znMPClient::AddExtraRosterListener(gloox::RosterListener* listener) {
    Locked lock(mutex);
    client->registerExtraRosterListener(listener);
}

void znMPClient::RemoveExtraRosterListener(gloox::RosterListener* listener) {
    Locked lock(mutex);
    client->removeExtraRosterListener(listener);
}

void znMPClient::RegisterIqHandler(gloox::IqHandler* handler, const char* xmlns) {
    const std::string space = Text(xmlns);
    Locked lock(mutex);
    auto known = iqNamespaces.find(space);
    if (known == iqNamespaces.end()) {
        // The map's size serves as the next free offset: the first namespace gets
        // kFirstNamespaceExtension, the second one more. This holds only because entries are never
        // erased; after an erase, a new namespace could get a number already in use.
        const int type = kFirstNamespaceExtension + static_cast<int>(iqNamespaces.size());
        known = iqNamespaces.emplace(space, type).first;
        // The client owns the extension from here on.
        client->registerStanzaExtension(new NamespaceExtension(type, space));
    }
    // A namespace seen before skips the block above, so its extension is registered once and
    // further handlers share its type.
    client->registerIqHandler(handler, known->second);
}

void znMPClient::RemoveIqHandler(gloox::IqHandler* handler, const char* xmlns) {
    Locked lock(mutex);
    const auto known = iqNamespaces.find(Text(xmlns));
    // An unknown namespace is ignored. The map entry stays after the handler is gone, so a later
    // registration reuses the same type.
    if (known != iqNamespaces.end()) client->removeIqHandler(handler, known->second);
}

int32_t znMPClient::GetSubscription(const gloox::JID& jid) {
    Locked lock(mutex);
    const gloox::RosterItem* item = client->rosterManager()->getRosterItem(jid);
    // The item belongs to the roster manager, so its value is read before the lock ends. 0 is also
    // the library's value for a contact without any subscription, so callers cannot tell that from
    // a missing one.
    return item != nullptr ? static_cast<int32_t>(item->subscription()) : 0;
}

// Takes no lock of its own; GetSubscription locks, and the test then works on a plain number.
bool znMPClient::IsSubscribedTo(const gloox::JID& jid) { return ReceivesPresence(GetSubscription(jid)); }

bool znMPClient::AnswerSubscription(const gloox::JID& jid, bool accept) {
    Locked lock(mutex);
    // True is returned here too, so the result does not tell whether an answer was sent.
    if (!client->established()) return true;
    client->rosterManager()->ackSubscriptionRequest(jid, accept);
    return true;
}

bool znMPClient::Subscribe(const char* jid, const char* name, const char* message) {
    if (skxmpp::HasUnreadablePart(Text(jid))) return true;
    const gloox::JID contact(Text(jid));
    // Without a domain there is nobody to ask.
    if (contact.server().empty()) return true;
    Locked lock(mutex);
    if (!client->established()) return true;
    // The empty list means that the contact is put in no roster group.
    client->rosterManager()->subscribe(contact, Text(name), gloox::StringList(), Text(message));
    return true;
}

bool znMPClient::RemoveRosterItem(const char* jid) {
    if (skxmpp::HasUnreadablePart(Text(jid))) return true;
    Locked lock(mutex);
    if (!client->established()) return true;
    client->rosterManager()->remove(gloox::JID(Text(jid)));
    return true;
}

bool znMPClient::GetRosterJson(std::string& out) {
    Locked lock(mutex);
    // The roster is the client's live map, which incoming stanzas change, so the text is built in
    // full under the lock. No session is needed, as this reads only what the client already holds.
    out = RosterJson(*client->rosterManager()->roster());
    return true;
}

bool znMPClient::RequestPrivacyListNames() {
    Locked lock(mutex);
    if (!client->established()) return true;
    client->privacyManager()->requestListNames();
    return true;
}

bool znMPClient::RequestPrivacyList(const char* name) {
    Locked lock(mutex);
    if (!client->established()) return true;
    client->privacyManager()->requestList(Text(name));
    return true;
}

bool znMPClient::RemovePrivacyList(const char* name) {
    Locked lock(mutex);
    if (!client->established()) return true;
    client->privacyManager()->removeList(Text(name));
    return true;
}

bool znMPClient::ActivatePrivacyList(const char* name) {
    Locked lock(mutex);
    if (!client->established()) return true;
    client->privacyManager()->setActive(Text(name));
    return true;
}

// False comes only from unreadable JSON or a refused item. An empty list or a missing session
// gives true with nothing stored, so true does not confirm a store.
bool znMPClient::StorePrivacyList(const char* name, const char* json) {
    // The page's text is read before the lock: reading it touches nothing of the client.
    gloox::PrivacyListHandler::PrivacyList items;
    if (!ReadPrivacyListJson(Text(json), items)) return false;
    // An item of a kind this client cannot name keeps its value for the page to read; stored
    // without its kind it would apply to everyone, so such a list is refused, not broadened.
    for (const gloox::PrivacyItem& item : items)
        if (item.type() == gloox::PrivacyItem::TypeUndefined && !item.value().empty()) return false;
    // A list without items goes nowhere: on the wire it would remove the stored list.
    if (items.empty()) return true;
    Locked lock(mutex);
    if (!client->established()) return true;
    client->privacyManager()->store(Text(name), items);
    return true;
}

std::string znMPClient::SendDataPacket(const char* component, const char* command,
                                       const morrowgate::MPPayload& payload) {
    Locked lock(mutex);
    return client->sendDataPacket(Text(component), Text(command), payload);
}

std::string znMPClient::SendDataPacketNoFields(const char* component, const char* command) {
    Locked lock(mutex);
    return client->sendPacket(Text(component), Text(command));
}

void znMPClient::Ping(const gloox::JID& to) {
    Locked lock(mutex);
    if (!client->established()) return;
    // pongReceived is neither cleared nor set here; that is left to the session manager.
    client->pingObject().ping(to);
}

void znMPClient::AppendPlayerRecord(const std::string& nick, const std::string& id, const std::string& key,
                                    const morrowgate::MPPlayerRecord& record) {
    Locked lock(mutex);
    client->appendPlayerRecord(nick, id, key, record);
}

void znMPClient::ClearPlayers() {
    Locked lock(mutex);
    client->clearPlayers();
}

std::string znMPClient::GetPlayerJson(const std::string& id) {
    Locked lock(mutex);
    return client->playerJson(id);
}

// The lock here covers only fetching the pointer. A caller that already holds Mutex() can call
// this without deadlock, because the mutex is recursive.
morrowgate::PlayerStore* znMPClient::GetPlayerStore() {
    Locked lock(mutex);
    return &client->playerStore();
}

void znMPClient::RemoveIdHandler(gloox::IqHandler* handler) {
    Locked lock(mutex);
    // Undoes what TrackId set up. A handler with answers outstanding must be removed before it is
    // destroyed, or a late answer would reach a dead object.
    client->removeIDHandler(handler);
}

void znMPClient::TrackId(gloox::IQ& iq, gloox::IqHandler* handler, int context) {
    Locked lock(mutex);
    // Without a session the id is never tracked, so the handler gets no call for this iq.
    if (!client->established()) return;
    client->send(iq, handler, context);
}

int32_t znMPClient::GetConnectionState() {
    Locked lock(mutex);
    return client->state();
}

void znMPClient::SetPresence(int32_t presence, int32_t priority, const char* status) {
    const size_t count = sizeof(kPresenceTypes) / sizeof(kPresenceTypes[0]);
    // The number is an index into the table: 3 gives Away, while -1 and 7 fall outside its seven
    // entries and give Invalid.
    const gloox::Presence::PresenceType type =
        presence >= 0 && size_t(presence) < count ? kPresenceTypes[presence] : gloox::Presence::Invalid;
    Locked lock(mutex);
    client->setPresence(type, priority, Text(status));
}

gloox::JID znMPClient::GetJid() {
    Locked lock(mutex);
    return client->jid();
}

void znMPClient::RegisterPresenceHandler(gloox::PresenceHandler* handler) {
    Locked lock(mutex);
    client->registerPresenceHandler(handler);
}

void znMPClient::RemovePresenceHandler(gloox::PresenceHandler* handler) {
    Locked lock(mutex);
    client->removePresenceHandler(handler);
}

// Needs no lock, because versionText is not changed after construction. The pointer is valid for
// as long as the facade lives.
const char* znMPClient::GetVersionString() { return versionText.c_str(); }

void znMPClient::RebaseUrl(const char* prefix, char* buffer, size_t size) {
    // Rejecting size 0 here also keeps size - 1 below from wrapping round to a huge length.
    if (buffer == nullptr || size == 0) return;
    Locked lock(mutex);
    // strnlen stops at size, so a buffer without a terminator is not read past its end. The copy
    // is needed because the buffer is overwritten below.
    const std::string tail(buffer, strnlen(buffer, size));
    // A buffer shorter than the prefix keeps nothing of its own.
    const size_t skip = std::min(prefix != nullptr ? strlen(prefix) : 0, tail.size());
    const std::string rebased = baseUrl + tail.substr(skip);
    // With the base "cdn/v2/", the prefix "old/" and "old/a.png" in a buffer of 10, the new text
    // "cdn/v2/a.png" has 12 characters; 9 are kept, "cdn/v2/a.", and the terminator takes the last
    // byte.
    const size_t length = std::min(rebased.size(), size - 1);
    memcpy(buffer, rebased.data(), length);
    buffer[length] = '\0';
}
