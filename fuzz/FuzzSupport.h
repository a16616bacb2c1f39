// What every fuzz target shares: APR started once, a pool per input, a context holding only
// what the parser under test reads.
#pragma once

#include "Updater.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace kivofuzz {

struct PoolDeleter {
    void operator()(apr_pool_t *pool) const { apr_pool_destroy(pool); }
};
using PoolPtr = std::unique_ptr<apr_pool_t, PoolDeleter>;

inline void StartApr() {
    if (apr_initialize() != APR_SUCCESS) {
        abort();
    }
    atexit(apr_terminate);
}

inline PoolPtr MakePool() {
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) {
        abort();
    }
    return PoolPtr(pool);
}

// The input as a C text in pool: what a file read or a download hands on stops at a NUL.
inline char *PoolText(apr_pool_t *pool, const uint8_t *data, size_t size) {
    auto *text = static_cast<char *>(apr_palloc(pool, size + 1));
    std::memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

inline UpdaterContext MakeContext(apr_pool_t *pool) {
    UpdaterContext ctx{};
    ctx.pool = pool;
    ctx.listener.naWakeFd = -1;
    return ctx;
}

// The runs close standard error against the parsers' chatter (-close_fd_mask); a broken
// property is still told, on a copy taken before the fuzzer starts.
inline const int gReportFd = dup(2);

// Stops the run with the input kept as a crash artifact.
[[noreturn]] inline void Fail(const char *what) {
    dprintf(gReportFd >= 0 ? gReportFd : 2, "property broken: %s\n", what);
    abort();
}

inline void Check(bool ok, const char *what) {
    if (!ok) {
        Fail(what);
    }
}

} // namespace kivofuzz
