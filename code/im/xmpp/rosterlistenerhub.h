// skxmpp::RosterListenerHub: the roster manager's one listener, which passes every roster notice
// to a primary listener and then to extra listeners in registration order. The client registers
// it with its roster manager; register your listeners here, never with the roster manager
// itself (that would replace the hub). Extra listeners hear item-added, item-updated,
// subscribed and unsubscribed notices only while a primary listener is set, and never
// subscription requests; everything else always.
#pragma once

#include <gloox/rosterlistener.h>

#include <functional>
#include <vector>

namespace gloox {
class RosterManager;
}

namespace skxmpp {

class RosterListenerHub : public gloox::RosterListener {
public:
    // afterRoster runs after every listener has heard a roster result (the client's
    // roster-filled step).
    explicit RosterListenerHub(std::function<void()> afterRoster);
    ~RosterListenerHub() override;
    RosterListenerHub(const RosterListenerHub&) = delete;
    RosterListenerHub& operator=(const RosterListenerHub&) = delete;

    // The hub listens to manager from now on (null: to none).
    void attach(gloox::RosterManager* manager);

    // The primary listener; with syncSubscribeReq the roster manager answers subscription
    // requests itself by the listener's result, without it the listener answers them.
    void registerRosterListener(gloox::RosterListener* listener, bool syncSubscribeReq = true);
    void removeRosterListener();
    gloox::RosterListener* rosterListener() const { return primary; }
    // Null is ignored; a listener registered twice hears everything twice.
    void registerExtraRosterListener(gloox::RosterListener* listener);
    // Removes every entry of listener; null is ignored.
    void removeExtraRosterListener(gloox::RosterListener* listener);

    void handleItemAdded(const gloox::JID& jid) override;
    void handleItemSubscribed(const gloox::JID& jid) override;
    void handleItemRemoved(const gloox::JID& jid) override;
    void handleItemUpdated(const gloox::JID& jid) override;
    void handleItemUnsubscribed(const gloox::JID& jid) override;
    void handleRoster(const gloox::Roster& roster) override;
    void handleRosterPresence(const gloox::RosterItem& item, const std::string& resource,
                              gloox::Presence::PresenceType presence, const std::string& msg) override;
    void handleSelfPresence(const gloox::RosterItem& item, const std::string& resource,
                            gloox::Presence::PresenceType presence, const std::string& msg) override;
    bool handleSubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
    bool handleUnsubscriptionRequest(const gloox::JID& jid, const std::string& msg) override;
    void handleNonrosterPresence(const gloox::Presence& presence) override;
    void handleRosterError(const gloox::IQ& iq) override;

private:
    bool answersRequests() const;
    // Calls f on the primary (when set) and then on the extras (always, or only with a primary).
    void each(bool extrasNeedPrimary, const std::function<void(gloox::RosterListener&)>& f);

    std::function<void()> afterRoster;
    gloox::RosterManager* manager = nullptr;
    gloox::RosterListener* primary = nullptr;
    bool syncSubscribeReq = true;
    std::vector<gloox::RosterListener*> extras;
};

}  // namespace skxmpp
