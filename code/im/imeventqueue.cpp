/*
 * Turns each notification into an event type and a text, and passes both through StoreEvent, which
 * fills one of the ten records or appends to the backlog. Clear empties the records and refills
 * them from the backlog, oldest first, so events come out in the order they arrived. One mutex
 * guards the records, the backlog, the drop counts and the wiring, while the raising flags stand
 * outside it. Events wait in the backlog only while all ten records are taken.
 */
#include "im/imeventqueue.h"

#include <cinttypes>
#include <utility>

#include "plugin/logging.h"

IMEventQueue::~IMEventQueue() {
    // EndBurst expects the mutex held, and this last call logs drops from a burst that never
    // drained.
    znScopedLock lock(mutex);
    EndBurst();
}

// ---- the notifications -----------------------------------------------------------

void IMEventQueue::OnConnected() { StoreEvent(IM_EVENT_CONNECTED, std::string()); }
void IMEventQueue::OnDisconnected() { StoreEvent(IM_EVENT_DISCONNECTED, std::string()); }
void IMEventQueue::OnRosterFilled() { StoreEvent(IM_EVENT_ROSTER_FILLED, std::string()); }
void IMEventQueue::OnKicked() { StoreEvent(IM_EVENT_KICKED, std::string()); }
void IMEventQueue::OnConnectFail() { StoreEvent(IM_EVENT_CONNECT_FAIL, std::string()); }

void IMEventQueue::OnMessage(const std::string& who, const std::string& what) {
    StoreEvent(IM_EVENT_MESSAGE, IMMessageText(who, what));
}

void IMEventQueue::OnPresence(const std::string& who, int32_t presence, const std::string& status) {
    StoreEvent(IM_EVENT_PRESENCE, IMPresenceText(who, presence, status));
}

void IMEventQueue::OnSubscribeRequest(const gloox::JID& jid, const std::string& msg) {
    StoreEvent(IM_EVENT_SUBSCRIBE_REQUEST, IMSubscribeRequestText(jid, msg));
}

void IMEventQueue::OnItemAdded(const gloox::JID& jid) { StoreEvent(IM_EVENT_ITEM_ADDED, IMJidText(jid)); }
void IMEventQueue::OnItemRemoved(const gloox::JID& jid) { StoreEvent(IM_EVENT_ITEM_REMOVED, IMJidText(jid)); }

void IMEventQueue::OnItemSubscribed(const gloox::JID& jid, int32_t subscription) {
    StoreEvent(IM_EVENT_ITEM_SUBSCRIBED, IMJidSubscriptionText(jid, subscription));
}

void IMEventQueue::OnItemUnsubscribed(const gloox::JID& jid) { StoreEvent(IM_EVENT_ITEM_UNSUBSCRIBED, IMJidText(jid)); }

void IMEventQueue::OnItemUpdated(const gloox::JID& jid, int32_t subscription) {
    StoreEvent(IM_EVENT_ITEM_UPDATED, IMJidSubscriptionText(jid, subscription));
}

void IMEventQueue::OnSelfPresence(int32_t presence, const std::string& status) {
    StoreEvent(IM_EVENT_SELF_PRESENCE, IMSelfPresenceText(presence, status));
}

void IMEventQueue::OnPrivacyNames(const std::string& active, const std::string& def, const gloox::StringList& names) {
    StoreEvent(IM_EVENT_PRIVACY_NAMES, IMPrivacyNamesText(active, def, names));
}

void IMEventQueue::OnPrivacyList(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& items) {
    StoreEvent(IM_EVENT_PRIVACY_LIST, IMPrivacyListText(name, items));
}

// Deliberately the bare name, not JSON.
void IMEventQueue::OnPrivacyChanged(const std::string& name) { StoreEvent(IM_EVENT_PRIVACY_CHANGED, name); }

void IMEventQueue::OnPrivacyResult(const std::string& id, int32_t result) {
    StoreEvent(IM_EVENT_PRIVACY_RESULT, IMPrivacyResultText(id, result));
}

// ---- storing ------------------------------------------------------------------------

// The text is built before the lock: a throw from the JSON library leaves the queue untouched.
void IMEventQueue::StoreEvent(int32_t type, std::string text) {
    znScopedLock lock(mutex);
    // With events already waiting, a new one must join behind them; taking a record first would
    // put it ahead of older events.
    if (backlog.empty()) {
        if (IMEvent* event = AllocEvent()) {
            event->type = type;
            event->text = std::move(text);
            PostNotify();
            return;
        }
    }
    // No announcement here: Clear posts one when the event moves into a record.
    backlog.push_back(IMEvent{type, std::move(text)});
    // Measured on the stored copy, since text has been moved from by now.
    backlogBytes += backlog.back().text.size();
    // The newest stays even when it alone is past the byte bound: it is the one the page wants.
    while (backlog.size() > IM_EVENT_BACKLOG_LIMIT || (backlogBytes > IM_EVENT_BACKLOG_BYTES && backlog.size() > 1))
        DropOldestWaiting();
}

// Hands out the next record, or null when all ten are taken. The record still holds its previous
// event, so the caller must overwrite both type and text.
IMEvent* IMEventQueue::AllocEvent() { return count < IM_EVENT_QUEUE_SIZE ? &events[count++] : nullptr; }

void IMEventQueue::PostNotify() {
    // Until Wire supplies a function, events are stored without being announced.
    if (postMessage != nullptr) postMessage(owner, PLUGIN_MSG_IM_EVENTS, 0, 0);
}

void IMEventQueue::DropOldestWaiting() {
    // The size must be subtracted before the pop destroys the text; the backlog must not be empty.
    backlogBytes -= backlog.front().text.size();
    backlog.pop_front();
    ++droppedInBurst;
    ++droppedTotal;
}

void IMEventQueue::EndBurst() {
    // Quiet when nothing was dropped, so callers can end a burst unconditionally.
    if (droppedInBurst == 0) return;
    LogPrintf("IM events: %" PRIu64
              " dropped, oldest first, while more than %zu events or %zu bytes waited for the page\n",
              droppedInBurst, IM_EVENT_BACKLOG_LIMIT, IM_EVENT_BACKLOG_BYTES);
    droppedInBurst = 0;
}

// ---- the drain and the wiring ---------------------------------------------------------

int32_t IMEventQueue::Count() {
    znScopedLock lock(mutex);
    return count;
}

IMEvent IMEventQueue::EventAt(int32_t index) {
    znScopedLock lock(mutex);
    // Returns a copy, so the result stays valid after Clear; an index out of range gives an event
    // of type 0 with empty text.
    return index >= 0 && index < count ? events[index] : IMEvent();
}

void IMEventQueue::Clear() {
    znScopedLock lock(mutex);
    count = 0;
    while (!backlog.empty()) {
        IMEvent* event = AllocEvent();
        // The records are full again, so the burst goes on and its drops stay unlogged. With 25
        // waiting, three calls move 10, 10 and 5, and only the third reaches EndBurst.
        if (event == nullptr) return;
        // Taken off before the move, after which the text's size is no longer dependable.
        backlogBytes -= backlog.front().text.size();
        *event = std::move(backlog.front());
        backlog.pop_front();
        PostNotify();
    }
    EndBurst();
}

bool IMEventQueue::BeginRaising() {
    if (raising) {
        raiseAgain = true;
        return false;
    }
    raising = true;
    return true;
}

bool IMEventQueue::EndRaising() {
    // A requested extra round keeps raising set, so the caller loops without calling BeginRaising
    // again. Several requests during one round collapse into a single further round.
    raising = raiseAgain;
    raiseAgain = false;
    return raising;
}

void IMEventQueue::Wire(uint64_t window, znTessaroNP* owner_, PostPluginMessageFunc postMessage_) {
    znScopedLock lock(mutex);
    pluginWindow = window;
    owner = owner_;
    postMessage = postMessage_;
    count = 0;
    backlog.clear();
    backlogBytes = 0;
    // Logs drops made under the previous wiring; events discarded just above are not counted among
    // them.
    EndBurst();
}

size_t IMEventQueue::Waiting() {
    znScopedLock lock(mutex);
    return backlog.size();
}

size_t IMEventQueue::WaitingBytes() {
    znScopedLock lock(mutex);
    return backlogBytes;
}

uint64_t IMEventQueue::Dropped() {
    znScopedLock lock(mutex);
    // Runs on across bursts and rewiring, unlike droppedInBurst.
    return droppedTotal;
}
