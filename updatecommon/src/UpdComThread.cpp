/*
 * Runs a user function in a loop on its own APR thread, controlled through a record shared with
 * that thread. The thread starts paused and waits on the record's condition under its mutex.
 * Resume clears the paused flag and wakes the thread, while pause only sets the flag. Stop clears
 * the atomic running flag, wakes and joins the thread, and then destroys the mutex and condition.
 */
#include "UpdComThread.h"

#include "UpdComPool.h"
#include "UpdComStatus.h"

#include <apr_errno.h>

#include <new>

namespace {

constexpr apr_size_t kStackSize = 1048576;

// One pass after another until the thread is stopped or its function asks to end.
apr_status_t RunPasses(UpdComThread *thread) noexcept {
    try {
        for (;;) {
            // running is read without the mutex, so a stop is seen only at the top of a pass.
            if (thread->running.load() == 0) {
                return APR_SUCCESS;
            }
            apr_thread_mutex_lock(thread->mutex);
            while (thread->paused != 0) {
                apr_thread_cond_wait(thread->condition, thread->mutex);
            }
            apr_thread_mutex_unlock(thread->mutex);
            if (thread->function != nullptr) {
                int rv = thread->function(thread->userData);
                // The nonzero result becomes the thread's exit status through apr_thread_exit.
                if (rv != 0) {
                    return rv;
                }
            }
        }
    } catch (...) {
        // An exception leaving this noexcept function would terminate the process; it becomes
        // APR_EGENERAL instead.
        return APR_EGENERAL;
    }
}

// Not noexcept itself: apr_thread_exit ends the thread by a forced unwind, which must be
// allowed to pass this frame. Nothing else can leave it: RunPasses catches everything.
void *APR_THREAD_FUNC ThreadBody(apr_thread_t *aprThread, void *data) {
    apr_status_t status = RunPasses(static_cast<UpdComThread *>(data));
    apr_thread_exit(aprThread, status);
    return nullptr;
}

} // namespace

int UpdComThreadCreate(UpdComThread **thread, UpdComThreadFunc function, void *userData,
                       apr_pool_t *pool) {
    if (thread == nullptr || pool == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    // The record lives in the caller's pool, not the child pool, and stays there if a later step
    // fails.
    void *memory = apr_pcalloc(pool, sizeof(UpdComThread));
    if (memory == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    // The record lives in the pool and is never destroyed; its members are trivially
    // destructible.
    auto *made = new (memory) UpdComThread{};
    apr_pool_t *rawPool = nullptr;
    apr_status_t rv = apr_pool_create(&rawPool, pool);
    if (rv != APR_SUCCESS) {
        return rv;
    }
    // Each early return below leaves the child pool owned by ownPool; release happens only once
    // the thread is running.
    UpdComPoolPtr ownPool(rawPool);
    made->pool = ownPool.get();
    made->function = function;
    made->userData = userData;
    made->running.store(1);
    // Set before the thread exists, so its first pass waits until UpdComThreadResume.
    made->paused = 1;

    apr_threadattr_t *attr = nullptr;
    rv = apr_threadattr_create(&attr, ownPool.get());
    if (rv != APR_SUCCESS) {
        return rv;
    }
    rv = apr_threadattr_stacksize_set(attr, kStackSize);
    if (rv != APR_SUCCESS) {
        return rv;
    }
    // Created before apr_thread_create, because the new thread locks and waits on them at once.
    rv = apr_thread_mutex_create(&made->mutex, APR_THREAD_MUTEX_UNNESTED, ownPool.get());
    if (rv != APR_SUCCESS) {
        return rv;
    }
    rv = apr_thread_cond_create(&made->condition, ownPool.get());
    if (rv != APR_SUCCESS) {
        return rv;
    }
    apr_thread_t *aprThread = nullptr;
    rv = apr_thread_create(&aprThread, attr, ThreadBody, made, ownPool.get());
    if (rv != APR_SUCCESS) {
        return rv;
    }
    made->thread = aprThread;
    ownPool.release();
    *thread = made;
    return 0;
}

int UpdComThreadResume(UpdComThread *thread) {
    if (thread == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    // UpdComThreadStop nulls the mutex, so a resume after it returns 0 and touches nothing.
    if (thread->mutex == nullptr) {
        return 0; // already stopped
    }
    apr_thread_mutex_lock(thread->mutex);
    thread->paused = 0;
    apr_thread_cond_broadcast(thread->condition);
    apr_thread_mutex_unlock(thread->mutex);
    return 0;
}

int UpdComThreadPause(UpdComThread *thread) {
    if (thread == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    if (thread->mutex == nullptr) {
        return 0;
    }
    apr_thread_mutex_lock(thread->mutex);
    // No wake-up is needed: paused is read only between passes.
    thread->paused = 1;
    apr_thread_mutex_unlock(thread->mutex);
    return 0;
}

int UpdComThreadStop(UpdComThread *thread) {
    if (thread == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    if (thread->thread == nullptr) {
        return 0; // stopped before
    }
    // Cleared before the resume, so a thread stopped while paused is woken and runs the function
    // once more before it sees running at 0. The mutex and condition are destroyed only after the
    // join, when the thread can no longer use them.
    thread->running.store(0);
    UpdComThreadResume(thread);
    apr_status_t exitStatus = APR_SUCCESS;
    apr_thread_join(&exitStatus, thread->thread);
    thread->thread = nullptr;
    apr_thread_mutex_destroy(thread->mutex);
    thread->mutex = nullptr;
    apr_thread_cond_destroy(thread->condition);
    thread->condition = nullptr;
    return 0;
}

// A null thread counts as stopped.
bool UpdComThreadStopRequested(const UpdComThread *thread) {
    return thread == nullptr || thread->running.load() == 0;
}

// The lock functions return APR statuses, not the UPDCOM codes.
int UpdComRWLockCreate(UpdComRWLock **lock, apr_pool_t *pool) {
    return apr_thread_rwlock_create(lock, pool);
}

int UpdComRWLockReadLock(UpdComRWLock *lock) {
    return apr_thread_rwlock_rdlock(lock);
}

int UpdComRWLockTryReadLock(UpdComRWLock *lock) {
    return apr_thread_rwlock_tryrdlock(lock);
}

int UpdComRWLockWriteLock(UpdComRWLock *lock) {
    return apr_thread_rwlock_wrlock(lock);
}

int UpdComRWLockTryWriteLock(UpdComRWLock *lock) {
    return apr_thread_rwlock_trywrlock(lock);
}

int UpdComRWLockUnlock(UpdComRWLock *lock) {
    return apr_thread_rwlock_unlock(lock);
}

int UpdComRWLockDestroy(UpdComRWLock *lock) {
    return apr_thread_rwlock_destroy(lock);
}

apr_pool_t *UpdComRWLockGetPool(UpdComRWLock *lock) {
    return apr_thread_rwlock_pool_get(lock);
}
