// Captured frames as the listener hands them to its handler. An input is a run of frames of
// 86 bytes (all the handler looks at), the last one shorter, into one table.
#include "FuzzSupport.h"
#include "UpdaterRecvNAInternal.h"

#include <apr_hash.h>
#include <arpa/inet.h>

#include <cctype>
#include <cstring>

using namespace kivofuzz;

namespace {

constexpr size_t kFrame = 86;

apr_pool_t *gPool = nullptr;
UpdaterContext gCtx{};

bool IsMacText(const char *text) {
    if (strlen(text) != 17) {
        return false;
    }
    for (int i = 0; i < 17; ++i) {
        char c = text[i];
        bool ok = i % 3 == 2 ? c == ':' : (isdigit(c) || (c >= 'a' && c <= 'f'));
        if (!ok) {
            return false;
        }
    }
    return true;
}

void EmptyTable() {
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, gCtx.naTable); hi != nullptr;
         hi = apr_hash_first(nullptr, gCtx.naTable)) {
        const void *key = nullptr;
        void *value = nullptr;
        apr_hash_this(hi, &key, nullptr, &value);
        apr_hash_set(gCtx.naTable, key, APR_HASH_KEY_STRING, nullptr);
        free(const_cast<void *>(key));
        free(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    gPool = MakePool().release();
    gCtx.pool = gPool;
    gCtx.naWakeFd = -1;
    if (apr_pool_create(&gCtx.naPool, gPool) != APR_SUCCESS ||
        UpdComRWLockCreate(&gCtx.naLock, gPool) != 0 ||
        UpdComLogCreate(&gCtx.log, "/dev/null", gPool, UPDATER_LOG_SIZE_LIMIT, 0,
                        UPDCOM_LOG_FATAL) != 0) {
        abort();
    }
    gCtx.naTable = apr_hash_make(gCtx.naPool);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    do {
        size_t n = std::min(size, kFrame);
        int rv = UpdaterHandleNaFrame(&gCtx, data, n);
        Check(rv == 0 || rv == UPDATER_EINVAL, "unexpected status");
        data += n;
        size -= n;
    } while (size > 0);
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, gCtx.naTable); hi != nullptr;
         hi = apr_hash_next(hi)) {
        const void *key = nullptr;
        void *value = nullptr;
        apr_hash_this(hi, &key, nullptr, &value);
        Check(IsMacText(static_cast<const char *>(key)), "key is no MAC text");
        in6_addr address{};
        Check(inet_pton(AF_INET6, static_cast<const char *>(value), &address) == 1,
              "value is no IPv6 address");
    }
    EmptyTable();
    return 0;
}
