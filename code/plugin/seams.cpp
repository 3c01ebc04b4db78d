// SEAM: see seams.h.
#include "plugin/seams.h"

#include <cstring>

namespace hostseam {

int32_t IMEventQueue::Count() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return count_;
}

IMEvent IMEventQueue::EventAt(int32_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return events_[index];
}

void IMEventQueue::Clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    count_ = 0;
}

void IMEventQueue::Wire(uint64_t window, znTessaroNP* owner, PostPluginMessageFunc post) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pluginWindow_ = window;
    owner_ = owner;
    postMessage_ = post;
    count_ = 0;
}

void IMEventQueue::Store(int32_t type, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (count_ == 10 || postMessage_ == nullptr) return;
    events_[count_].type = type;
    events_[count_].text = text;
    ++count_;
    postMessage_(owner_, PLUGIN_MSG_IM_EVENTS, 0, 0);
}

}  // namespace hostseam
