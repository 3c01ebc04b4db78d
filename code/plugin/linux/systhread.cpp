/*
 * Runs a virtual Run on a pthread, once per start or once per signal, and keeps a table that maps
 * thread handles to names. Start sets the state flags, then creates a thread that enters
 * ThreadProc and from there Body. In worker mode two semaphores pass control back and forth: the
 * thread posts workDone when idle and sleeps on moreWork, while the controlling thread posts
 * moreWork for a run and takes workDone to learn of its end. A stop sets isTerminating before it
 * posts, because Body tests the flag after each wake.
 */
#include "plugin/linux/systhread.h"

#include <cstdint>
#include <cstring>

#include "plugin/boundedtext.h"

namespace {

// A slot is free exactly when its handle is 0, so the zeroed static table starts out empty.
struct NamedThread {
    char name[128];
    znThreadHandle handle;
};

// No lock: only the browser thread starts, stops and destroys znSysThread objects.
NamedThread NamedThreadTable[MAX_THREADS];

// Where the platform could name the thread; the kernel keeps 15 characters of it.
void NameThisThread(const char* name) {
    char shortName[16];
    CopyBoundedText(shortName, name);
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace

znThreadHandle CreateNamedThread(znThreadRoutine routine, void* arg, int /*processorHint*/, const char* name,
                                 int stackSize) {
    NamedThread* slot = nullptr;
    for (NamedThread& t : NamedThreadTable) {
        if (t.handle == 0) {
            slot = &t;
            break;
        }
    }
    if (!slot) printf("MAX_THREADS reached");

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    // Zero or a negative size keeps the platform's default stack.
    if (stackSize > 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(stackSize));
    znThreadHandle handle = 0;
    // pthread_create leaves the handle undefined on failure, so it is put back to 0, the value for
    // "no thread" here.
    if (pthread_create(&handle, &attr, routine, arg) != 0) handle = 0;
    pthread_attr_destroy(&attr);

    if (slot && handle != 0) {
        slot->handle = handle;
        CopyBoundedText(slot->name, name);
    }
    return handle;
}

void JoinNamedThread(znThreadHandle handle) {
    if (handle == 0) return;
    // The slot is cleared before the join, because the system may give the same handle value to a
    // new thread afterwards.
    for (NamedThread& t : NamedThreadTable) {
        if (t.handle == handle) {
            t.handle = 0;
            t.name[0] = 0;
        }
    }
    pthread_join(handle, nullptr);
}

// The result points into the table, so it holds the name only until the slot is freed. Handle 0 is
// excluded because it would match every free slot.
const char* FindNamedThread(znThreadHandle handle) {
    for (NamedThread& t : NamedThreadTable)
        if (handle != 0 && t.handle == handle) return t.name;
    return nullptr;
}

int NamedThreadCount() {
    int n = 0;
    for (NamedThread& t : NamedThreadTable) n += t.handle != 0;
    return n;
}

znSysThread::znSysThread() : handle(0), isWorker(false), isRunning(false), isTerminating(false) { name[0] = 0; }

znSysThread::~znSysThread() {
    // The flag goes up before the signal, so a sleeping worker wakes, sees it and leaves without
    // another Run.
    isTerminating = true;
    SignalWork();
    if (handle != 0) JoinNamedThread(handle);
}

bool znSysThread::Start(const char* threadName, int processorHint, int stackSize) {
    if (isRunning) return false;
    CopyBoundedText(name, threadName);
    // A handle left while isRunning is false belongs to a thread that finished but was never
    // joined; joining it frees its resources before the handle is overwritten.
    if (handle != 0) {
        isTerminating = true;
        JoinNamedThread(handle);
        handle = 0;
    }
    isTerminating = false;
    // Raised before the thread exists: a body that ends at once must not find it still false.
    isRunning = true;
    handle = CreateNamedThread(&znSysThread::ThreadProc, this, processorHint, name, stackSize);
    if (handle == 0) {
        isRunning = false;
        return false;
    }
    return true;
}

bool znSysThread::StartWorker(const char* threadName, int processorHint, int stackSize) {
    if (isRunning) return false;
    // Set before the thread exists, since Body reads it to choose between one Run and the loop.
    isWorker = true;
    // Signals left by an earlier run would end the wait below early or release a run unasked.
    while (workDone.Wait(0)) {}
    while (moreWork.Wait(0)) {}
    const bool started = Start(threadName, processorHint, stackSize);
    // Takes the signal Body posts before its first sleep; otherwise the first WaitWorkDone would
    // return before any run had ended.
    if (started) workDone.Wait(-1);
    return started;
}

void znSysThread::Stop(bool wait) {
    isTerminating = true;
    OnStopRequested();
    if (isWorker) moreWork.Post();
    if (!wait || handle == 0) return;
    if (isWorker) {
        // Only the join proves the end: the thread's last "work done" signal may already
        // have been taken by IsWorkDone, and waiting for it again would never return.
        JoinNamedThread(handle);
        handle = 0;
        return;
    }
    // A plain thread that has already ended keeps its handle here; the next Start or the
    // destructor joins it.
    if (isRunning && handle != 0) {
        JoinNamedThread(handle);
        handle = 0;
    }
}

void znSysThread::SignalWork() { moreWork.Post(); }

bool znSysThread::IsWorkDone() { return workDone.Wait(0); }

bool znSysThread::WaitWorkDone(int milliseconds) { return workDone.Wait(milliseconds); }

void* znSysThread::ThreadProc(void* arg) { return static_cast<znSysThread*>(arg)->Body(); }

void* znSysThread::Body() {
    NameThisThread(name);
    int result = 0;
    if (!isWorker) {
        result = Run();
    } else {
        for (;;) {
            SemaphoreSignalAndWait(workDone.Native(), moreWork.Native(), -1);
            // Tested after the wake, so that a stop signal starts no run, and again after Run, so
            // that a stop during the run does not lead to another sleep.
            if (isTerminating) break;
            result = Run();
            if (isTerminating) break;
        }
        // Releases a caller still blocked in WaitWorkDone when the loop ends.
        workDone.Post();
    }
    isRunning = false;
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

bool SysThreadSelfTest() {
    znMyThread thread;
    if (!thread.Start("myThread", 0, 0)) return false;
    // Plain mode never tests isTerminating, so Run happens exactly once even when this stop comes
    // before the thread gets going.
    thread.Stop(true);
    return thread.runs.load() == 1 && !thread.IsRunning();
}

bool SysWorkerThreadGroupSelfTest(int cycles, bool runInline) {
    znSysWorkerThreadGroup<znMyThread> group(runInline);
    if (!group.Start("myWorkers", 4)) return false;
    // RunCycle returns after every worker has reported, so the counters are final when read: 3
    // cycles leave each at 3.
    for (int i = 0; i < cycles; ++i) group.RunCycle();
    for (size_t i = 0; i < group.Size(); ++i)
        if (group.At(i)->runs.load() != cycles) return false;
    return true;
}
