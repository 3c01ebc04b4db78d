// Named threads: znSysThread (a thread object with a pure Run, plain or worker
// mode), the process-wide table of the threads it starts, and the worker group.
// The plug-in worker thread "plugin" is the one znSysThread of the running system.
#pragma once

#include "plugin/linux/sysmutex.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <vector>

enum { MAX_THREADS = 20 };

typedef pthread_t znThreadHandle;
typedef void* (*znThreadRoutine)(void*);

// Starts a joinable thread and records it in the first free table slot; with every
// slot taken it prints "MAX_THREADS reached" and runs the thread untracked.
// Returns 0 when the platform refuses to create the thread.
znThreadHandle CreateNamedThread(znThreadRoutine routine, void* arg, int processorHint, const char* name,
                                 int stackSize);
// Frees the slots that hold `handle`, then joins the thread.
void JoinNamedThread(znThreadHandle handle);
// The name the table records for `handle`, or nullptr when no slot holds it.
const char* FindNamedThread(znThreadHandle handle);
int NamedThreadCount();

class znSysThread {
public:
    znSysThread();
    // Requests the stop and joins. A derived class whose members Run uses is
    // stopped with waiting by its owner before it is destroyed.
    virtual ~znSysThread();
    znSysThread(const znSysThread&) = delete;
    znSysThread& operator=(const znSysThread&) = delete;

    // The processor hint is accepted and not used on this platform.
    bool Start(const char* threadName, int processorHint, int stackSize);
    // Returns once the new thread waits for its first signal.
    bool StartWorker(const char* threadName, int processorHint, int stackSize);
    void Stop(bool wait);
    void SignalWork();
    // Takes the thread's "waiting for work" signal without waiting.
    bool IsWorkDone();
    // The same, waiting at most `milliseconds` (-1: for ever).
    bool WaitWorkDone(int milliseconds);

    virtual int Run() = 0;

    const char* Name() const { return name; }
    znThreadHandle Handle() const { return handle; }
    bool IsRunning() const { return isRunning.load(); }
    bool IsTerminating() const { return isTerminating.load(); }

protected:
    // Called by Stop once the flag is set, so that a Run sleeping between its tests can wake.
    virtual void OnStopRequested() {}

private:
    static void* ThreadProc(void* arg);
    void* Body();

    char name[128];
    znThreadHandle handle;
    std::atomic<bool> isWorker;
    std::atomic<bool> isRunning;
    std::atomic<bool> isTerminating;
    znSemaphore workDone;
    znSemaphore moreWork;
};

// Worker threads run one cycle at a time on the caller's signal, or, with the
// inline flag, their Run is called directly on the caller's thread.
template <class T>
class znSysWorkerThreadGroup {
public:
    explicit znSysWorkerThreadGroup(bool runInline = false) : isInline(runInline) {}
    ~znSysWorkerThreadGroup() {
        for (T* t : threads) t->Stop(true);
        for (T* t : threads) delete t;
    }
    znSysWorkerThreadGroup(const znSysWorkerThreadGroup&) = delete;
    znSysWorkerThreadGroup& operator=(const znSysWorkerThreadGroup&) = delete;

    // Creates `count` workers named "<baseName>_worker<i>" and starts them unless inline.
    bool Start(const char* baseName, int count, int stackSize = 0) {
        bool ok = true;
        for (int i = 0; i < count; ++i) {
            char workerName[128];
            snprintf(workerName, sizeof(workerName), "%s_worker%i", baseName, i);
            T* t = new T();
            threads.push_back(t);
            if (!isInline) ok = t->StartWorker(workerName, 0, stackSize) && ok;
        }
        return ok;
    }

    // One run of every worker; returns when all of them wait for work again.
    void RunCycle() {
        if (isInline) {
            for (T* t : threads) t->Run();
            return;
        }
        for (T* t : threads) t->SignalWork();
        for (T* t : threads) t->WaitWorkDone(-1);
    }

    size_t Size() const { return threads.size(); }
    T* At(size_t i) const { return threads[i]; }

private:
    bool isInline;
    std::vector<T*> threads;
};

// The test thread of the self-tests: its Run returns 0 at once.
class znMyThread : public znSysThread {
public:
    ~znMyThread() override { Stop(true); }
    int Run() override {
        runs.fetch_add(1);
        return 0;
    }
    std::atomic<int> runs{0};
};

// Starts, runs and stops a plain thread "myThread"; true when it ran once.
bool SysThreadSelfTest();
// Four workers from "myWorkers" run `cycles` cycles; true when each ran every cycle.
bool SysWorkerThreadGroupSelfTest(int cycles = 3, bool runInline = false);
