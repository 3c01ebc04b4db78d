/*
 * Lets several listeners share the single listener slot of a gloox roster manager. Notices pass
 * through each, which tells the primary listener and then the extras; the two request methods
 * return a decision, so they go to the primary alone. The hub stays registered while attached,
 * even with no listeners, so that the extras and the afterRoster step keep working. Any change to
 * primary or syncSubscribeReq has to be followed by a new registration with the manager.
 */
#include "im/xmpp/rosterlistenerhub.h"

#include <gloox/rostermanager.h>

#include <algorithm>
#include <utility>

namespace skxmpp {

RosterListenerHub::RosterListenerHub(std::function<void()> afterRoster) : afterRoster(std::move(afterRoster)) {}

// Detaches so that the manager keeps no pointer to a dead hub. The manager must therefore still
// exist here, unless attach(nullptr) was called before it went away.
RosterListenerHub::~RosterListenerHub() { attach(nullptr); }

void RosterListenerHub::attach(gloox::RosterManager* rosterManager) {
    if (manager) manager->removeRosterListener();
    manager = rosterManager;
    if (manager) manager->registerRosterListener(this, answersRequests());
}

// The flag alone is not enough: with no primary there is nobody whose result could serve as the
// answer.
bool RosterListenerHub::answersRequests() const { return primary && syncSubscribeReq; }

void RosterListenerHub::registerRosterListener(gloox::RosterListener* listener, bool sync) {
    primary = listener;
    syncSubscribeReq = sync;
    // The roster manager keeps the answering flag beside its listener: re-register to change it.
    if (manager) manager->registerRosterListener(this, answersRequests());
}

// Registers the hub again instead of removing it, because the extras still need their notices.
// With primary null the answering flag passed is false.
void RosterListenerHub::removeRosterListener() {
    primary = nullptr;
    syncSubscribeReq = true;
    if (manager) manager->registerRosterListener(this, answersRequests());
}

void RosterListenerHub::registerExtraRosterListener(gloox::RosterListener* listener) {
    if (listener) extras.push_back(listener);
}

void RosterListenerHub::removeExtraRosterListener(gloox::RosterListener* listener) {
    if (listener) extras.erase(std::remove(extras.begin(), extras.end(), listener), extras.end());
}

void RosterListenerHub::each(bool extrasNeedPrimary, const std::function<void(gloox::RosterListener&)>& f) {
    // Copies: a listener may register or remove listeners while it is told.
    gloox::RosterListener* first = primary;
    // A listener removed during the round is still told from this copy, so it must stay alive
    // until the round ends.
    const std::vector<gloox::RosterListener*> others = extras;
    if (first) f(*first);
    // Tests the copy, not primary, so a primary that removes itself during its own call does not
    // cut the extras off from this notice.
    if (extrasNeedPrimary && !first) return;
    for (gloox::RosterListener* l : others) f(*l);
}

void RosterListenerHub::handleItemAdded(const gloox::JID& jid) {
    each(true, [&](gloox::RosterListener& l) { l.handleItemAdded(jid); });
}

void RosterListenerHub::handleItemSubscribed(const gloox::JID& jid) {
    each(true, [&](gloox::RosterListener& l) { l.handleItemSubscribed(jid); });
}

// Unlike the other item notices, a removal reaches the extras even when no primary is set.
void RosterListenerHub::handleItemRemoved(const gloox::JID& jid) {
    each(false, [&](gloox::RosterListener& l) { l.handleItemRemoved(jid); });
}

void RosterListenerHub::handleItemUpdated(const gloox::JID& jid) {
    each(true, [&](gloox::RosterListener& l) { l.handleItemUpdated(jid); });
}

void RosterListenerHub::handleItemUnsubscribed(const gloox::JID& jid) {
    each(true, [&](gloox::RosterListener& l) { l.handleItemUnsubscribed(jid); });
}

void RosterListenerHub::handleRoster(const gloox::Roster& roster) {
    each(false, [&](gloox::RosterListener& l) { l.handleRoster(roster); });
    // Runs even when there are no listeners, and after the whole round, so it sees whatever they
    // changed.
    if (afterRoster) afterRoster();
}

void RosterListenerHub::handleRosterPresence(const gloox::RosterItem& item, const std::string& resource,
                                             gloox::Presence::PresenceType presence, const std::string& msg) {
    each(false, [&](gloox::RosterListener& l) { l.handleRosterPresence(item, resource, presence, msg); });
}

void RosterListenerHub::handleSelfPresence(const gloox::RosterItem& item, const std::string& resource,
                                           gloox::Presence::PresenceType presence, const std::string& msg) {
    each(false, [&](gloox::RosterListener& l) { l.handleSelfPresence(item, resource, presence, msg); });
}

bool RosterListenerHub::handleSubscriptionRequest(const gloox::JID& jid, const std::string& msg) {
    // Only the primary listener decides; without one the hub is registered without the
    // answering flag, so nothing goes back, as the library does when it has no listener.
    return primary ? primary->handleSubscriptionRequest(jid, msg) : false;
}

bool RosterListenerHub::handleUnsubscriptionRequest(const gloox::JID& jid, const std::string& msg) {
    return primary ? primary->handleUnsubscriptionRequest(jid, msg) : false;
}

void RosterListenerHub::handleNonrosterPresence(const gloox::Presence& presence) {
    each(false, [&](gloox::RosterListener& l) { l.handleNonrosterPresence(presence); });
}

void RosterListenerHub::handleRosterError(const gloox::IQ& iq) {
    each(false, [&](gloox::RosterListener& l) { l.handleRosterError(iq); });
}

}  // namespace skxmpp
