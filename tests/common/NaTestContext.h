// The part of an UpdaterContext that the advertisement listener uses, with a log at threshold
// 0 in a temporary directory, for the listener's unit and kernel tests.
#pragma once

#include "TestUtil.h"
#include "Updater.h"
#include "UpdaterLan.h"

#include <apr_hash.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivotest {

using Mac = std::array<unsigned char, 6>;

// Sets the ICMPv6 checksum of an Ethernet frame carrying IPv6 and ICMPv6 (no extension
// header) over as many bytes as the IPv6 payload length says, or as the frame holds.
inline void SetChecksum(std::vector<unsigned char> &f) {
    if (f.size() < 58) {
        return;
    }
    size_t length = (static_cast<size_t>(f[18]) << 8) | f[19];
    length = std::min(length, f.size() - 54);
    f[56] = 0;
    f[57] = 0;
    uint32_t sum = 0;
    for (size_t i = 22; i < 54; i += 2) {
        sum += (static_cast<uint32_t>(f[i]) << 8) | f[i + 1];
    }
    sum += static_cast<uint32_t>(length) + 58;
    for (size_t i = 0; i < length; i += 2) {
        uint32_t low = i + 1 < length ? f[54 + i + 1] : 0;
        sum += (static_cast<uint32_t>(f[54 + i]) << 8) | low;
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = ~sum & 0xFFFF;
    f[56] = static_cast<unsigned char>(sum >> 8);
    f[57] = static_cast<unsigned char>(sum);
}

// A valid 86-byte Neighbor Advertisement for target (hop limit 255, checksum set) whose one
// option has the given type, length 1 and six address bytes.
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
    SetChecksum(f);
    return f;
}

// Sets the IPv6 payload length (the ICMPv6 message's length) and the checksum that goes with it.
inline void SetIcmpLength(std::vector<unsigned char> &f, size_t length) {
    f[18] = static_cast<unsigned char>(length >> 8);
    f[19] = static_cast<unsigned char>(length);
    SetChecksum(f);
}

// The advertisement cut to its 78 bytes without options, its lengths and checksum to match.
inline std::vector<unsigned char> Bare(std::vector<unsigned char> f) {
    f.resize(78);
    SetIcmpLength(f, 24);
    return f;
}

inline std::string MacText(const Mac &m) {
    char text[20];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

class NaTestContext {
  public:
    // Call from a test's SetUp.
    void Init() {
        ctx_ = UpdaterContext{};
        ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        apr_pool_t *pool = pool_;
        ctx_.pool = pool;
        ctx_.listener.naWakeFd = -1;
        ctx_.listener.naEventFd = -1;
        ASSERT_EQ(apr_pool_create(&ctx_.listener.naPool, pool), APR_SUCCESS);
        ctx_.listener.naTable = apr_hash_make(ctx_.listener.naPool);
        ASSERT_EQ(UpdComRWLockCreate(&ctx_.listener.naLock, pool), 0);
        ASSERT_EQ(UpdComLogCreate(&ctx_.log, logPath().c_str(), pool, UPDATER_LOG_SIZE_LIMIT, 0,
                                  UPDCOM_LOG_TRACE),
                  0);
    }

    NaTestContext() = default;
    NaTestContext(const NaTestContext &) = delete;
    NaTestContext &operator=(const NaTestContext &) = delete;

    // Frees the table's heap keys and values and the listener's device list, then the pools.
    ~NaTestContext() {
        UpdaterFreeNaTable(&ctx_);
        if (ctx_.listener.naWakeFd >= 0) {
            close(ctx_.listener.naWakeFd);
        }
        if (pool_ != nullptr) {
            apr_pool_destroy(pool_);
        }
    }

    UpdaterContext *get() { return &ctx_; }

    // Makes macs the device list and hands it to the listener, as an iteration does.
    void List(const std::vector<std::string> &macs) {
        ASSERT_EQ(UpdaterUtilsHandMacsToListener(&ctx_, macs), 0);
    }

    // A copy of naTable, taken under the read lock as the main thread does.
    std::map<std::string, std::string> Table() {
        std::map<std::string, std::string> copy;
        ReadGuard guard(ctx_.listener.naLock);
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx_.listener.naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            copy[static_cast<const char *>(key)] = static_cast<const char *>(value);
        }
        return copy;
    }

    // A copy of the value stored for mac, taken under the read lock; "" when there is none.
    std::string Stored(const std::string &mac) {
        ReadGuard guard(ctx_.listener.naLock);
        const auto *value = static_cast<const char *>(
            apr_hash_get(ctx_.listener.naTable, mac.c_str(), APR_HASH_KEY_STRING));
        return value != nullptr ? value : "";
    }

    // The value stored for mac, or null (for pointer identity checks; read its text only
    // while the listener is known to leave the entry alone).
    const char *Value(const char *mac) {
        ReadGuard guard(ctx_.listener.naLock);
        return static_cast<const char *>(
            apr_hash_get(ctx_.listener.naTable, mac, APR_HASH_KEY_STRING));
    }

    std::string Log() const { return ReadAll(logPath()); }
    std::string logPath() const { return dir_.file("kivo.log"); }

  private:
    TempDir dir_;
    apr_pool_t *pool_ = nullptr;
    UpdaterContext ctx_{};
};

} // namespace kivotest
