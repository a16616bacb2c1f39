#include "UpdComCaChain.h"
#include "UpdComSessionInternal.h"
#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <apr_general.h>
#include <curl/curl.h>

#ifdef KIVO_ROUTER
#include <malloc.h>

#include <initializer_list>

// glibc's own override of nsswitch.conf, per database.
extern "C" int __nss_configure_lookup(const char *database, const char *services);
#endif

namespace {

// Successful UpdComInit calls not yet matched by UpdComTerminate. Start-up and shutdown run
// on the main thread only.
int initCount = 0;

// What every easy handle of the process shares: TLS session tickets, so that a session's
// first connection to the service resumes the TLS session of the previous one instead of a
// full handshake. Connections are not shared: each session connects anew and so follows a
// change of the service's address at the next iteration. Only the main thread makes
// transfers, so the share needs no lock callbacks.
CURLSH *share = nullptr;

} // namespace

CURLSH *UpdComCurlShare() {
    return share;
}

int UpdComInit() {
    if (initCount > 0) {
        ++initCount;
        return 0;
    }
#ifdef KIVO_ROUTER
    // Before any thread exists: the listener and libcurl's resolver threads then allocate from
    // the main arena instead of each mapping one of its own, which a router's memory feels
    // more than the little contention of three mostly idle threads. A fixed mmap threshold:
    // glibc would otherwise raise it to the largest block freed so far (a CA bundle read
    // whole), and later large blocks would stay in the heap after they are freed.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // A C library linked in statically still loads any other NSS module that nsswitch.conf
    // names (systemd, mymachines, mdns, ...) when files has no answer, and such a module
    // brings a second, shared C library into the process, which crashes it. Only the
    // modules built into the C library are used.
    for (const char *database : {"passwd", "group", "initgroups", "services"}) {
        __nss_configure_lookup(database, "files");
    }
    __nss_configure_lookup("hosts", "files dns");
#endif
    apr_status_t status = apr_initialize();
    if (status != APR_SUCCESS) {
        return status;
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        apr_terminate();
        return UPDCOM_ERR_INIT;
    }
    // Without the share every session starts cold, which costs time but nothing else.
    share = curl_share_init();
    if (share != nullptr &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(share);
        share = nullptr;
    }
    initCount = 1;
    return 0;
}

int UpdComTerminate() {
    if (initCount <= 0) {
        return 0;
    }
    --initCount;
    if (initCount == 0) {
        UpdComSessionTerminate();
        if (share != nullptr) {
            curl_share_cleanup(share);
            share = nullptr;
        }
#ifdef KIVO_ROUTER_CA_CHAIN
        UpdComCaChainClear();
#endif
        curl_global_cleanup();
        apr_terminate();
    }
    return 0;
}

bool UpdComIsInitialized() {
    return initCount > 0;
}

int UpdComSetDefaultUpdateData(UpdateData *data) {
    if (data == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    *data = UpdateData{};
    return 0;
}
