// Worker thread (created paused) and read-write lock over APR threads.
#pragma once

#include <apr_pools.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <apr_thread_rwlock.h>

#include <atomic>

// Returns 0 to be called again, anything else to end the thread with that status.
using UpdComThreadFunc = int (*)(void *userData);

struct UpdComThread {
    apr_pool_t *pool;
    apr_thread_cond_t *condition;
    apr_thread_mutex_t *mutex;
    apr_thread_t *thread;
    std::atomic<unsigned char> running;
    unsigned char paused;
    UpdComThreadFunc function;
    void *userData;
};

// Creates the thread paused; the record lives in pool. 504 for a null place or pool, 505 out
// of memory, else APR's status of the step that failed; *thread is set only on 0.
int UpdComThreadCreate(UpdComThread **thread, UpdComThreadFunc function, void *userData,
                       apr_pool_t *pool);
// Resume, pause and stop return 504 for a null thread, else 0 (also after a stop).
int UpdComThreadResume(UpdComThread *thread);
int UpdComThreadPause(UpdComThread *thread);
// Sets running to 0, resumes, joins. Returns only after the function has returned.
// A second stop does nothing.
int UpdComThreadStop(UpdComThread *thread);
// True once UpdComThreadStop has begun: a long-running function polls nothing, but may
// check this before blocking.
bool UpdComThreadStopRequested(const UpdComThread *thread);

using UpdComRWLock = apr_thread_rwlock_t;

int UpdComRWLockCreate(UpdComRWLock **lock, apr_pool_t *pool);
int UpdComRWLockReadLock(UpdComRWLock *lock);
int UpdComRWLockTryReadLock(UpdComRWLock *lock);
int UpdComRWLockWriteLock(UpdComRWLock *lock);
int UpdComRWLockTryWriteLock(UpdComRWLock *lock);
int UpdComRWLockUnlock(UpdComRWLock *lock);
int UpdComRWLockDestroy(UpdComRWLock *lock);
apr_pool_t *UpdComRWLockGetPool(UpdComRWLock *lock);

// Scoped guards: hold the lock only to copy what is needed.
class ReadGuard {
  public:
    explicit ReadGuard(UpdComRWLock *lock) : lock_(lock) { UpdComRWLockReadLock(lock_); }
    ~ReadGuard() { UpdComRWLockUnlock(lock_); }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;

  private:
    UpdComRWLock *lock_;
};

class WriteGuard {
  public:
    explicit WriteGuard(UpdComRWLock *lock) : lock_(lock) { UpdComRWLockWriteLock(lock_); }
    ~WriteGuard() { UpdComRWLockUnlock(lock_); }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;

  private:
    UpdComRWLock *lock_;
};
