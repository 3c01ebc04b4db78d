// Recursive mutexes and counting semaphores over POSIX threads, with the small
// owners that release them. Every lock of the plug-in (message queue, worker
// thread, IM event queue, XMPP facade) is one of these mutexes.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>
#include <time.h>

typedef pthread_mutex_t znSysMutex;
typedef sem_t znSysSemaphore;

// Initialise as recursive: the holder may lock again and releases after as many unlocks.
void MutexInit(znSysMutex* mutex);
void MutexDestroy(znSysMutex* mutex);
// block true waits until held; block false only tries. True when the caller now holds it.
bool MutexLock(znSysMutex* mutex, bool block);
void MutexUnlock(znSysMutex* mutex);

// A process-private semaphore with count 0.
void SemaphoreInit(znSysSemaphore* sem);
void SemaphoreDestroy(znSysSemaphore* sem);
void SemaphorePost(znSysSemaphore* sem);
// Takes a count within `milliseconds` (-1 waits for ever, 0 only tries).
bool SemaphoreWait(znSysSemaphore* sem, int milliseconds);
bool SemaphoreSignalAndWait(znSysSemaphore* post, znSysSemaphore* wait, int milliseconds);
// The absolute deadline SemaphoreWait uses for `milliseconds` after `now`.
timespec SemaphoreDeadline(const timeval& now, int milliseconds);

// Owns one recursive mutex from construction to destruction.
class znRecursiveMutex {
public:
    znRecursiveMutex() { MutexInit(&mutex); }
    ~znRecursiveMutex() { MutexDestroy(&mutex); }
    znRecursiveMutex(const znRecursiveMutex&) = delete;
    znRecursiveMutex& operator=(const znRecursiveMutex&) = delete;

    bool Lock(bool block = true) { return MutexLock(&mutex, block); }
    void Unlock() { MutexUnlock(&mutex); }
    znSysMutex* Native() { return &mutex; }

private:
    znSysMutex mutex;
};

// Holds a mutex for one scope (blocking lock, unlocked on every path out).
class znScopedLock {
public:
    explicit znScopedLock(znSysMutex* m) : mutex(m) { MutexLock(mutex, true); }
    explicit znScopedLock(znRecursiveMutex& m) : znScopedLock(m.Native()) {}
    ~znScopedLock() { MutexUnlock(mutex); }
    znScopedLock(const znScopedLock&) = delete;
    znScopedLock& operator=(const znScopedLock&) = delete;

private:
    znSysMutex* mutex;
};

// Owns one semaphore from construction to destruction.
class znSemaphore {
public:
    znSemaphore() { SemaphoreInit(&sem); }
    ~znSemaphore() { SemaphoreDestroy(&sem); }
    znSemaphore(const znSemaphore&) = delete;
    znSemaphore& operator=(const znSemaphore&) = delete;

    void Post() { SemaphorePost(&sem); }
    bool Wait(int milliseconds) { return SemaphoreWait(&sem, milliseconds); }
    znSysSemaphore* Native() { return &sem; }

private:
    znSysSemaphore sem;
};
