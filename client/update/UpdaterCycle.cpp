// One iteration's device step and the update request.
#include "UpdaterUpdate.h"

#include "UpdaterLan.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdlib>
#include <string>

namespace {

// Asks the service for the device list. Only a list that came whole replaces the one held:
// it then starts the per-device address cache over. A failed query (no answer, no device
// list, or one cut short) keeps the list, the cache and what the listener learned, and keeps
// kivo.mac away so that the next iteration asks again. *fresh tells whether the list was
// replaced.
int FetchDeviceList(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool, bool *fresh) {
    *fresh = false;
    apr_array_header_t *fetched = apr_array_make(pool, 16, sizeof(MacEntry));
    if (fetched == nullptr) {
        return UPDATER_ENOMEM;
    }
    int rv = UpdaterFetchDeviceList(ctx, session, UPDATER_QUERY_CYCLE, fetched, pool);
    if (rv != 0) {
        UpdaterUtilsFreeMacArray(fetched);
        if (UpdComIsDownloadStatus(rv) || rv == UPDATER_EINVAL) {
            ctx->macListFailed = true;
            UpdComLogWrite(ctx->log, UPDCOM_LOG_WARNING,
                           "The device list could not be fetched: the previous list is kept\n");
            return 0;
        }
        return rv;
    }
    UpdaterUtilsFreeMacArray(ctx->modMacArray);
    UpdaterUtilsClearAllMacCaches(ctx);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                   "Configuration changed. Cleared cache for all macs\n");
    const auto *entries = reinterpret_cast<const MacEntry *>(fetched->elts);
    for (int i = 0; i < fetched->nelts; ++i) {
        *static_cast<MacEntry *>(apr_array_push(ctx->modMacArray)) = entries[i];
    }
    // The texts now belong to modMacArray.
    fetched->nelts = 0;
    *fresh = true;
    return 0;
}

void AppendHostPart(const UpdaterContext *ctx, std::string &url) {
    url += ctx->hostName;
    if (ctx->hostIpv4Changed && ctx->hostIpv6Changed) {
        url = url + "=" + ctx->hostIpv4 + ";[" + ctx->hostIpv6 + "]";
    } else if (ctx->hostIpv4Changed) {
        url = url + "=" + ctx->hostIpv4;
    } else {
        url = url + "=[" + ctx->hostIpv6 + "]";
    }
}

void AppendDeviceParts(const UpdaterContext *ctx, std::string &url) {
    bool first = !ctx->hostChanged;
    const auto *entries = reinterpret_cast<const MacEntry *>(ctx->modMacArray->elts);
    for (int i = 0; i < ctx->modMacArray->nelts; ++i) {
        const MacEntry &e = entries[i];
        if (!e.ipv6Changed && !e.ipv4Changed) {
            continue;
        }
        url += first ? "(" : "&(";
        first = false;
        url += e.mac;
        if (e.ipv6Changed && e.ipv4Changed) {
            url = url + ")=[" + e.ipv6 + "];" + e.ipv4;
        } else if (e.ipv6Changed) {
            url = url + ")=[" + e.ipv6 + "]";
        } else {
            url = url + ")=" + e.ipv4;
        }
    }
}

} // namespace

int UpdaterUpdateMacs(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool) {
    unsigned char changed = 0;
    UpdaterUtilsCheckIfModKivoMacArrayChanged(ctx, pool, &changed);
    // A stop during the lookup ends the step here; the lookup's thread finishes on its own.
    if (UpdComStopRequested()) {
        return UPDCOM_ERR_TRANSFER;
    }
    if (changed == 1) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Configuration changed. Removing %s\n\n",
                       ctx->macFilePath);
        apr_file_remove(ctx->macFilePath, pool);
    }
    bool fresh = false;
    if (!UpdaterFileExists(ctx->macFilePath, pool)) {
        int rv = FetchDeviceList(ctx, session, pool, &fresh);
        if (rv != 0) {
            return rv;
        }
        if (fresh && ctx->modMacArray->nelts > 0) {
            UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO,
                           "Module kivo returned the following macs to update:\n");
            const auto *entries = reinterpret_cast<const MacEntry *>(ctx->modMacArray->elts);
            for (int i = 0; i < ctx->modMacArray->nelts; ++i) {
                UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "    %s\n",
                                 entries[i].mac);
            }
        }
    } else {
        UpdaterUtilsLogCachedMacs(ctx);
    }
    int rv = UpdaterUtilsDiscoverNeighbours(ctx);
    if (rv != 0) {
        return rv;
    }
    UpdaterUtilsSnapshotMacs(ctx, pool);
    rv = UpdaterUtilsResolveMacAddresses(ctx);
    if (rv != 0) {
        return rv;
    }
    // kivo.mac records what the service accepted: it is written at the commit.
    ctx->macFileDue = (ctx->devicesChanged || fresh) && !ctx->macListFailed;
    return 0;
}

int UpdaterBuildUpdateUrl(UpdaterContext *ctx, char **url, apr_pool_t *pool) {
    if (!ctx->hostChanged && !ctx->devicesChanged) {
        // Without an address nothing was compared: "unchanged" would hide the failure.
        if (ctx->hostIpv4 == nullptr && ctx->hostIpv6 == nullptr) {
            UpdaterLogNoAddress(ctx);
            return UPDATER_NOTHING_TO_UPDATE;
        }
        UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "The host doesn't need to be updated\n");
        UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\n");
        return UPDATER_NOTHING_TO_UPDATE;
    }
    try {
        std::string text = std::string(KIVO_IPV4_URL) + "/" + ctx->hostId + ":user@example.com?";
        if (ctx->hostChanged) {
            AppendHostPart(ctx, text);
        }
        if (ctx->devicesChanged) {
            AppendDeviceParts(ctx, text);
        }
        char *copy = apr_pstrmemdup(pool, text.data(), text.size());
        if (copy == nullptr) {
            return UPDATER_ENOMEM;
        }
        UpdComLogWrite(ctx->log, UPDCOM_LOG_NOTICE, "%s\n", copy);
        *url = copy;
        return 0;
    } catch (...) {
        return UPDATER_ENOMEM;
    }
}

int UpdaterSendUpdate(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool) {
    char *url = nullptr;
    int rv = UpdaterBuildUpdateUrl(ctx, &url, pool);
    if (rv != 0) {
        return rv;
    }
    // Only the service's own host can accept the update or refuse the account. Its refusals
    // have lines of their own below.
    rv = UpdaterServiceFetch(ctx, session, url, KIVO_IPV4_URL, nullptr, false);
    if (rv == 0) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Update Successfull\n");
        UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\n");
        return 0;
    }
    if (rv == UPDCOM_ERR_HTTP_401 || rv == UPDCOM_ERR_HTTP_404) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Invalid user or password. Removing %s\n\n",
                       ctx->cfgFilePath);
        apr_file_remove(ctx->cfgFilePath, pool);
        apr_file_remove(ctx->cacheFilePath, pool);
        // The main loop ends the process on it: only the service's refusal of the account
        // ends a running daemon.
        return rv;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Update not successfull\n");
    UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\n");
    return rv;
}
