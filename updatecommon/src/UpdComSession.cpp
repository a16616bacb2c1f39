#include "UpdComSession.h"

#include "UpdComCaChain.h"
#include "UpdComLog.h"
#include "UpdComPool.h"
#include "UpdComResolve.h"
#include "UpdComSessionInternal.h"
#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <apr_strings.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#ifndef KIVO_CA_FILE
#define KIVO_CA_FILE ""
#endif

// The download channel: the front behind which the transfer back end sits. Back end and
// operations are either all null (before the first fetch) or all set.
struct UpdComDownloader {
    const UpdateData *settings;
    UpdComLogCallback logCallback;
    void *backEnd;
    int (*fetch)(void *backEnd, const char *url, char *buffer, UpdComAnswer *answer);
    int (*destroy)(void **backEnd);
    apr_pool_t *pool;    // child of the session's parentPool
    UpdComAnswer answer; // of the latest fetch
};

namespace {

std::atomic<bool> gStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from signal handlers");

// libcurl calls this at least once a second, also while it waits for a silent server, so a
// stop never waits for a transfer's time-out.
int StopCheck(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return gStopRequested.load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// A connection the easy handle kept after a transfer, and the address it goes to. libcurl
// reuses a kept connection by host name without a lookup, so before the next transfer to the
// same origin the name is looked up again and a connection to an address no longer in the
// answer is dropped: a service that moved is followed at its next transfer.
struct KeptPeer {
    char origin[UPDCOM_ORIGIN_MAX]; // "" while the slot is free
    int family;
    unsigned char address[16];
};
// libcurl keeps at most four idle connections per easy handle; a connection no slot names
// would go unchecked, so running out of slots drops them all instead.
constexpr std::size_t kKeptPeers = 8;
// The check of a kept connection's peer waits this long for the name server; a slower answer
// costs only the kept connection, never a stop's two seconds.
constexpr int kKeptCheckTimeoutMs = 1500;

// A CA bundle larger than this is refused before anything parses it: Debian's 144 CAs take
// 215 KiB, and a parse costs time and memory in proportion to the file.
constexpr off_t kCaBundleMax = 1024 * 1024;

// The libcurl back end. It outlives the session that made it: the process keeps one parked
// between sessions (with its connections and, in the Debian-linked build, libcurl's parsed
// CA store), so an iteration neither makes a handle nor connects anew.
struct UpdComCurl {
    CURL *curl;               // null after a failed remake; made again at the next fetch
    apr_pool_t *pool;         // unmanaged: the back end outlives the session's pools
    apr_pool_t *easyPool;     // child of pool: what the current easy handle points into
    apr_pool_t *transferPool; // made at the first fetch, cleared after every transfer
    const UpdateData *settings;
    UpdComLogCallback logCallback;
    UpdComBody body;
    char errorText[CURL_ERROR_SIZE]; // libcurl's own words on the last failure
    bool hasHttps;                   // this libcurl was built with TLS
    bool viaProxy;                   // kept proxy connections are not checked: never parked
    bool dropKept;                   // a redirect left connections that no slot names
    unsigned generation;             // of the library's initialisation that made it
    const char *caPath;              // the bundle the handle trusts; null until known
    struct stat caSeen;              // that file when the handle was made
    bool caPresent;
    KeptPeer kept[kKeptPeers];
#ifdef KIVO_ROUTER_CA_CHAIN
    UpdComCaUse *caUses;           // the CA chains this handle's connections were given
    char caError[CURL_ERROR_SIZE]; // why the last connection had no chain
#endif
};

// The back end kept between sessions, and the initialisation it belongs to. Only the main
// thread makes transfers.
UpdComCurl *gParked = nullptr;
unsigned gGeneration = 0;

template <typename... Args>
void Log(UpdComLogCallback logCallback, const UpdateData *settings, const char *format,
         Args... args) {
    if (logCallback == nullptr) {
        return;
    }
    logCallback(settings != nullptr ? settings->callbackContext : nullptr, UPDCOM_LOG_ERROR, format,
                args...);
}

struct CurlOption {
    enum class Kind { Number, Text, Sink, Body, ErrorText };
    CURLoption option;
    const char *name;
    Kind kind;
    long number;
    const char *text;
    bool skip;
    bool mayBeMissing = false; // a libcurl without the feature has nothing to switch off
};

// A libcurl built without TLS refuses "https" in a protocol list; it then keeps to http.
bool CurlHasHttps() {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->protocols == nullptr) {
        return false;
    }
    for (const char *const *p = info->protocols; *p != nullptr; ++p) {
        if (std::strcmp(*p, "https") == 0) {
            return true;
        }
    }
    return false;
}

// Where a transfer may be redirected: never from https down to http, so that a credential
// sent to an https endpoint cannot be led onto a plain connection.
const char *RedirectProtocols(const char *url, bool hasHttps) {
    if (!hasHttps) {
        return "http"; // an https URL then fails as unsupported before anything is sent
    }
    return strncasecmp(url, "https:", 6) == 0 ? "https" : "http,https";
}

bool IsTlsFailure(CURLcode rc) {
    return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR ||
           rc == CURLE_SSL_CACERT_BADFILE;
}

CURLcode SetOption(CURL *curl, const CurlOption &o, UpdComCurl *backEnd) {
    switch (o.kind) {
    case CurlOption::Kind::Number:
        return curl_easy_setopt(curl, o.option, o.number);
    case CurlOption::Kind::Text:
        return curl_easy_setopt(curl, o.option, o.text);
    case CurlOption::Kind::Sink: {
        curl_write_callback sink = UpdComBodySink;
        return curl_easy_setopt(curl, o.option, sink);
    }
    case CurlOption::Kind::Body:
        return curl_easy_setopt(curl, o.option, static_cast<void *>(&backEnd->body));
    case CurlOption::Kind::ErrorText:
        return curl_easy_setopt(curl, o.option, backEnd->errorText);
    }
    return CURLE_UNKNOWN_OPTION;
}

CURLcode SetSessionOptions(CURL *curl, const UpdateData *settings, const char **failed) {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_USERAGENT, settings->userAgent);
    *failed = "CURLOPT_USERAGENT";
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_PROXY, settings->proxyHost);
        *failed = "CURLOPT_PROXY";
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(settings->proxyPort));
        *failed = "CURLOPT_PROXYPORT";
    }
    return rc;
}

// What the session's settings decide: set on a new handle and again when a parked one is
// handed to the next session.
int ApplySession(UpdComCurl *backEnd) {
    const char *failed = nullptr;
    CURLcode rc = SetSessionOptions(backEnd->curl, backEnd->settings, &failed);
    if (rc != CURLE_OK) {
        Log(backEnd->logCallback, backEnd->settings,
            "Download manager: Set option %s failed. Error: %s", failed, curl_easy_strerror(rc));
        return UPDCOM_ERR_INIT;
    }
    return 0;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Closes the handle's connections and forgets what they trusted.
void DropEasy(UpdComCurl *backEnd) {
    if (backEnd->curl != nullptr) {
        curl_easy_cleanup(backEnd->curl);
        backEnd->curl = nullptr;
    }
#ifdef KIVO_ROUTER_CA_CHAIN
    UpdComCaChainRelease(backEnd->caUses);
    backEnd->caUses = nullptr;
#endif
    apr_pool_clear(backEnd->easyPool);
    for (KeptPeer &k : backEnd->kept) {
        k.origin[0] = '\0';
    }
    backEnd->dropKept = false;
}

// A new easy handle with every option, for the back end's current session.
int MakeEasy(UpdComCurl *backEnd) {
    const UpdateData *settings = backEnd->settings;
    UpdComLogCallback logCallback = backEnd->logCallback;
    CurlPtr curl(curl_easy_init());
    if (curl == nullptr) {
        return UPDCOM_ERR_INIT;
    }

    using Kind = CurlOption::Kind;
    const char *caFile = KIVO_CA_FILE;
    const bool ownCaFile = caFile[0] != '\0';
    const CurlOption options[] = {
        {CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", Kind::Number, 1, nullptr, false},
        {CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", Kind::Number, 1, nullptr, false},
        {CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR", Kind::Number, 1, nullptr, false},
        {CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", Kind::Number, 1, nullptr, false},
        // Every new connection looks its name up: the handle lives for the process, and a
        // kept connection is checked against a lookup of its own (KeptPeer).
        {CURLOPT_DNS_CACHE_TIMEOUT, "CURLOPT_DNS_CACHE_TIMEOUT", Kind::Number, 0, nullptr, false},
        // The device-list query carries the password digest: an https service must prove
        // who it is.
        {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", Kind::Number, 1, nullptr, false},
        {CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", Kind::Number, 2, nullptr, false},
        // The cheapest key exchanges first: a server that follows the client's order would
        // otherwise pick whatever the TLS library lists first.
        {CURLOPT_SSL_EC_CURVES, "CURLOPT_SSL_EC_CURVES", Kind::Text, 0,
         "X25519:P-256:X448:P-521:P-384", false, true},
        // The parsed bundle is kept for the handle's life; a change of the file makes a new
        // handle (CurlPrepare).
        {CURLOPT_CA_CACHE_TIMEOUT, "CURLOPT_CA_CACHE_TIMEOUT", Kind::Number, -1, nullptr, false,
         true},
        {CURLOPT_PROXYAUTH, "CURLOPT_PROXYAUTH", Kind::Number, 0, nullptr, false},
        {CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", Kind::Sink, 0, nullptr, false},
        {CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", Kind::Body, 0, nullptr, false},
        // libcurl's defaults would let a silent server or a redirect loop stall the main
        // loop for ever.
        {CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", Kind::Number, UPDCOM_CONNECT_TIMEOUT,
         nullptr, false},
        {CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", Kind::Number, UPDCOM_TRANSFER_TIMEOUT, nullptr, false},
        {CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", Kind::Number, UPDCOM_MAX_REDIRECTS, nullptr,
         false},
        // The service speaks http or https and nothing else; where a redirect may lead is
        // set per transfer.
        {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", Kind::Text, 0,
         backEnd->hasHttps ? "http,https" : "http", false},
        {CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", Kind::ErrorText, 0, nullptr, false},
        // Firmware that ships its own bundle trusts that bundle alone, not libcurl's
        // built-in directory beside it.
        {CURLOPT_CAINFO, "CURLOPT_CAINFO", Kind::Text, 0, caFile, !ownCaFile},
        {CURLOPT_CAPATH, "CURLOPT_CAPATH", Kind::Text, 0, nullptr, !ownCaFile, true},
    };
    for (const CurlOption &o : options) {
        if (o.skip) {
            continue;
        }
        CURLcode rc = SetOption(curl.get(), o, backEnd);
        if (rc == CURLE_NOT_BUILT_IN && o.mayBeMissing) {
            continue;
        }
        if (rc != CURLE_OK) {
            Log(logCallback, settings, "Download manager: Set option %s failed. Error: %s", o.name,
                curl_easy_strerror(rc));
            return UPDCOM_ERR_INIT;
        }
    }
    const char *failed = nullptr;
    CURLcode rc = SetSessionOptions(curl.get(), settings, &failed);
    if (rc != CURLE_OK) {
        Log(logCallback, settings, "Download manager: Set option %s failed. Error: %s", failed,
            curl_easy_strerror(rc));
        return UPDCOM_ERR_INIT;
    }

    curl_xferinfo_callback stopCheck = StopCheck;
    CURLcode progress = curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, stopCheck);
    if (progress == CURLE_OK) {
        progress = curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    }
    if (progress != CURLE_OK) {
        Log(logCallback, settings, "Download manager: Set option %s failed. Error: %s",
            "CURLOPT_XFERINFOFUNCTION", curl_easy_strerror(progress));
        return UPDCOM_ERR_INIT;
    }

    // Set apart from the settings above: neither is a setting of the service's protocol.
    // QUICK_EXIT lets a lookup that never answers end with the transfer's time-outs
    // instead of holding the transfer (or the handle's clean-up) until the resolver
    // thread gives up by itself.
    rc = curl_easy_setopt(curl.get(), CURLOPT_QUICK_EXIT, 1L);
    if (rc != CURLE_OK) {
        Log(logCallback, settings, "Download manager: Set option %s failed. Error: %s",
            "CURLOPT_QUICK_EXIT", curl_easy_strerror(rc));
        return UPDCOM_ERR_INIT;
    }
    if (CURLSH *share = UpdComCurlShare(); share != nullptr) {
        rc = curl_easy_setopt(curl.get(), CURLOPT_SHARE, share);
        if (rc != CURLE_OK) {
            Log(logCallback, settings, "Download manager: Set option %s failed. Error: %s",
                "CURLOPT_SHARE", curl_easy_strerror(rc));
            return UPDCOM_ERR_INIT;
        }
    }

    if (backEnd->caPath == nullptr) {
        const char *path = ownCaFile ? caFile : nullptr;
        if (path == nullptr && (curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &path) != CURLE_OK ||
                                path == nullptr || path[0] == '\0')) {
            path = nullptr;
        }
        if (path != nullptr) {
            backEnd->caPath = apr_pstrdup(backEnd->pool, path);
            backEnd->caPresent = stat(path, &backEnd->caSeen) == 0;
        }
    }

#ifdef KIVO_ROUTER_CA_CHAIN
    // Parsing the bundle for every connection would cost far more than the handshake.
    rc = UpdComCaChainUse(curl.get(), backEnd->caPath, &backEnd->caUses, backEnd->easyPool,
                          backEnd->caError, sizeof backEnd->caError);
    if (rc != CURLE_OK) {
        UpdComCaChainRelease(backEnd->caUses);
        backEnd->caUses = nullptr;
        Log(logCallback, settings, "Download manager: Set option %s failed. Error: %s",
            "CURLOPT_SSL_CTX_FUNCTION", curl_easy_strerror(rc));
        return UPDCOM_ERR_INIT;
    }
#endif

    backEnd->curl = curl.release();
    return 0;
}

void FreeBackEnd(UpdComCurl *backEnd) {
    DropEasy(backEnd);
    apr_pool_destroy(backEnd->pool); // the back end itself lives here
}

int CurlCreate(void **handle, const UpdateData *settings, UpdComLogCallback logCallback) {
    if (handle == nullptr || settings == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    const bool viaProxy = settings->proxyHost != nullptr && settings->proxyHost[0] != '\0';
    if (gParked != nullptr) {
        UpdComCurl *backEnd = gParked;
        gParked = nullptr;
        backEnd->settings = settings;
        backEnd->logCallback = logCallback;
        backEnd->viaProxy = viaProxy;
        int rv = backEnd->curl != nullptr ? ApplySession(backEnd) : MakeEasy(backEnd);
        if (rv != 0) {
            FreeBackEnd(backEnd);
            return rv;
        }
        *handle = backEnd;
        return 0;
    }
    apr_pool_t *rawPool = nullptr;
    if (apr_pool_create_unmanaged(&rawPool) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    UpdComPoolPtr pool(rawPool);
    auto *backEnd = static_cast<UpdComCurl *>(apr_pcalloc(rawPool, sizeof(UpdComCurl)));
    if (backEnd == nullptr || apr_pool_create(&backEnd->easyPool, rawPool) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    backEnd->pool = rawPool;
    backEnd->settings = settings;
    backEnd->logCallback = logCallback;
    backEnd->hasHttps = CurlHasHttps();
    backEnd->viaProxy = viaProxy;
    backEnd->generation = gGeneration;
    int rv = MakeEasy(backEnd);
    if (rv != 0) {
        DropEasy(backEnd);
        return rv;
    }
    pool.release();
    *handle = backEnd;
    return 0;
}

// At the end of a session the back end is parked for the next one, unless one is parked
// already, the library was terminated since it was made, or its connections go through a
// proxy (whose address the kept-connection check does not follow).
int CurlDestroy(void **handle) {
    if (handle == nullptr || *handle == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    auto *backEnd = static_cast<UpdComCurl *>(*handle);
    *handle = nullptr;
    if (backEnd->transferPool != nullptr) {
        apr_pool_clear(backEnd->transferPool);
    }
    if (gParked == nullptr && backEnd->curl != nullptr && !backEnd->viaProxy &&
        backEnd->generation == gGeneration && UpdComIsInitialized()) {
        backEnd->settings = nullptr;
        backEnd->logCallback = nullptr;
        gParked = backEnd;
        return 0;
    }
    FreeBackEnd(backEnd);
    return 0;
}

struct CurlUrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char *text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

CurlText UrlPart(CURLU *url, CURLUPart part, unsigned flags) {
    char *text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) {
        return nullptr;
    }
    return CurlText(text);
}

// Who answered: the status and the origin of the URL the transfer ended at.
void RecordAnswer(CURL *curl, UpdComAnswer *answer) {
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        answer->status = status;
    }
    char *effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
        effective == nullptr ||
        UpdComUrlOrigin(effective, answer->origin, sizeof answer->origin) != 0) {
        answer->origin[0] = '\0';
    }
}

// The host of an origin ("scheme://host:port"), without an IPv6 literal's brackets.
bool OriginHost(const char *origin, char *host, std::size_t size) {
    const char *start = std::strstr(origin, "://");
    const char *end = std::strrchr(origin, ':');
    if (start == nullptr || end == nullptr || end <= start + 3) {
        return false;
    }
    start += 3;
    if (*start == '[' && end[-1] == ']') {
        ++start;
        --end;
    }
    auto length = static_cast<std::size_t>(end - start);
    if (length >= size) {
        return false;
    }
    std::memcpy(host, start, length);
    host[length] = '\0';
    return true;
}

KeptPeer *FindKept(UpdComCurl *backEnd, const char *origin) {
    for (KeptPeer &k : backEnd->kept) {
        if (k.origin[0] != '\0' && std::strcmp(k.origin, origin) == 0) {
            return &k;
        }
    }
    return nullptr;
}

// Whether a fresh lookup of the kept connection's host still answers its address. A lookup
// that fails counts as moved: libcurl then looks the name up itself and says what failed.
bool StillThere(const KeptPeer &kept) {
    char host[256];
    if (!OriginHost(kept.origin, host, sizeof host)) {
        return false;
    }
    unsigned char literal[16];
    if (inet_pton(AF_INET, host, literal) == 1 || inet_pton(AF_INET6, host, literal) == 1) {
        return true; // an address cannot move
    }
    // Bounded and given up on a stop, as every lookup of the main thread: a silent name
    // server must not hold a stop. A lookup that does not answer counts as moved.
    std::vector<UpdComResolved> answer;
    if (UpdComResolve(host, AF_UNSPEC, kKeptCheckTimeoutMs, &answer) != 0) {
        return false;
    }
    const std::size_t size = kept.family == AF_INET ? 4 : 16;
    return std::any_of(answer.begin(), answer.end(), [&kept, size](const UpdComResolved &a) {
        return a.family == kept.family && std::memcmp(a.address, kept.address, size) == 0;
    });
}

// After a transfer: which connection the handle kept for origin, and where it goes.
void RememberPeer(UpdComCurl *backEnd, const char *origin) {
    long redirects = 0;
    if (curl_easy_getinfo(backEnd->curl, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK ||
        redirects != 0) {
        // Each hop may have left a connection of its own.
        backEnd->dropKept = true;
        return;
    }
    KeptPeer *slot = origin[0] != '\0' ? FindKept(backEnd, origin) : nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(backEnd->curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
        if (slot != nullptr) {
            slot->origin[0] = '\0';
        }
        return; // nothing kept
    }
    char *ip = nullptr;
    KeptPeer peer{};
    if (origin[0] == '\0' ||
        curl_easy_getinfo(backEnd->curl, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr) {
        backEnd->dropKept = true;
        return;
    }
    if (inet_pton(AF_INET, ip, peer.address) == 1) {
        peer.family = AF_INET;
    } else if (inet_pton(AF_INET6, ip, peer.address) == 1) {
        peer.family = AF_INET6;
    } else {
        backEnd->dropKept = true;
        return;
    }
    if (slot == nullptr) {
        for (KeptPeer &k : backEnd->kept) {
            if (k.origin[0] == '\0') {
                slot = &k;
                break;
            }
        }
    }
    if (slot == nullptr) {
        backEnd->dropKept = true;
        return;
    }
    std::strcpy(peer.origin, origin); // both UPDCOM_ORIGIN_MAX
    *slot = peer;
}

// Before a transfer: a new handle when the CA bundle changed (its connections were verified
// against the old one, and the old parse is freed) or when a kept connection may go to an
// address the service left. 0, or the status of a handle that could not be made.
int CurlPrepare(UpdComCurl *backEnd, const char *origin) {
    if (backEnd->caPath != nullptr) {
        struct stat now {};
        bool present = stat(backEnd->caPath, &now) == 0;
        if (present != backEnd->caPresent || (present && !SameFile(now, backEnd->caSeen))) {
            backEnd->caPresent = present;
            backEnd->caSeen = now;
            DropEasy(backEnd);
            malloc_trim(0); // a large bundle's parse gives its memory back now
        }
    }
    if (backEnd->dropKept) {
        DropEasy(backEnd);
    }
    if (backEnd->curl != nullptr && origin[0] != '\0') {
        KeptPeer *kept = FindKept(backEnd, origin);
        if (kept != nullptr && !StillThere(*kept)) {
            DropEasy(backEnd);
        }
    }
    if (backEnd->curl == nullptr) {
        return MakeEasy(backEnd);
    }
    return 0;
}

int CurlTransfer(UpdComCurl *backEnd, const char *url, char *buffer, UpdComAnswer *answer) {
    const UpdateData *settings = backEnd->settings;
    char origin[UPDCOM_ORIGIN_MAX];
    if (UpdComUrlOrigin(url, origin, sizeof origin) != 0) {
        origin[0] = '\0'; // libcurl says what is wrong with the URL
    }
    int rv = CurlPrepare(backEnd, origin);
    if (rv != 0) {
        return rv;
    }
    // Refused before anything parses it; an http transfer then may not be redirected to
    // https, where it would be parsed.
    const bool hugeBundle = backEnd->caPresent && backEnd->caSeen.st_size > kCaBundleMax;
    const bool https = std::strncmp(origin, "https:", 6) == 0;
    if (hugeBundle && https) {
        Log(backEnd->logCallback, settings,
            "Download manager: TLS failed for %s: the CA bundle %s is larger than %ld bytes", url,
            backEnd->caPath, static_cast<long>(kCaBundleMax));
        return UPDCOM_ERR_TRANSFER;
    }
    CURLcode rc = curl_easy_setopt(backEnd->curl, CURLOPT_URL, url);
    if (rc != CURLE_OK) {
        Log(backEnd->logCallback, settings, "Download manager: Set option %s failed. Error: %s",
            "CURLOPT_URL", curl_easy_strerror(rc));
        return UPDCOM_ERR_TRANSFER;
    }
    rc = curl_easy_setopt(backEnd->curl, CURLOPT_REDIR_PROTOCOLS_STR,
                          hugeBundle ? "http" : RedirectProtocols(url, backEnd->hasHttps));
    if (rc != CURLE_OK) {
        Log(backEnd->logCallback, settings, "Download manager: Set option %s failed. Error: %s",
            "CURLOPT_REDIR_PROTOCOLS_STR", curl_easy_strerror(rc));
        return UPDCOM_ERR_TRANSFER;
    }
    std::memset(&backEnd->body, 0, sizeof backEnd->body);
    backEnd->errorText[0] = '\0';
#ifdef KIVO_ROUTER_CA_CHAIN
    backEnd->caError[0] = '\0';
#endif

    rc = curl_easy_perform(backEnd->curl);
    RecordAnswer(backEnd->curl, answer);
    answer->bodyCut = backEnd->body.cut;
    RememberPeer(backEnd, origin);
    switch (rc) {
    case CURLE_OK:
        if (buffer != nullptr) {
            UpdComBodyHandOut(&backEnd->body, buffer);
        }
        return 0;
    case CURLE_COULDNT_CONNECT:
        Log(backEnd->logCallback, settings, "Download manager: Connection failed for %s", url);
        return UPDCOM_ERR_CONNECT;
    case CURLE_COULDNT_RESOLVE_HOST:
        Log(backEnd->logCallback, settings, "Download manager: Resolve host name failed for %s",
            url);
        return UPDCOM_ERR_CONNECT;
    case CURLE_COULDNT_RESOLVE_PROXY:
        Log(backEnd->logCallback, settings, "Download manager: Resolve proxy name failed for %s",
            url);
        return UPDCOM_ERR_CONNECT;
    case CURLE_ABORTED_BY_CALLBACK:
        // Only a stop of the process aborts a transfer: an ordinary event, not a failure.
        if (backEnd->logCallback != nullptr) {
            backEnd->logCallback(settings != nullptr ? settings->callbackContext : nullptr,
                                 UPDCOM_LOG_INFO, "Download manager: Transfer stopped for %s", url);
        }
        return UPDCOM_ERR_TRANSFER;
    case CURLE_HTTP_RETURNED_ERROR: {
        long status = 0;
        if (curl_easy_getinfo(backEnd->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status < 300) {
            Log(backEnd->logCallback, settings, "Download library returned error for %s", url);
            return UPDCOM_ERR_TRANSFER;
        }
        if (status == 401) {
            return UPDCOM_ERR_HTTP_401;
        }
        if (status == 404) {
            return UPDCOM_ERR_HTTP_404;
        }
        return UPDCOM_ERR_TRANSFER;
    }
    default:
        if (IsTlsFailure(rc)) {
            // curl_easy_strerror only says that the peer was not OK; the error text says why
            // (unknown issuer, expired, another host name).
            const char *why =
                backEnd->errorText[0] != '\0' ? backEnd->errorText : curl_easy_strerror(rc);
#ifdef KIVO_ROUTER_CA_CHAIN
            if (backEnd->caError[0] != '\0') {
                why = backEnd->caError;
            }
#endif
            Log(backEnd->logCallback, settings, "Download manager: TLS failed for %s: %s", url,
                why);
            return UPDCOM_ERR_TRANSFER;
        }
        Log(backEnd->logCallback, settings, "Download library returned error: %s for %s",
            curl_easy_strerror(rc), url);
        return UPDCOM_ERR_TRANSFER;
    }
}

int CurlFetch(void *handle, const char *url, char *buffer, UpdComAnswer *answer) {
    if (handle == nullptr || url == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    auto *backEnd = static_cast<UpdComCurl *>(handle);
    if (backEnd->transferPool == nullptr) {
        apr_pool_t *made = nullptr;
        if (apr_pool_create(&made, backEnd->pool) != APR_SUCCESS) {
            return UPDCOM_ERR_NOMEM;
        }
        backEnd->transferPool = made;
    }
    int rv = CurlTransfer(backEnd, url, buffer, answer);
    apr_pool_clear(backEnd->transferPool);
    return rv;
}

int ChannelFetch(UpdComDownloader *channel, const char *url, char *buffer) {
    if (channel == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    channel->answer = UpdComAnswer{};
    if (url == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    if (gStopRequested.load()) {
        return UPDCOM_ERR_TRANSFER;
    }
    if (channel->backEnd == nullptr) {
        void *backEnd = nullptr;
        int rv = CurlCreate(&backEnd, channel->settings, channel->logCallback);
        if (rv != 0) {
            return rv;
        }
        channel->backEnd = backEnd;
        channel->fetch = CurlFetch;
        channel->destroy = CurlDestroy;
    }
    return channel->fetch(channel->backEnd, url, buffer, &channel->answer);
}

void ChannelDestroy(UpdComDownloader *channel) {
    if (channel->backEnd != nullptr && channel->destroy != nullptr) {
        channel->destroy(&channel->backEnd);
    }
    apr_pool_destroy(channel->pool);
}

} // namespace

size_t UpdComBodySink(char *data, size_t size, size_t count, void *body) noexcept {
    size_t n = size * count;
    auto *b = static_cast<UpdComBody *>(body);
    if (b == nullptr || data == nullptr) {
        return n;
    }
    if (b->count >= UPDCOM_BODY_MAX) {
        b->cut = b->cut || n > 0;
        return n;
    }
    size_t room = UPDCOM_BODY_MAX - b->count;
    size_t take = n < room ? n : room;
    if (take < n) {
        b->cut = true;
    }
    std::memcpy(b->text + b->count, data, take);
    b->count += static_cast<uint32_t>(take);
    b->text[b->count] = '\0';
    return n;
}

void UpdComBodyHandOut(UpdComBody *body, char *buffer) {
    if (body->count > UPDCOM_BODY_MAX) {
        body->count = UPDCOM_BODY_MAX;
    }
    body->text[body->count] = '\0';
    UpdcomUtilsCutAtLastChar(body->text, '\n');
    std::memcpy(buffer, body->text, std::strlen(body->text) + 1);
}

int UpdComSessionCreate(UpdComSession **session, const UpdComLogCallback *logCallback,
                        const UpdateData *settings) {
    if (!UpdComIsInitialized()) {
        return UPDCOM_ERR_NOT_INIT;
    }
    if (session == nullptr || settings == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    // Stand-alone, so that a session never depends on the lifetime of a caller's pool.
    apr_pool_t *rawRoot = nullptr;
    if (apr_pool_create_unmanaged(&rawRoot) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    UpdComPoolPtr root(rawRoot);
    apr_pool_t *parentPool = nullptr;
    if (apr_pool_create(&parentPool, rawRoot) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    apr_pool_t *channelPool = nullptr;
    if (apr_pool_create(&channelPool, parentPool) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    auto *made = static_cast<UpdComSession *>(apr_pcalloc(rawRoot, sizeof(UpdComSession)));
    auto *channel =
        static_cast<UpdComDownloader *>(apr_pcalloc(channelPool, sizeof(UpdComDownloader)));
    if (made == nullptr || channel == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    UpdComLogCallback callback = logCallback != nullptr ? *logCallback : nullptr;
    channel->settings = settings;
    channel->logCallback = callback;
    channel->pool = channelPool;
    made->settings = settings;
    made->downloader = channel;
    made->logCallback = callback;
    made->parentPool = parentPool;
    made->pool = root.release();
    *session = made;
    return 0;
}

int UpdComSessionDestroy(UpdComSession **session) {
    if (!UpdComIsInitialized()) {
        return UPDCOM_ERR_NOT_INIT;
    }
    if (session == nullptr || *session == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    UpdComSession *s = *session;
    if (s->downloader != nullptr) {
        ChannelDestroy(s->downloader);
    }
    apr_pool_t *root = s->pool; // s itself lives in root
    apr_pool_destroy(s->parentPool);
    apr_pool_destroy(root);
    *session = nullptr;
    return 0;
}

int UpdComSessionDownload(UpdComSession *session, const char *url, char *buffer) {
    if (!UpdComIsInitialized()) {
        return UPDCOM_ERR_NOT_INIT;
    }
    return ChannelFetch(session != nullptr ? session->downloader : nullptr, url, buffer);
}

int UpdComSessionSend(UpdComSession *session, const char *url) {
    if (!UpdComIsInitialized()) {
        return UPDCOM_ERR_NOT_INIT;
    }
    return ChannelFetch(session != nullptr ? session->downloader : nullptr, url, nullptr);
}

int UpdComSessionLastAnswer(const UpdComSession *session, UpdComAnswer *answer) {
    if (!UpdComIsInitialized()) {
        return UPDCOM_ERR_NOT_INIT;
    }
    if (session == nullptr || session->downloader == nullptr || answer == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    *answer = session->downloader->answer;
    return 0;
}

namespace {

// The origins of the URLs asked most recently: an unchanged iteration asks the same few URLs
// (the endpoints, and the service's base for every answer), and each parse costs more than
// the request's own formatting. Looked up by the whole URL text.
struct KnownOrigin {
    char url[256];
    char origin[UPDCOM_ORIGIN_MAX];
    unsigned long lastUse;
};
std::mutex gOriginsMutex;
KnownOrigin gOrigins[8];
unsigned long gOriginUses = 0;

bool KnownOriginOf(const char *url, char *origin, std::size_t size) {
    std::lock_guard<std::mutex> lock(gOriginsMutex);
    for (KnownOrigin &k : gOrigins) {
        if (k.url[0] != '\0' && std::strcmp(k.url, url) == 0) {
            std::size_t length = std::strlen(k.origin);
            if (length >= size) {
                return false;
            }
            std::memcpy(origin, k.origin, length + 1);
            k.lastUse = ++gOriginUses;
            return true;
        }
    }
    return false;
}

void RememberOrigin(const char *url, const char *origin) {
    if (std::strlen(url) >= sizeof gOrigins[0].url) {
        return;
    }
    std::lock_guard<std::mutex> lock(gOriginsMutex);
    KnownOrigin *oldest = &gOrigins[0];
    for (KnownOrigin &k : gOrigins) {
        if (k.lastUse < oldest->lastUse) {
            oldest = &k;
        }
    }
    std::strcpy(oldest->url, url);       // length checked above
    std::strcpy(oldest->origin, origin); // at most UPDCOM_ORIGIN_MAX - 1
    oldest->lastUse = ++gOriginUses;
}

} // namespace

int UpdComUrlOrigin(const char *url, char *origin, std::size_t size) {
    if (url == nullptr || origin == nullptr || size == 0) {
        return UPDCOM_ERR_ARG;
    }
    if (KnownOriginOf(url, origin, size)) {
        return 0;
    }
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
        return UPDCOM_ERR_TRANSFER;
    }
    CurlText scheme = UrlPart(parsed.get(), CURLUPART_SCHEME, 0);
    CurlText host = UrlPart(parsed.get(), CURLUPART_HOST, 0);
    CurlText port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme == nullptr || host == nullptr || port == nullptr) {
        return UPDCOM_ERR_TRANSFER;
    }
    int n = std::snprintf(origin, size, "%s://%s:%s", scheme.get(), host.get(), port.get());
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        origin[0] = '\0';
        return UPDCOM_ERR_TRANSFER;
    }
    // Scheme and host name compare without regard to case.
    for (char *p = origin; *p != '\0'; ++p) {
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    if (static_cast<std::size_t>(n) < UPDCOM_ORIGIN_MAX) {
        RememberOrigin(url, origin);
    }
    return 0;
}

void UpdComSessionTerminate() {
    if (gParked != nullptr) {
        FreeBackEnd(gParked);
        gParked = nullptr;
    }
    ++gGeneration;
}

void UpdComRequestStop() {
    gStopRequested.store(true);
}

bool UpdComStopRequested() {
    return gStopRequested.load();
}

void UpdComClearStop() {
    gStopRequested.store(false);
}
