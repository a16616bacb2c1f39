// Received ICMPv6 messages as the listener hands them to its handler, into one table whose
// device list holds 02:00:00:00:00:01 and 02:00:00:00:00:02. An input is a run of records: a
// flags byte, a length byte and that many message bytes (the last record may be cut). Flag
// bit 0 makes the destination unicast instead of all-nodes, bit 1 the hop limit 64 instead of
// 255, so that the checks behind the hop limit are reached as often as the hop limit itself.
#include "FuzzSupport.h"
#include "UpdaterLan.h"
#include "UpdaterRecvNAInternal.h"

#include <apr_hash.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace kivofuzz;

namespace {

constexpr const char *kListed[] = {"02:00:00:00:00:01", "02:00:00:00:00:02"};

apr_pool_t *gPool = nullptr;
UpdaterContext gCtx{};

bool IsListed(const char *text) {
    return std::any_of(std::begin(kListed), std::end(kListed),
                       [text](const char *mac) { return std::strcmp(text, mac) == 0; });
}

void EmptyTable() {
    // Removing the entries, then freeing their texts: the list stays as handed over.
    std::vector<std::pair<void *, void *>> held;
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, gCtx.listener.naTable); hi != nullptr;
         hi = apr_hash_next(hi)) {
        const void *key = nullptr;
        void *value = nullptr;
        apr_hash_this(hi, &key, nullptr, &value);
        held.emplace_back(const_cast<void *>(key), value);
    }
    for (auto &[key, value] : held) {
        apr_hash_set(gCtx.listener.naTable, key, APR_HASH_KEY_STRING, nullptr);
        free(key);
        free(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    gPool = MakePool().release();
    gCtx.pool = gPool;
    gCtx.listener.naWakeFd = -1;
    gCtx.listener.naEventFd = -1;
    if (apr_pool_create(&gCtx.listener.naPool, gPool) != APR_SUCCESS ||
        UpdComRWLockCreate(&gCtx.listener.naLock, gPool) != 0 ||
        UpdComLogCreate(&gCtx.log, "/dev/null", gPool, UPDATER_LOG_SIZE_LIMIT, 0,
                        UPDCOM_LOG_FATAL) != 0) {
        abort();
    }
    gCtx.listener.naTable = apr_hash_make(gCtx.listener.naPool);
    const std::vector<std::string> listed(std::begin(kListed), std::end(kListed));
    if (UpdaterUtilsHandMacsToListener(&gCtx, listed) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    in6_addr allNodes{};
    in6_addr unicast{};
    inet_pton(AF_INET6, "ff02::1", &allNodes);
    inet_pton(AF_INET6, "2001:db8::1", &unicast);
    std::vector<unsigned char> message;
    while (size >= 2) {
        const unsigned flags = data[0];
        const size_t length = std::min<size_t>(data[1], size - 2);
        // An exact-size copy: any read past the message's end is one past the allocation.
        message.assign(data + 2, data + 2 + length);
        message.shrink_to_fit();
        const int hopLimit = (flags & 2) != 0 ? 64 : 255;
        int rv = UpdaterHandleNa(&gCtx, message, hopLimit, (flags & 1) != 0 ? unicast : allNodes);
        Check(rv == 0 || rv == UPDATER_EINVAL, "unexpected status");
        data += 2 + length;
        size -= 2 + length;
    }
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, gCtx.listener.naTable); hi != nullptr;
         hi = apr_hash_next(hi)) {
        const void *key = nullptr;
        void *value = nullptr;
        apr_hash_this(hi, &key, nullptr, &value);
        Check(IsListed(static_cast<const char *>(key)), "key is no listed MAC");
        in6_addr address{};
        const char *text = static_cast<const char *>(value);
        Check(inet_pton(AF_INET6, text, &address) == 1, "value is no IPv6 address");
        Check(text[0] != 'f' && !IN6_IS_ADDR_UNSPECIFIED(&address) &&
                  !IN6_IS_ADDR_LOOPBACK(&address),
              "value is no address a device is published with");
    }
    Check(apr_hash_count(gCtx.listener.naTable) <= 2, "more entries than listed MACs");
    EmptyTable();
    return 0;
}
