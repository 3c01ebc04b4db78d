// Threads, the named-thread table, recursive mutexes and semaphores.
#include "plugin/linux/systhread.h"
#include "plugin/linux/sysmutex.h"

#include "waitfor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs until asked to stop, as the plug-in worker thread does.
class PollingThread : public znSysThread {
public:
    // The stop belongs in this destructor: once it has finished, runs is gone and Run no longer
    // resolves to this class, while the thread could still be using both.
    ~PollingThread() override { Stop(true); }
    int Run() override {
        // Counted before the loop, so a test that sees 1 knows that the thread has entered Run.
        runs.fetch_add(1);
        while (!IsTerminating()) usleep(1000);
        return 7;
    }
    std::atomic<int> runs{0};
};

// Returns at once.
class QuickThread : public znSysThread {
public:
    ~QuickThread() override { Stop(true); }
    // Called once per Start, or once per signal after StartWorker, so runs counts either.
    int Run() override { return runs.fetch_add(1); }
    std::atomic<int> runs{0};
};

TEST(SysThread, LongNameKeepsItsFirst127CharactersInObjectAndTable) {
    const std::string longName(200, 'n');
    PollingThread t;
    ASSERT_TRUE(t.Start(longName.c_str(), 0, 0x100000));
    EXPECT_EQ(std::string(t.Name()), longName.substr(0, 127));
    // The table is searched by thread handle and gives null for an unknown one, which must be
    // ruled out before a std::string is built from it.
    ASSERT_NE(FindNamedThread(t.Handle()), nullptr);
    EXPECT_EQ(std::string(FindNamedThread(t.Handle())), longName.substr(0, 127));
    t.Stop(true);
    EXPECT_FALSE(t.IsRunning());
}

TEST(SysThread, StartIsRefusedWhileRunning) {
    PollingThread t;
    ASSERT_TRUE(t.Start("busy", 0, 0));
    EXPECT_FALSE(t.Start("busy", 0, 0));
    EXPECT_FALSE(t.StartWorker("busy", 0, 0));
    t.Stop(true);
    // Still 1 after both refusals: neither call started a second thread on this object.
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(SysThread, RestartOfAnEndedThreadJoinsItAndTakesANewSlot) {
    const int before = NamedThreadCount();
    QuickThread t;
    ASSERT_TRUE(t.Start("once", 0, 0));
    // Start is refused while the thread runs, so the restart has to wait for its end.
    ASSERT_TRUE(WaitFor([&] { return !t.IsRunning(); }));
    // Ended but not joined: it keeps its slot.
    EXPECT_EQ(NamedThreadCount(), before + 1);
    ASSERT_TRUE(t.Start("twice", 0, 0));
    // The restart joined the first thread and so freed its slot before taking another; without
    // that join the count would be before + 2.
    EXPECT_EQ(NamedThreadCount(), before + 1);
    // The lookup works even if this thread has already ended, because the slot is held until the
    // join.
    EXPECT_STREQ(FindNamedThread(t.Handle()), "twice");
    ASSERT_TRUE(WaitFor([&] { return !t.IsRunning(); }));
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(SysThread, StopWithWaitOnAnEndedThreadLeavesTheJoinToTheDestructor) {
    const int before = NamedThreadCount();
    {
        QuickThread t;
        ASSERT_TRUE(t.Start("ended", 0, 0));
        ASSERT_TRUE(WaitFor([&] { return !t.IsRunning(); }));
        t.Stop(true);
        EXPECT_NE(t.Handle(), znThreadHandle(0));
        // Stop(true) found the thread ended and did not join it, so handle and slot remain.
        // ~QuickThread merely calls Stop(true) again; the base destructor does the join that frees
        // the slot.
        EXPECT_EQ(NamedThreadCount(), before + 1);
    }
    EXPECT_EQ(NamedThreadCount(), before);
}

TEST(SysThread, StopWithoutWaitReturnsAndTheThreadEndsAtItsNextTest) {
    PollingThread t;
    ASSERT_TRUE(t.Start("nowait", 0, 0));
    // Waits until the thread is inside Run, so that the loop there is what notices the stop.
    ASSERT_TRUE(WaitFor([&] { return t.runs.load() == 1; }));
    t.Stop(false);
    EXPECT_TRUE(t.IsTerminating());
    EXPECT_TRUE(WaitFor([&] { return !t.IsRunning(); }));
}

TEST(SysThread, TheTwentyFirstThreadRunsUntrackedAfterTheMessage) {
    std::vector<std::unique_ptr<PollingThread>> tracked;
    // Fills whatever is free, since threads that already hold a slot count towards MAX_THREADS.
    while (NamedThreadCount() < MAX_THREADS) {
        tracked.push_back(std::make_unique<PollingThread>());
        ASSERT_TRUE(tracked.back()->Start("tracked", 0, 0));
    }
    PollingThread extra;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(extra.Start("extra", 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MAX_THREADS reached");
    // Being untracked costs the thread its name lookup and nothing else: it runs and stops like
    // the others.
    EXPECT_EQ(FindNamedThread(extra.Handle()), nullptr);
    EXPECT_TRUE(WaitFor([&] { return extra.runs.load() == 1; }));
    extra.Stop(true);
    // No handle check: a thread that ends between the stop request and the join is left
    // for the destructor to join, as Stop is meant to.
    EXPECT_FALSE(extra.IsRunning());
    tracked.clear();
    // An absolute zero, not a difference: a thread that another test left in the table would fail
    // this.
    EXPECT_EQ(NamedThreadCount(), 0);
}

TEST(SysThread, WorkerRunsOncePerSignal) {
    QuickThread t;
    ASSERT_TRUE(t.StartWorker("worker", 0, 0));
    // StartWorker took the first "waiting" signal.
    EXPECT_FALSE(t.IsWorkDone());
    EXPECT_EQ(t.runs.load(), 0);
    for (int i = 1; i <= 3; ++i) {
        t.SignalWork();
        // Takes the "waiting" signal of this pass, so each SignalWork needs one wait of its own.
        // Once it returns the pass is over and runs is exact.
        ASSERT_TRUE(t.WaitWorkDone(5000));
        EXPECT_EQ(t.runs.load(), i);
    }
    t.Stop(true);
    EXPECT_FALSE(t.IsRunning());
    // Stop wakes the waiting worker without one more Run, so the count stays 3.
    EXPECT_EQ(t.runs.load(), 3);
}

TEST(SysThread, WorkerStopWaitsForTheEndEvenWhenItsLastSignalWasTaken) {
    // On the heap: a stop that hangs leaves its thread and this object behind.
    auto* t = new QuickThread;
    ASSERT_TRUE(t->StartWorker("worker", 0, 0));
    t->Stop(false);
    ASSERT_TRUE(WaitFor([&] { return !t->IsRunning(); }));
    EXPECT_TRUE(t->IsWorkDone());  // the thread's last signal, taken here
    // Shared, because a detached stopper may write to it after this function has returned.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([t, stopped] {
        // The thread has ended and its last signal is gone, so a Stop that waited for another
        // signal would block for good.
        t->Stop(true);
        *stopped = true;
    });
    if (!WaitFor([&] { return stopped->load(); }, 5000)) {
        // Destroying a std::thread that is still joinable terminates the process, so it is
        // detached before FAIL returns.
        stopper.detach();
        FAIL() << "Stop(true) never returned";
    }
    stopper.join();
    // A restart is not fooled by old signals: it runs once per signal.
    ASSERT_TRUE(t->StartWorker("worker", 0, 0));
    EXPECT_FALSE(t->IsWorkDone());
    t->SignalWork();
    ASSERT_TRUE(t->WaitWorkDone(5000));
    // The first worker was stopped before any signal, so this is the object's first Run.
    EXPECT_EQ(t->runs.load(), 1);
    delete t;
}

TEST(SysThread, SelfTestsPass) {
    EXPECT_TRUE(SysThreadSelfTest());
    EXPECT_TRUE(SysWorkerThreadGroupSelfTest(5, false));
    EXPECT_TRUE(SysWorkerThreadGroupSelfTest(5, true));
}

TEST(Semaphore, ZeroMillisecondsOnlyTries) {
    znSemaphore sem;
    EXPECT_FALSE(sem.Wait(0));
    sem.Post();
    EXPECT_TRUE(sem.Wait(0));
    // One Post lets one Wait through; the try before this one used it up.
    EXPECT_FALSE(sem.Wait(0));
}

TEST(Semaphore, TimedWaitWaitsUntilTheDeadline) {
    znSemaphore sem;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem.Wait(60));
    // Only a lower bound, with 5 ms of slack: a busy machine may wake the thread late, but it must
    // not return early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    std::thread poster([&] {
        usleep(20000);
        sem.Post();
    });
    // A negative time waits without a deadline, here until the post about 20 ms later.
    EXPECT_TRUE(sem.Wait(-1));
    poster.join();
}

// 1500 ms is 1 s and 500000 us. Added to 100 s and 500000 us, the microseconds reach 1000000 and
// carry: 102 s, 0 ns. One microsecond less gives 101 s and 999999000 ns. A timed wait rejects a
// tv_nsec of 1000000000 or more.
TEST(Semaphore, DeadlineCarriesIntoTheSeconds) {
    struct Case {
        long sec, usec;
        int ms;
        long wantSec, wantNsec;
    } cases[] = {
        {100, 500000, 1500, 102, 0}, {100, 499999, 1500, 101, 999999000}, {100, 999999, 999, 101, 998999000},
        {100, 0, 0, 100, 0},         {100, 250000, 20, 100, 270000000},
    };
    for (const Case& c : cases) {
        timeval now{c.sec, c.usec};
        const timespec d = SemaphoreDeadline(now, c.ms);
        EXPECT_EQ(d.tv_sec, c.wantSec) << c.usec << " + " << c.ms;
        EXPECT_EQ(d.tv_nsec, c.wantNsec) << c.usec << " + " << c.ms;
    }
}

// An empty handler is needed: an ignored signal would not interrupt the wait, and the default
// action of SIGUSR1 ends the process.
void OnSignal(int) {}

TEST(Semaphore, InterruptedWaitsAreRetried) {
    struct sigaction action = {};
    struct sigaction old = {};
    action.sa_handler = OnSignal;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &action, &old);
    // Covers the wait without a deadline and the timed one.
    for (int ms : {-1, 5000}) {
        znSemaphore sem;
        std::atomic<bool> waiting{false};
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            waiting = true;
            result = sem.Wait(ms) ? 1 : 0;
        });
        ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
        // waiting is set just before Wait, so the first signal may come too early; five of them 5
        // ms apart reach the blocked wait.
        for (int i = 0; i < 5; ++i) {
            pthread_kill(waiter.native_handle(), SIGUSR1);
            usleep(5000);
        }
        // About 25 ms have passed, far less than 5000, so a timeout cannot be what ended the wait.
        EXPECT_EQ(result.load(), -1) << "an interrupted wait returned, ms " << ms;
        sem.Post();
        waiter.join();
        EXPECT_EQ(result.load(), 1) << ms;
    }
    // The handler is process-wide, so the previous one is put back for later tests.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Mutex, RecursiveLockNeedsAsManyUnlocksAndTryFailsWhileHeld) {
    znRecursiveMutex mutex;
    ASSERT_TRUE(mutex.Lock(true));
    ASSERT_TRUE(mutex.Lock(false));
    // The try needs a thread of its own, since the owner of a recursive mutex would simply lock it
    // again. The unlock happens there too, because the lock belongs to that thread.
    auto tryFromOtherThread = [&] {
        bool got = false;
        std::thread other([&] {
            got = mutex.Lock(false);
            if (got) mutex.Unlock();
        });
        other.join();
        return got;
    };
    EXPECT_FALSE(tryFromOtherThread());
    mutex.Unlock();
    // One of two locks is released, so the mutex is still held.
    EXPECT_FALSE(tryFromOtherThread());
    mutex.Unlock();
    EXPECT_TRUE(tryFromOtherThread());
    {
        znScopedLock hold(mutex);
        EXPECT_FALSE(tryFromOtherThread());
    }
    EXPECT_TRUE(tryFromOtherThread());
}

}  // namespace
