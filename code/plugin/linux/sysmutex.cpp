/*
 * Thin wrappers over POSIX mutexes and semaphores in which waits with a time limit become one
 * absolute deadline, and lock and wait results become a bool.
 */
#include "plugin/linux/sysmutex.h"

#include <cerrno>
#include <cstring>

void MutexInit(znSysMutex* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void MutexDestroy(znSysMutex* mutex) { pthread_mutex_destroy(mutex); }

bool MutexLock(znSysMutex* mutex, bool block) {
    // A try by the thread that already holds the mutex succeeds and needs its own unlock.
    return (block ? pthread_mutex_lock(mutex) : pthread_mutex_trylock(mutex)) == 0;
}

void MutexUnlock(znSysMutex* mutex) { pthread_mutex_unlock(mutex); }

void SemaphoreInit(znSysSemaphore* sem) {
    memset(sem, 0, sizeof(*sem));
    sem_init(sem, 0, 0);
}

void SemaphoreDestroy(znSysSemaphore* sem) {
    sem_destroy(sem);
    memset(sem, 0, sizeof(*sem));
}

void SemaphorePost(znSysSemaphore* sem) { sem_post(sem); }

timespec SemaphoreDeadline(const timeval& now, int milliseconds) {
    timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000;
    // Both parts are below one second, so a single carry is enough: 1250 ms after 10 s 900000 us
    // gives 1150000000 ns, hence 12 s 150000000 ns.
    long nsec = now.tv_usec * 1000L + (milliseconds % 1000) * 1000000L;
    if (nsec > 999999999L) {
        deadline.tv_sec += 1;
        nsec -= 1000000000L;
    } else if (nsec < 0) {
        // A negative wait other than -1 is a deadline already past: the wait only tries.
        deadline.tv_sec -= 1;
        nsec += 1000000000L;
    }
    deadline.tv_nsec = nsec;
    return deadline;
}

bool SemaphoreWait(znSysSemaphore* sem, int milliseconds) {
    if (milliseconds == -1) {
        int rc;
        do {
            rc = sem_wait(sem);
        } while (rc != 0 && errno == EINTR);
        return rc == 0;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    // Computed once, outside the loop, so that a wait resumed after a signal keeps its original
    // end.
    const timespec deadline = SemaphoreDeadline(now, milliseconds);
    int rc;
    do {
        rc = sem_timedwait(sem, &deadline);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool SemaphoreSignalAndWait(znSysSemaphore* post, znSysSemaphore* wait, int milliseconds) {
    // The two steps are not atomic: a woken thread may post `wait` first, and the count keeps that
    // post.
    SemaphorePost(post);
    return SemaphoreWait(wait, milliseconds);
}
