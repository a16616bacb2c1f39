#include "UpdComSession.h"

#include "UpdComLog.h"
#include "UpdComPool.h"
#include "UpdComSessionInternal.h"
#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>

// The download channel: the front behind which the transfer back end sits. Back end and
// operations are either all null (before the first fetch) or all set.
struct UpdComDownloader {
    const UpdateData *settings;
    UpdComLogCallback logCallback;
    void *backEnd;
    int (*fetch)(void *backEnd, const char *url, char *buffer);
    int (*destroy)(void **backEnd);
    apr_pool_t *pool; // child of the session's parentPool
};

namespace {

struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// The libcurl back end, allocated in its own pool.
struct UpdComCurl {
    CURL *curl;
    apr_pool_t *pool;         // child of the channel's pool
    apr_pool_t *transferPool; // made at the first fetch, cleared after every transfer
    const UpdateData *settings;
    UpdComLogCallback logCallback;
    UpdComBody body;
};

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
    enum class Kind { Number, Text, Sink, Body };
    CURLoption option;
    const char *name;
    Kind kind;
    long number;
    const char *text;
    bool skip;
};

CURLcode SetOption(CURL *curl, const CurlOption &o, UpdComBody *body) {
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
        return curl_easy_setopt(curl, o.option, static_cast<void *>(body));
    }
    return CURLE_UNKNOWN_OPTION;
}

int CurlCreate(void **handle, const UpdateData *settings, UpdComLogCallback logCallback,
               apr_pool_t *parentPool) {
    if (handle == nullptr || settings == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    apr_pool_t *rawPool = nullptr;
    if (apr_pool_create(&rawPool, parentPool) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    UpdComPoolPtr pool(rawPool);
    auto *backEnd = static_cast<UpdComCurl *>(apr_pcalloc(rawPool, sizeof(UpdComCurl)));
    if (backEnd == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    backEnd->settings = settings;
    backEnd->logCallback = logCallback;

    // Declared after pool so that a failure releases the easy handle before the pool.
    CurlPtr curl(curl_easy_init());
    if (curl == nullptr) {
        return UPDCOM_ERR_INIT;
    }

    using Kind = CurlOption::Kind;
    const CurlOption options[] = {
        {CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", Kind::Number, 1, nullptr, false},
        {CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", Kind::Number, 1, nullptr, false},
        {CURLOPT_FAILONERROR, "CURLOPT_FAILONERROR", Kind::Number, 1, nullptr, false},
        {CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", Kind::Number, 1, nullptr, false},
        {CURLOPT_DNS_CACHE_TIMEOUT, "CURLOPT_DNS_CACHE_TIMEOUT", Kind::Number, 1200, nullptr,
         false},
        {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", Kind::Number, 0, nullptr, false},
        {CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", Kind::Number, 0, nullptr, false},
        {CURLOPT_USERAGENT, "CURLOPT_USERAGENT", Kind::Text, 0, settings->userAgent,
         settings->userAgent == nullptr},
        {CURLOPT_PROXYAUTH, "CURLOPT_PROXYAUTH", Kind::Number, 0, nullptr, false},
        {CURLOPT_PROXY, "CURLOPT_PROXY", Kind::Text, 0, settings->proxyHost, false},
        {CURLOPT_PROXYPORT, "CURLOPT_PROXYPORT", Kind::Number, settings->proxyPort, nullptr, false},
        {CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", Kind::Sink, 0, nullptr, false},
        {CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", Kind::Body, 0, nullptr, false},
        // libcurl's defaults would let a silent server or a redirect loop stall the main
        // loop for ever.
        {CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", Kind::Number, UPDCOM_CONNECT_TIMEOUT,
         nullptr, false},
        {CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", Kind::Number, UPDCOM_TRANSFER_TIMEOUT, nullptr, false},
        {CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", Kind::Number, UPDCOM_MAX_REDIRECTS, nullptr,
         false},
        // The service speaks plain HTTP; a redirect must not lead anywhere else.
        {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", Kind::Text, 0, "http", false},
        {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", Kind::Text, 0, "http", false},
    };
    for (const CurlOption &o : options) {
        if (o.skip) {
            continue;
        }
        CURLcode rc = SetOption(curl.get(), o, &backEnd->body);
        if (rc != CURLE_OK) {
            Log(logCallback, settings, "Download manager: Set option %s failed. Error: %s", o.name,
                curl_easy_strerror(rc));
            return UPDCOM_ERR_INIT;
        }
    }

    // Set apart from the settings above: neither is a setting of the service's protocol.
    // QUICK_EXIT lets a lookup that never answers end with the transfer's time-outs
    // instead of holding the transfer (or the handle's clean-up) until the resolver
    // thread gives up by itself.
    CURLcode rc = curl_easy_setopt(curl.get(), CURLOPT_QUICK_EXIT, 1L);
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

    backEnd->curl = curl.release();
    backEnd->pool = pool.release();
    *handle = backEnd;
    return 0;
}

int CurlDestroy(void **handle) {
    if (handle == nullptr || *handle == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    auto *backEnd = static_cast<UpdComCurl *>(*handle);
    curl_easy_cleanup(backEnd->curl);
    if (backEnd->transferPool != nullptr) {
        apr_pool_destroy(backEnd->transferPool);
    }
    apr_pool_destroy(backEnd->pool); // the back end itself lives here
    *handle = nullptr;
    return 0;
}

int CurlTransfer(UpdComCurl *backEnd, const char *url, char *buffer) {
    const UpdateData *settings = backEnd->settings;
    CURLcode rc = curl_easy_setopt(backEnd->curl, CURLOPT_URL, url);
    if (rc != CURLE_OK) {
        Log(backEnd->logCallback, settings, "Download manager: Set option %s failed. Error: %s",
            "CURLOPT_URL", curl_easy_strerror(rc));
        return UPDCOM_ERR_TRANSFER;
    }
    std::memset(&backEnd->body, 0, sizeof backEnd->body);

    rc = curl_easy_perform(backEnd->curl);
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
        Log(backEnd->logCallback, settings, "Download library returned error: %s for %s",
            curl_easy_strerror(rc), url);
        return UPDCOM_ERR_TRANSFER;
    }
}

int CurlFetch(void *handle, const char *url, char *buffer) {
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
    int rv = CurlTransfer(backEnd, url, buffer);
    apr_pool_clear(backEnd->transferPool);
    return rv;
}

int ChannelFetch(UpdComDownloader *channel, const char *url, char *buffer) {
    if (channel == nullptr || url == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    if (channel->backEnd == nullptr) {
        void *backEnd = nullptr;
        int rv = CurlCreate(&backEnd, channel->settings, channel->logCallback, channel->pool);
        if (rv != 0) {
            return rv;
        }
        channel->backEnd = backEnd;
        channel->fetch = CurlFetch;
        channel->destroy = CurlDestroy;
    }
    return channel->fetch(channel->backEnd, url, buffer);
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
    if (b == nullptr || data == nullptr || b->count >= UPDCOM_BODY_MAX) {
        return n;
    }
    size_t room = UPDCOM_BODY_MAX - b->count;
    size_t take = n < room ? n : room;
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
