#include "UpdComCaChain.h"

#ifdef KIVO_ROUTER_CA_CHAIN

#include <apr_strings.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

// One parse of a bundle. A connection's mbedTLS configuration points into it for the
// connection's whole life (a renegotiation verifies again), so a bundle replaced on disk
// stays until the last handle that handed it out is cleaned up.
struct CaBundle {
    mbedtls_x509_crt chain;
    char path[4096];
    struct stat seen; // the file as parsed: a change of size, time or inode parses it again
    int references;   // the process's (while current) and one per handle that used it
};

struct UpdComCaUse {
    CaBundle *bundle;
    UpdComCaUse *next;
};

namespace {

// Only the main thread makes transfers, so the current bundle needs no lock.
CaBundle *current = nullptr;

// Larger bundles are refused unread: a parse takes time and memory in proportion to the file
// (Debian's 144 CAs: 215 KiB).
constexpr off_t kBundleMax = 1024 * 1024;

void Release(CaBundle *bundle) {
    if (bundle != nullptr && --bundle->references == 0) {
        mbedtls_x509_crt_free(&bundle->chain);
        delete bundle;
        // A chain is thousands of small blocks; without a trim the heap would keep the
        // largest bundle's size for the rest of the process.
        malloc_trim(0);
    }
}

// The curves mbedTLS offers, X25519 and P-256 first: mbedTLS lists the largest first, and a
// server that follows the client's order then makes every full handshake with P-521. The
// list also bounds the curves a server's certificate may use, so every other one stays.
const mbedtls_ecp_group_id *Curves() {
    static mbedtls_ecp_group_id curves[MBEDTLS_ECP_DP_MAX + 1];
    if (curves[0] != MBEDTLS_ECP_DP_NONE) {
        return curves;
    }
    std::size_t n = 0;
    for (mbedtls_ecp_group_id first : {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1}) {
        if (mbedtls_ecp_curve_info_from_grp_id(first) != nullptr) {
            curves[n++] = first;
        }
    }
    for (const mbedtls_ecp_group_id *id = mbedtls_ecp_grp_id_list();
         *id != MBEDTLS_ECP_DP_NONE && n < MBEDTLS_ECP_DP_MAX; ++id) {
        if (*id != MBEDTLS_ECP_DP_CURVE25519 && *id != MBEDTLS_ECP_DP_SECP256R1) {
            curves[n++] = *id;
        }
    }
    curves[n] = MBEDTLS_ECP_DP_NONE;
    return curves;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The bundle at path as it is now, parsed again only when the file changed; null with why
// filled when it cannot be read or holds no certificate.
CaBundle *Current(const char *path, char *why, std::size_t whySize) {
    struct stat now {};
    if (stat(path, &now) != 0) {
        std::snprintf(why, whySize, "cannot read the CA bundle %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    if (current != nullptr && std::strcmp(current->path, path) == 0 &&
        SameFile(current->seen, now)) {
        return current;
    }
    if (now.st_size > kBundleMax) {
        std::snprintf(why, whySize, "cannot read the CA bundle %s: larger than %ld bytes", path,
                      static_cast<long>(kBundleMax));
        return nullptr;
    }
    if (current != nullptr && current->references == 1) {
        // No connection holds the old chain: freed before the new parse, so the new one
        // takes the old one's place in the heap instead of growing it past it.
        Release(current);
        current = nullptr;
    }
    if (std::strlen(path) >= sizeof current->path) {
        std::snprintf(why, whySize, "cannot read the CA bundle %s: name too long", path);
        return nullptr;
    }
    auto *fresh = new (std::nothrow) CaBundle;
    if (fresh == nullptr) {
        std::snprintf(why, whySize, "cannot read the CA bundle %s: out of memory", path);
        return nullptr;
    }
    mbedtls_x509_crt_init(&fresh->chain);
    std::strcpy(fresh->path, path);
    fresh->seen = now;
    fresh->references = 1;
    // A positive result counts certificates that were skipped, as libcurl accepts it.
    int rc = mbedtls_x509_crt_parse_file(&fresh->chain, path);
    if (rc < 0 || fresh->chain.version == 0) {
        char text[128] = "no certificate in it";
        if (rc < 0) {
            mbedtls_strerror(rc, text, sizeof text);
        }
        std::snprintf(why, whySize, "cannot read the CA bundle %s: %s", path, text);
        Release(fresh);
        return nullptr;
    }
    Release(current);
    current = fresh;
    return current;
}

struct CaContext {
    const char *path;
    UpdComCaUse **uses;
    apr_pool_t *pool;
    char *why;
    std::size_t whySize;
};

CURLcode UseChain(CURL *, void *sslConfig, void *context) noexcept {
    auto *c = static_cast<CaContext *>(context);
    CaBundle *bundle = Current(c->path, c->why, c->whySize);
    if (bundle == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    if (*c->uses == nullptr || (*c->uses)->bundle != bundle) {
        auto *use = static_cast<UpdComCaUse *>(apr_palloc(c->pool, sizeof(UpdComCaUse)));
        if (use == nullptr) {
            std::snprintf(c->why, c->whySize, "cannot read the CA bundle %s: out of memory",
                          c->path);
            return CURLE_OUT_OF_MEMORY;
        }
        ++bundle->references;
        use->bundle = bundle;
        use->next = *c->uses;
        *c->uses = use;
    }
    // libcurl verifies the peer against the configuration's chain; it parsed none itself.
    auto *config = static_cast<mbedtls_ssl_config *>(sslConfig);
    mbedtls_ssl_conf_ca_chain(config, &bundle->chain, nullptr);
    mbedtls_ssl_conf_curves(config, Curves());
    return CURLE_OK;
}

} // namespace

CURLcode UpdComCaChainUse(CURL *handle, const char *bundle, UpdComCaUse **uses, apr_pool_t *pool,
                          char *why, std::size_t whySize) {
    const char *path = bundle;
    if (path == nullptr || path[0] == '\0') {
        path = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr ||
            path[0] == '\0') {
            return CURLE_OK; // no bundle to keep: libcurl's own settings stand
        }
    }
    auto *context = static_cast<CaContext *>(apr_palloc(pool, sizeof(CaContext)));
    char *copy = apr_pstrdup(pool, path);
    if (context == nullptr || copy == nullptr) {
        return CURLE_OUT_OF_MEMORY;
    }
    *context = CaContext{copy, uses, pool, why, whySize};
    curl_ssl_ctx_callback callback = UseChain;
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char *>(nullptr));
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char *>(nullptr));
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, static_cast<void *>(context));
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, callback);
    }
    return rc;
}

void UpdComCaChainRelease(UpdComCaUse *uses) {
    for (; uses != nullptr; uses = uses->next) {
        Release(uses->bundle);
    }
}

void UpdComCaChainClear() {
    Release(current);
    current = nullptr;
}

#endif
