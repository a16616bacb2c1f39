/*
 * Tests the worker thread wrapper and the read-write lock. Once resumed, a worker calls its
 * function repeatedly. It ends when the function returns nonzero or throws, parks on pause, and
 * ends on stop, after which no further call happens. A worker that was never resumed makes exactly
 * one call when stopped. Counter carries the call count and the thread handle between the test and
 * the worker function. The lock tests try the lock from a second thread, because the holder is the
 * test's own thread.
 */
#include "TestUtil.h"

#include "UpdComStatus.h"
#include "UpdComThread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// result is what each call returns. calls and sawStop are atomic because the worker writes them
// while the test reads them.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<bool> sawStop{false};
    int result = 0;
    const UpdComThread *thread = nullptr; // set once the creator has it
    // Set only after thread, so the worker never reads a handle that is still null.
    std::atomic<bool> ready{false};
};

int CountingFunction(void *data) {
    auto *counter = static_cast<Counter *>(data);
    // Checks the stop request before counting, so a call made during Stop records that it saw the
    // request.
    if (counter->ready.load() && UpdComThreadStopRequested(counter->thread)) {
        counter->sawStop = true;
    }
    ++counter->calls;
    // The short sleep keeps a running worker from spinning and gives each call a measurable
    // length.
    std::this_thread::sleep_for(100us);
    return counter->result;
}

int ThrowingFunction(void *data) {
    // Counts the call before throwing, so a test can tell that the function ran exactly once.
    ++static_cast<Counter *>(data)->calls;
    throw std::runtime_error("thrown in the worker");
}

// Bounded wait for a condition that another thread makes true.
bool WaitFor(const std::function<bool()> &condition) {
    // Up to 500 tries 10 ms apart, about five seconds in all, then one last check.
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class ThreadTest : public kivotest::PoolTest {
  protected:
    // Publishes the handle to the worker before setting ready. A failed create is an EXPECT rather
    // than an ASSERT here, so each test checks for a null result itself.
    UpdComThread *Create(Counter &counter, UpdComThreadFunc function = CountingFunction) {
        UpdComThread *thread = nullptr;
        EXPECT_EQ(UpdComThreadCreate(&thread, function, &counter, pool_), 0);
        counter.thread = thread;
        counter.ready = true;
        return thread;
    }
};

TEST_F(ThreadTest, NeverResumedThreadCallsOnceWhenStopped) {
    Counter counter;
    UpdComThread *thread = Create(counter);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(UpdComThreadStopRequested(thread));
    // Without a resume, the worker has made no call after 50 ms.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.calls.load(), 0);
    EXPECT_EQ(UpdComThreadStop(thread), 0);
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_TRUE(counter.sawStop.load());
    EXPECT_TRUE(UpdComThreadStopRequested(thread));
    // A second stop finds nothing left to do.
    EXPECT_EQ(UpdComThreadStop(thread), 0);
}

TEST_F(ThreadTest, FunctionReturningZeroRunsUntilStopped) {
    Counter counter;
    UpdComThread *thread = Create(counter);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(UpdComThreadResume(thread), 0);
    EXPECT_TRUE(WaitFor([&] { return counter.calls.load() >= 20; }));
    EXPECT_EQ(UpdComThreadStop(thread), 0);
    int calls = counter.calls.load();
    // Stop has ended the worker, so the count no longer moves.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter.calls.load(), calls);
}

TEST_F(ThreadTest, FunctionReturningNonZeroEndsThread) {
    Counter counter;
    counter.result = 1;
    UpdComThread *thread = Create(counter);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(UpdComThreadResume(thread), 0);
    EXPECT_TRUE(WaitFor([&] { return counter.calls.load() >= 1; }));
    // Waiting after the first call confirms that no second call follows.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(UpdComThreadStop(thread), 0);
    EXPECT_EQ(counter.calls.load(), 1);
}

TEST_F(ThreadTest, PauseParksAndResumeWakes) {
    Counter counter;
    UpdComThread *thread = Create(counter);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(UpdComThreadResume(thread), 0);
    EXPECT_TRUE(WaitFor([&] { return counter.calls.load() >= 5; }));
    EXPECT_EQ(UpdComThreadPause(thread), 0);
    std::this_thread::sleep_for(20ms); // the call under way may still finish
    int parked = counter.calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.calls.load(), parked);
    EXPECT_EQ(UpdComThreadResume(thread), 0);
    EXPECT_TRUE(WaitFor([&] { return counter.calls.load() > parked + 5; }));
    EXPECT_EQ(UpdComThreadStop(thread), 0);
}

TEST_F(ThreadTest, ThreadWithoutFunctionStops) {
    UpdComThread *thread = nullptr;
    // A null function and null data are accepted; the thread still resumes and stops.
    ASSERT_EQ(UpdComThreadCreate(&thread, nullptr, nullptr, pool_), 0);
    EXPECT_EQ(UpdComThreadResume(thread), 0);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(UpdComThreadStop(thread), 0);
}

TEST_F(ThreadTest, ExceptionEndsOnlyTheThread) {
    Counter counter;
    UpdComThread *thread = Create(counter, ThrowingFunction);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(UpdComThreadResume(thread), 0);
    EXPECT_TRUE(WaitFor([&] { return counter.calls.load() >= 1; }));
    // The thrown exception stays inside the worker: Stop still succeeds, and the function ran
    // once.
    EXPECT_EQ(UpdComThreadStop(thread), 0);
    EXPECT_EQ(counter.calls.load(), 1);
}

TEST_F(ThreadTest, MissingThread) {
    EXPECT_EQ(UpdComThreadCreate(nullptr, CountingFunction, nullptr, pool_), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComThreadResume(nullptr), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComThreadPause(nullptr), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComThreadStop(nullptr), UPDCOM_ERR_ARG);
    UpdComThread *thread = nullptr;
    // A null pool is refused and leaves the output pointer untouched.
    EXPECT_EQ(UpdComThreadCreate(&thread, CountingFunction, nullptr, nullptr), UPDCOM_ERR_ARG);
    EXPECT_EQ(thread, nullptr);
    // A missing thread counts as stopped.
    EXPECT_TRUE(UpdComThreadStopRequested(nullptr));
}

// Try-locks run in another thread: the lock's owner is the thread that took it.
int TryInOtherThread(int (*tryLock)(UpdComRWLock *), UpdComRWLock *lock) {
    // The thread is joined before returning, so rv holds its result. A lock it took is released,
    // so the held state is unchanged for the next try.
    int rv = -1;
    std::thread other([&] {
        rv = tryLock(lock);
        if (rv == APR_SUCCESS) {
            UpdComRWLockUnlock(lock);
        }
    });
    other.join();
    return rv;
}

TEST_F(ThreadTest, ReadWriteLock) {
    UpdComRWLock *lock = nullptr;
    ASSERT_EQ(UpdComRWLockCreate(&lock, pool_), APR_SUCCESS);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(UpdComRWLockGetPool(lock), pool_);

    struct Case {
        const char *name;
        int (*hold)(UpdComRWLock *);
        int tryRead;
        int tryWrite;
    };
    // Readers share the lock; a writer excludes both readers and other writers.
    const Case cases[] = {
        {"free", nullptr, APR_SUCCESS, APR_SUCCESS},
        {"read held", UpdComRWLockReadLock, APR_SUCCESS, APR_EBUSY},
        {"write held", UpdComRWLockWriteLock, APR_EBUSY, APR_EBUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hold != nullptr) {
            ASSERT_EQ(c.hold(lock), APR_SUCCESS);
        }
        EXPECT_EQ(TryInOtherThread(UpdComRWLockTryReadLock, lock), c.tryRead);
        EXPECT_EQ(TryInOtherThread(UpdComRWLockTryWriteLock, lock), c.tryWrite);
        if (c.hold != nullptr) {
            EXPECT_EQ(UpdComRWLockUnlock(lock), APR_SUCCESS);
        }
    }
    EXPECT_EQ(APR_EBUSY, 70025);

    {
        // Each guard holds its lock for its scope. The successful try after both scopes shows that
        // each one released it.
        WriteGuard guard(lock);
        EXPECT_EQ(TryInOtherThread(UpdComRWLockTryReadLock, lock), APR_EBUSY);
    }
    {
        ReadGuard guard(lock);
        EXPECT_EQ(TryInOtherThread(UpdComRWLockTryWriteLock, lock), APR_EBUSY);
    }
    EXPECT_EQ(TryInOtherThread(UpdComRWLockTryWriteLock, lock), APR_SUCCESS);
    EXPECT_EQ(UpdComRWLockDestroy(lock), APR_SUCCESS);
}

} // namespace
