// IMEventQueue: the IM events waiting for the page, embedded in the plug-in instance.
// The session manager's notifications store events here (ten at most) and announce
// each with PLUGIN_MSG_IM_EVENTS; the browser thread takes them all out and raises
// one page event per event (znTessaroNP::DeliverIMEvents).
//
// SEAM: the eighteen notifications, which build the events' JSON texts, come with
// the messaging change; here the storage, the announcement, the drain and the wiring.
#pragma once

#include <cstdint>
#include <string>

#include "im/imlistener.h"
#include "plugin/linux/sysmutex.h"
#include "plugin/pluginmessages.h"

constexpr int32_t IM_EVENT_QUEUE_SIZE = 10;

// One waiting event: its IMEventType and its text (JSON, a plain name, or empty).
struct IMEvent {
    int32_t type = 0;
    std::string text;
};

class IMEventQueue : public MGIMListener {
public:
    IMEventQueue() = default;
    ~IMEventQueue() override = default;
    IMEventQueue(const IMEventQueue&) = delete;
    IMEventQueue& operator=(const IMEventQueue&) = delete;

    // The drain holds Mutex() while it copies the events out and clears the queue.
    znRecursiveMutex& Mutex() { return mutex; }
    int32_t Count();
    IMEvent EventAt(int32_t index);
    void Clear();

    // "SetSession": who receives the announcements; events not yet delivered are dropped.
    void Wire(uint64_t window, znTessaroNP* owner, PostPluginMessageFunc postMessage);
    // What every notification does: store the event and announce it; with ten
    // waiting the event is lost and nothing is posted.
    void StoreEvent(int32_t type, const std::string& text);

private:
    IMEvent* AllocEvent();  // the caller holds the mutex
    void PostNotify();

    uint64_t pluginWindow = 0;
    znTessaroNP* owner = nullptr;
    PostPluginMessageFunc postMessage = nullptr;
    int32_t count = 0;
    IMEvent events[IM_EVENT_QUEUE_SIZE];
    znRecursiveMutex mutex;
};
