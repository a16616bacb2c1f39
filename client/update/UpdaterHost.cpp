// The client's questions to the update service: public addresses, kivo.cache,
// the device list and the DNS change check.
#include "UpdaterUpdate.h"
#include "UpdaterUpdateInternal.h"

#include "UpdaterLan.h"

#include "UpdComResolve.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_network_io.h>
#include <apr_strings.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char *kReplySeparators = "; \t\r\n";

// Letters, digits and "-._~" go out as they are; so a valid host name and a hex digest
// are sent exactly as typed.
std::string PercentEncode(const char *text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

int DetectOne(UpdaterContext *ctx, UpdComSession *session, const char *url, int family,
              std::optional<std::string> *place, apr_pool_t *pool) {
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
    if (UpdaterServiceFetch(ctx, session, url, url, buffer, true) != 0) {
        return 0;
    }
    std::string raw(buffer);
    if (!UpdaterUtilsAcceptAddress(buffer, family)) {
        // Masked before it is shortened: a secret cut in two would no longer be recognised.
        const char *masked = UpdaterMaskSecret(pool, raw.c_str(), ctx->passwordDigest);
        UpdaterReport(ctx, UPDCOM_LOG_ERROR, "%s answered no public %s address: \"%s\"\n", url,
                      family == AF_INET ? "IPv4" : "IPv6",
                      UpdaterPrintable(masked != nullptr ? masked : "").c_str());
        return 0;
    }
    try {
        *place = std::string(buffer);
    } catch (...) {
        return UPDATER_ENOMEM;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO,
                   family == AF_INET ? "Host ipv4 address %s\n" : "Host ipv6 address %s\n", buffer);
    return 0;
}

// The change check waits this long for its answer: past one silent name server's first
// try, so that a second server still answers, yet well short of glibc's worst case with three
// silent servers (3 x 2 x 5 s).
constexpr int kDnsCheckTimeoutMs = 10000;

} // namespace

int UpdaterResolveIpv4(const char *name, int timeoutMs, std::vector<std::string> *addresses) {
    std::vector<UpdComResolved> found;
    int rv = UpdComResolve(name, AF_INET, timeoutMs, &found);
    if (rv != 0) {
        return rv;
    }
    try {
        std::vector<std::string> texts;
        for (const UpdComResolved &one : found) {
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, one.address, text, sizeof text) != nullptr) {
                texts.emplace_back(text);
            }
        }
        *addresses = std::move(texts);
    } catch (...) {
        return UPDATER_ENOMEM;
    }
    return 0;
}

int UpdaterLookupsRunning() {
    return UpdComResolvesRunning();
}

bool UpdaterUtilsAcceptAddress(char *text, int family) {
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) {
        text[--n] = '\0';
    }
    unsigned char addr[sizeof(struct in6_addr)];
    return n > 0 && inet_pton(family, text, addr) == 1 && UpdaterIsPublicAddress(addr, family);
}

int UpdaterUtilsGetHostAddresses(UpdaterContext *ctx, UpdComSession *session, Observed *observed,
                                 apr_pool_t *pool) {
    int rv = DetectOne(ctx, session, KIVO_IPV4_URL, AF_INET, &observed->hostIpv4, pool);
    if (rv == 0) {
        rv = DetectOne(ctx, session, KIVO_IPV6_URL, AF_INET6, &observed->hostIpv6, pool);
    }
    if (rv != 0) {
        return rv;
    }
    fputs("\n", stdout);
    fflush(stdout);
    return 0;
}

int UpdaterUtilsCheckHostAddresses(UpdaterContext *ctx, UpdaterSources *sources, Observed *observed,
                                   apr_pool_t *pool) {
    int rv = sources->HostAddresses(observed);
    if (rv != 0) {
        apr_file_remove(ctx->cacheFilePath, pool);
        return rv;
    }
    // Without an address and without kivo.cache there is nothing to compare with.
    if (!observed->hostIpv4 && !observed->hostIpv6 &&
        !UpdaterFileExists(ctx->cacheFilePath, pool)) {
        UpdaterLogNoAddress(ctx);
        return UPDATER_EINVAL;
    }
    return 0;
}

void UpdaterLogNoAddress(UpdaterContext *ctx) {
    UpdComLogWrite(ctx->log, UPDCOM_LOG_NOTICE,
                   "No public address was detected: the host is not updated\n");
    UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_NOTICE, "\n");
}

std::string UpdaterUpdateCacheText(const Published &published) {
    if (published.hostIpv4 == UPDATER_NO_ADDRESS && published.hostIpv6 == UPDATER_NO_ADDRESS) {
        return {};
    }
    return published.hostIpv4 + ";" + published.hostIpv6;
}

int UpdaterUtilsCommitHostAddresses(UpdaterContext *ctx, const Published &published,
                                    std::string *written, apr_pool_t *pool) {
    std::string text;
    try {
        text = UpdaterUpdateCacheText(published);
    } catch (...) {
        return UPDATER_ENOMEM;
    }
    if (text.empty() || (text == *written && UpdaterFileExists(ctx->cacheFilePath, pool))) {
        return 0;
    }
    // A failed write (a full disk) leaves the old file whole and *written as it was: the next
    // commit writes again.
    int rv = UpdaterWriteFile(ctx->cacheFilePath, text.data(), text.size(), pool);
    if (rv == 0) {
        written->swap(text);
    }
    return rv;
}

void UpdaterUtilsLoadUpdateCache(UpdaterContext *ctx, Published *published, std::string *text,
                                 apr_pool_t *pool) {
    text->clear();
    if (!UpdaterFileExists(ctx->cacheFilePath, pool)) {
        return;
    }
    char *content = nullptr;
    if (UpdaterReadFile(ctx->cacheFilePath, &content, pool) != 0) {
        return;
    }
    UpdaterParseUpdateCache(content, published);
    *text = UpdaterUpdateCacheText(*published);
}

void UpdaterParseUpdateCache(char *text, Published *published) {
    char *state = nullptr;
    const char *first = apr_strtok(text, ";\n\t ", &state);
    if (first == nullptr) {
        return;
    }
    published->hostIpv4 = first;
    const char *second = apr_strtok(nullptr, ";\n\t ", &state);
    if (second != nullptr) {
        published->hostIpv6 = second;
    }
}

int UpdaterUtilsGetModKivoMacArray(UpdaterContext *ctx, UpdComSession *session,
                                   UpdaterQueryMode mode, std::vector<std::string> *macs,
                                   apr_pool_t *pool) {
    std::string host = PercentEncode(ctx->hostName != nullptr ? ctx->hostName : "");
    std::string digest = PercentEncode(ctx->passwordDigest != nullptr ? ctx->passwordDigest : "");
    char *url = apr_psprintf(pool, "%s/mac.kivo?host=%s&password=%s", KIVO_IPV4_URL, host.c_str(),
                             digest.c_str());
    if (url == nullptr) {
        return UPDATER_ENOMEM;
    }
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
    int rv = UpdaterServiceFetch(ctx, session, url, KIVO_IPV4_URL, buffer, true);
    if (rv != 0) {
        // The transfer failed: the caller must not take the empty list for the account's.
        return rv;
    }
    UpdComAnswer answer{};
    if (mode == UPDATER_QUERY_CYCLE && UpdComSessionLastAnswer(session, &answer) == 0 &&
        answer.bodyCut) {
        // The devices past the cut would be dropped from the list without a word, and the
        // short list saved as the account's.
        UpdaterReport(ctx, UPDCOM_LOG_ERROR,
                      "%s answered a device list longer than %lu bytes: not used\n", url,
                      static_cast<unsigned long>(UPDCOM_BODY_MAX));
        return UPDATER_EINVAL;
    }
    char *reply = apr_pstrdup(pool, buffer);
    if (reply == nullptr) {
        return UPDATER_ENOMEM;
    }
    std::vector<std::string> found;
    rv = UpdaterParseDeviceList(ctx, reply, mode, &found, pool);
    if (rv == UPDATER_EINVAL) {
        // The parse cut the reply after its first token: that is what tells it apart.
        const char *masked = UpdaterMaskSecret(pool, reply, ctx->passwordDigest);
        UpdaterReport(ctx, UPDCOM_LOG_ERROR, "%s answered no device list: \"%s\"\n", url,
                      UpdaterPrintable(masked != nullptr ? masked : "").c_str());
    }
    if (rv == 0 && macs != nullptr) {
        macs->swap(found);
    }
    return rv;
}

int UpdaterParseDeviceList(UpdaterContext *ctx, char *reply, UpdaterQueryMode mode,
                           std::vector<std::string> *macs, apr_pool_t *pool) {
    char *state = nullptr;
    const char *token = apr_strtok(reply, kReplySeparators, &state);
    if (token == nullptr) {
        return 0;
    }
    // Without a host identifier first, the answer is no device list but a page of some kind.
    // The identifier goes into every update URL, the change check's DNS name and kivo.cfg.
    if (!UpdaterIsValidHostId(token)) {
        return UPDATER_EINVAL;
    }
    if (mode == UPDATER_QUERY_CHECK) {
        char *id = apr_pstrdup(pool, token);
        if (id == nullptr) {
            return UPDATER_ENOMEM;
        }
        ctx->hostId = id;
        return 0;
    }
    for (token = apr_strtok(nullptr, kReplySeparators, &state); token != nullptr;
         token = apr_strtok(nullptr, kReplySeparators, &state)) {
        // A device is matched and sent by its MAC text; anything else would end up in the
        // update URL as it stands.
        if (!UpdaterIsMacText(token)) {
            // Masked before it is shortened, so that no part of a secret is left showing.
            const char *masked = UpdaterMaskSecret(pool, token, ctx->passwordDigest);
            std::string shown = UpdaterPrintable(masked != nullptr ? masked : "");
            UpdaterReport(ctx, UPDCOM_LOG_ERROR,
                          "The device list holds a token that is no MAC address: \"%s\"\n",
                          shown.c_str());
            continue;
        }
        if (macs == nullptr) {
            continue;
        }
        try {
            macs->emplace_back(token);
        } catch (...) {
            return UPDATER_ENOMEM;
        }
    }
    return 0;
}

int UpdaterUtilsCheckIfModKivoMacArrayChanged(UpdaterContext *ctx, apr_pool_t *pool,
                                              unsigned char *changed) {
    char *name = apr_pstrcat(pool, ctx->hostId != nullptr ? ctx->hostId : "", ".", KIVO_UPDATE_ZONE,
                             nullptr);
    if (name == nullptr) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                       "UpdaterUtilsCheckIfModKivoMacArrayChanged: Not enough memory\n");
        return UPDATER_ENOMEM;
    }
    std::vector<std::string> addresses;
    int rv = UpdaterResolveIpv4(name, kDnsCheckTimeoutMs, &addresses);
    if (rv == UPDCOM_ERR_TRANSFER) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Stopping: the DNS check of %s is abandoned\n",
                       name);
        return rv;
    }
    if (rv == APR_TIMEUP) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR,
                       "The DNS check of %s got no answer within %d s: taken as unchanged\n", name,
                       kDnsCheckTimeoutMs / 1000);
        return rv;
    }
    if (rv == APR_EBUSY) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR,
                       "The DNS check of %s is skipped: the previous one is still waiting for "
                       "its answer\n",
                       name);
        return rv;
    }
    if (rv != 0 || addresses.empty()) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                       "UpdaterUtilsCheckIfModKivoMacArrayChanged: the lookup returned error or "
                       "no ip address was found\n");
        return rv;
    }
    for (const std::string &ip : addresses) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                       "UpdaterUtilsCheckIfModKivoMacArrayChanged: Found address %s while "
                       "resolving %s\n",
                       ip.c_str(), name);
        if (ip == "1.1.1.1") {
            *changed = 0;
            return 0;
        }
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                   "UpdaterUtilsCheckIfModKivoMacArrayChanged: No address matches 1.1.1.1\n");
    *changed = 1;
    return 0;
}
