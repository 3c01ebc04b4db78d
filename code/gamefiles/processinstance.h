// The process-wide instance of a class that the worker thread creates at the start of a
// download run and destroys at its end: the transfer manager and the installation updater.
#pragma once

#include <mutex>

// Derive as `class X : public znProcessInstance<X>`; X befriends it when its constructor is private.
template <class T>
class znProcessInstance {
public:
    static void CreateInstance() {
        std::lock_guard<std::mutex> hold(lock_);
        if (!instance_) instance_ = new T;
    }
    static void DestroyInstance() {
        std::lock_guard<std::mutex> hold(lock_);
        delete instance_;
        instance_ = nullptr;
    }
    static T* GetInstance() {
        std::lock_guard<std::mutex> hold(lock_);
        return instance_;
    }

private:
    static inline std::mutex lock_;
    static inline T* instance_ = nullptr;
};
