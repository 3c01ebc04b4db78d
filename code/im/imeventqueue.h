// IMEventQueue: the IM events waiting for the page, embedded in the plug-in instance.
// The session manager's notifications store events here, each with its text, and
// announce each with PLUGIN_MSG_IM_EVENTS; the browser thread takes them all out and
// raises one page event per event (znTessaroNP::DeliverIMEvents).
//
// Ten records hold the events the next drain raises. A login burst (a presence per
// online contact) outruns them, so further events wait in order behind the records
// and move in, each announced then, as drains free them; past IM_EVENT_BACKLOG_LIMIT
// waiting events, or IM_EVENT_BACKLOG_BYTES of their text, the oldest waiting ones are
// dropped, and each burst's drops are logged once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "im/imeventtexts.h"
#include "im/imlistener.h"
#include "plugin/linux/sysmutex.h"
#include "plugin/pluginmessages.h"

constexpr int32_t IM_EVENT_QUEUE_SIZE = 10;
constexpr size_t IM_EVENT_BACKLOG_LIMIT = 4096;
// Chat texts can be hundreds of KiB each once escaped: by count alone the backlog could hold gigabytes.
constexpr size_t IM_EVENT_BACKLOG_BYTES = size_t{4} << 20;

// One event: its IMEventType and its text (JSON, a plain name, or empty).
struct IMEvent {
    int32_t type = 0;
    std::string text;
};

class IMEventQueue : public MGIMListener {
public:
    IMEventQueue() = default;
    ~IMEventQueue() override;
    IMEventQueue(const IMEventQueue&) = delete;
    IMEventQueue& operator=(const IMEventQueue&) = delete;

    // ---- the notifications (worker thread, or the browser thread inside an IM call);
    // each takes the queue's mutex, then the message queue's to announce.
    void OnConnected() override;
    void OnDisconnected() override;
    void OnRosterFilled() override;
    void OnKicked() override;
    void OnConnectFail() override;
    void OnMessage(const std::string& who, const std::string& what) override;
    void OnPresence(const std::string& who, int32_t presence, const std::string& status) override;
    void OnSubscribeRequest(const gloox::JID& jid, const std::string& msg) override;
    void OnItemAdded(const gloox::JID& jid) override;
    void OnItemRemoved(const gloox::JID& jid) override;
    void OnItemSubscribed(const gloox::JID& jid, int32_t subscription) override;
    void OnItemUnsubscribed(const gloox::JID& jid) override;
    void OnItemUpdated(const gloox::JID& jid, int32_t subscription) override;
    void OnSelfPresence(int32_t presence, const std::string& status) override;
    void OnPrivacyNames(const std::string& active, const std::string& def, const gloox::StringList& names) override;
    void OnPrivacyList(const std::string& name, const gloox::PrivacyListHandler::PrivacyList& items) override;
    void OnPrivacyChanged(const std::string& name) override;
    void OnPrivacyResult(const std::string& id, int32_t result) override;

    // What every notification does once its text is built: store the event and
    // announce it, or queue it behind the ten records when they are full.
    void StoreEvent(int32_t type, std::string text);

    // ---- the drain (browser thread): it holds Mutex() only while it copies the
    // records out and clears them.
    znRecursiveMutex& Mutex() { return mutex; }
    int32_t Count();
    IMEvent EventAt(int32_t index);
    // Frees the records; events waiting behind them move in, each announced.
    void Clear();

    // The drain's rounds (browser thread only). BeginRaising is false inside a drain that
    // is raising already, and asks it for one more round; EndRaising says whether to go again.
    bool BeginRaising();
    bool EndRaising();

    // "SetSession": who receives the announcements; events not yet delivered are dropped.
    void Wire(uint64_t window, znTessaroNP* owner, PostPluginMessageFunc postMessage);

    // Events waiting behind the full records, the bytes of their texts, and those the
    // bounds have dropped so far.
    size_t Waiting();
    size_t WaitingBytes();
    uint64_t Dropped();

private:
    IMEvent* AllocEvent();  // the caller holds the mutex
    void PostNotify();
    void DropOldestWaiting();  // the caller holds the mutex
    void EndBurst();           // the caller holds the mutex

    uint64_t pluginWindow = 0;
    znTessaroNP* owner = nullptr;
    PostPluginMessageFunc postMessage = nullptr;
    int32_t count = 0;
    IMEvent events[IM_EVENT_QUEUE_SIZE];
    znRecursiveMutex mutex;
    std::deque<IMEvent> backlog;  // never longer than IM_EVENT_BACKLOG_LIMIT
    size_t backlogBytes = 0;      // the backlog's text bytes
    bool raising = false;         // these two: browser thread only
    bool raiseAgain = false;
    uint64_t droppedInBurst = 0;
    uint64_t droppedTotal = 0;
};
