// The part of an UpdaterContext that the advertisement listener uses, with a log at threshold
// 0 in a temporary directory, for the listener's unit and kernel tests.
#pragma once

#include "TestUtil.h"
#include "Updater.h"

#include <apr_hash.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace kivotest {

class NaTestContext {
  public:
    // Call from a test's SetUp.
    void Init() {
        ctx_ = UpdaterContext{};
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        apr_pool_t *pool = pool_;
        ctx_.pool = pool;
        ctx_.naWakeFd = -1;
        ASSERT_EQ(apr_pool_create(&ctx_.naPool, pool), APR_SUCCESS);
        ctx_.naTable = apr_hash_make(ctx_.naPool);
        ASSERT_EQ(UpdComRWLockCreate(&ctx_.naLock, pool), 0);
        ASSERT_EQ(UpdComLogCreate(&ctx_.log, logPath().c_str(), pool, UPDATER_LOG_SIZE_LIMIT, 0,
                                  UPDCOM_LOG_TRACE),
                  0);
    }

    NaTestContext() = default;
    NaTestContext(const NaTestContext &) = delete;
    NaTestContext &operator=(const NaTestContext &) = delete;

    // Frees the table's heap keys and values, then the pools.
    ~NaTestContext() {
        if (ctx_.naTable != nullptr) {
            for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx_.naTable); hi != nullptr;
                 hi = apr_hash_next(hi)) {
                const void *key = nullptr;
                void *value = nullptr;
                apr_hash_this(hi, &key, nullptr, &value);
                std::free(const_cast<void *>(key));
                std::free(value);
            }
        }
        if (ctx_.naWakeFd >= 0) {
            close(ctx_.naWakeFd);
        }
        if (pool_ != nullptr) {
            apr_pool_destroy(pool_);
        }
    }

    UpdaterContext *get() { return &ctx_; }

    // A copy of naTable, taken under the read lock as the main thread does.
    std::map<std::string, std::string> Table() {
        std::map<std::string, std::string> copy;
        ReadGuard guard(ctx_.naLock);
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx_.naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            copy[static_cast<const char *>(key)] = static_cast<const char *>(value);
        }
        return copy;
    }

    // The value stored for mac, or null (for pointer identity checks).
    const char *Value(const char *mac) {
        ReadGuard guard(ctx_.naLock);
        return static_cast<const char *>(apr_hash_get(ctx_.naTable, mac, APR_HASH_KEY_STRING));
    }

    std::string Log() const { return ReadAll(logPath()); }
    std::string logPath() const { return dir_.file("kivo.log"); }

  private:
    TempDir dir_;
    apr_pool_t *pool_ = nullptr;
    UpdaterContext ctx_{};
};

} // namespace kivotest
