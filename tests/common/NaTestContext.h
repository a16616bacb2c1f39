// The part of an UpdaterContext that the advertisement listener uses, with a log at threshold
// 0 in a temporary directory, for the listener's unit and kernel tests.
#pragma once

#include "TestUtil.h"
#include "Updater.h"

#include <apr_hash.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivotest {

using Mac = std::array<unsigned char, 6>;

// An 86-byte Neighbor Advertisement for target whose first option has the given type and
// six address bytes; shorter frames are its prefixes.
inline std::vector<unsigned char> NaFrame(const char *target, const Mac &source,
                                          const Mac &optionBytes, unsigned char optionType = 2,
                                          const Mac &destination = {0x33, 0x33, 0, 0, 0, 0x01}) {
    std::vector<unsigned char> f(86, 0);
    std::memcpy(&f[0], destination.data(), 6);
    std::memcpy(&f[6], source.data(), 6);
    f[12] = 0x86;
    f[13] = 0xDD;
    f[14] = 0x60;
    f[19] = 32;   // payload length
    f[20] = 58;   // ICMPv6
    f[21] = 255;  // hop limit
    f[22] = 0xfe; // source fe80::a
    f[23] = 0x80;
    f[37] = 0x0a;
    f[38] = 0xff; // destination ff02::1
    f[39] = 0x02;
    f[53] = 0x01;
    f[54] = 136;  // Neighbor Advertisement
    f[58] = 0x20; // override
    EXPECT_EQ(inet_pton(AF_INET6, target, &f[62]), 1) << target;
    f[78] = optionType;
    f[79] = 1;
    std::memcpy(&f[80], optionBytes.data(), 6);
    return f;
}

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
