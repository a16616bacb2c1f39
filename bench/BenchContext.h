// A context with what the merge's log and the listener read, for the benchmarks.
#pragma once

#include "Updater.h"
#include "UpdaterLan.h"

#include <apr_general.h>
#include <apr_hash.h>
#include <apr_tables.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivobench {

// Every setup failure in the benchmarks ends here, so none of them runs on a half-made context;
// the exit status is always 1.
inline void Die(const char *what) {
    fprintf(stderr, "bench: %s\n", what);
    exit(1);
}

// APR and the common library, once per process.
inline void Start() {
    // APR has to be up before any pool is created; if it fails, the short-circuit skips
    // UpdComInit.
    if (apr_initialize() != APR_SUCCESS || UpdComInit() != 0) {
        Die("cannot start APR");
    }
}

// The last three bytes are the low 24 bits of i, under a fixed 02:00:00 prefix: i = 0x010203 gives
// 02:00:00:01:02:03, and larger i wrap. The 17 characters and the terminator fit in text.
inline std::string Mac(unsigned i) {
    char text[20];
    snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff, (i >> 8) & 0xff,
             i & 0xff);
    return text;
}

// The descriptors are -1 because neither exists. naPool is a child of pool, and the log takes only
// UPDCOM_LOG_FATAL.
inline UpdaterContext MakeContext(apr_pool_t *pool, const char *logPath) {
    UpdaterContext ctx{};
    ctx.pool = pool;
    ctx.listener.naWakeFd = -1;
    ctx.listener.naEventFd = -1;
    ctx.hostId = "h7";
    ctx.hostName = "myhost";
    if (apr_pool_create(&ctx.listener.naPool, pool) != APR_SUCCESS ||
        UpdComRWLockCreate(&ctx.listener.naLock, pool) != 0 ||
        UpdComLogCreate(&ctx.log, logPath, pool, UPDATER_LOG_SIZE_LIMIT, 0, UPDCOM_LOG_FATAL) !=
            0) {
        Die("cannot make the context");
    }
    // The table is made in naPool, so it needs that pool to exist first.
    ctx.listener.naTable = apr_hash_make(ctx.listener.naPool);
    return ctx;
}

} // namespace kivobench
