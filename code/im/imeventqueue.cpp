#include "im/imeventqueue.h"

int32_t IMEventQueue::Count() {
    znScopedLock lock(mutex);
    return count;
}

IMEvent IMEventQueue::EventAt(int32_t index) {
    znScopedLock lock(mutex);
    return index >= 0 && index < count ? events[index] : IMEvent();
}

void IMEventQueue::Clear() {
    znScopedLock lock(mutex);
    count = 0;
}

void IMEventQueue::Wire(uint64_t window, znTessaroNP* owner_, PostPluginMessageFunc postMessage_) {
    znScopedLock lock(mutex);
    pluginWindow = window;
    owner = owner_;
    postMessage = postMessage_;
    count = 0;
}

IMEvent* IMEventQueue::AllocEvent() { return count < IM_EVENT_QUEUE_SIZE ? &events[count++] : nullptr; }

void IMEventQueue::PostNotify() {
    if (postMessage != nullptr) postMessage(owner, PLUGIN_MSG_IM_EVENTS, 0, 0);
}

void IMEventQueue::StoreEvent(int32_t type, const std::string& text) {
    znScopedLock lock(mutex);
    IMEvent* event = AllocEvent();
    if (event == nullptr) return;
    event->type = type;
    event->text = text;
    PostNotify();
}
