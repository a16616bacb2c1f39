// One iteration: observe, decide, send, commit.
#include "UpdaterUpdate.h"

#include "UpdaterLan.h"

#include <apr_file_info.h>
#include <apr_file_io.h>

#include <new>
#include <string>

namespace {

std::vector<std::string> MacsOf(const std::vector<ObservedDevice> &devices) {
    std::vector<std::string> macs;
    for (const ObservedDevice &d : devices) {
        macs.push_back(d.mac);
    }
    return macs;
}

void LogListed(UpdaterContext *ctx, const std::vector<ObservedDevice> &devices) {
    if (devices.empty()) {
        return;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO,
                   "Module kivo returned the following macs to update:\n");
    for (const ObservedDevice &d : devices) {
        UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "    %s\n", d.mac.c_str());
    }
}

// The device list in effect: a fresh one when kivo.mac is missing and the service answers a
// whole list, else the published one. A failed query keeps the published list, its record
// and what the listener learned, and kivo.mac away so that the next iteration asks again.
int ObserveDeviceList(UpdaterContext *ctx, UpdaterSources *sources, const Published &published,
                      Observed *observed, apr_pool_t *pool) {
    observed->list = UpdaterListState::Held;
    std::vector<std::string> macs;
    if (!UpdaterFileExists(ctx->macFilePath, pool)) {
        int rv = sources->DeviceList(&macs);
        if (rv == 0) {
            observed->list = UpdaterListState::Fresh;
            UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                           "Configuration changed. Cleared cache for all macs\n");
        } else if (UpdComIsDownloadStatus(rv) || rv == UPDATER_EINVAL) {
            observed->list = UpdaterListState::Unknown;
            UpdComLogWrite(ctx->log, UPDCOM_LOG_WARNING,
                           "The device list could not be fetched: the previous list is kept\n");
        } else {
            return rv;
        }
    } else {
        UpdaterUtilsLogCachedMacs(ctx, published.devices);
    }
    observed->devices.clear();
    if (observed->list == UpdaterListState::Fresh) {
        for (std::string &mac : macs) {
            observed->devices.push_back({std::move(mac), {}, UpdaterLearned::Nowhere});
        }
        LogListed(ctx, observed->devices);
    } else {
        for (const PublishedDevice &d : published.devices) {
            observed->devices.push_back({d.mac, {}, UpdaterLearned::Nowhere});
        }
    }
    return 0;
}

// What the commit does to each sent device's /64 record, as the log has always said it.
void LogAcceptedAddresses(UpdaterContext *ctx, const Published &published, const Observed &observed,
                          const UpdaterRequest &request) {
    std::vector<PublishedDevice> fresh;
    const std::vector<PublishedDevice> &devices =
        UpdaterDevicesInEffect(published, observed, &fresh);
    for (size_t i = 0; i < devices.size() && i < request.devices.size(); ++i) {
        if (!request.devices[i].ipv6) {
            continue;
        }
        const char *mac = devices[i].mac.c_str();
        const char *ip = observed.devices[i].ipv6.c_str();
        switch (UpdaterUtilsClassifyMacIp(devices[i], observed.devices[i].ipv6)) {
        case UpdaterMacIpChange::First:
            UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                           "Created new cache for mac: %s with the ip: %s\n", mac, ip);
            break;
        case UpdaterMacIpChange::OtherPrefix:
            UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                           "The ip: %s has different prefix. The cache for mac %s was cleared\n",
                           ip, mac);
            break;
        case UpdaterMacIpChange::Full:
            UpdComLogWrite(ctx->log, UPDCOM_LOG_WARNING,
                           "The cache for mac %s reached max limit (100) and it was cleared. "
                           "Created new cache with the ip: %s\n",
                           mac, ip);
            break;
        case UpdaterMacIpChange::Added:
            UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                           "The ip: %s was not found in cache for mac: %s and it was added\n", ip,
                           mac);
            break;
        case UpdaterMacIpChange::Known:
            break;
        }
    }
}

} // namespace

UpdaterUpdateOptions UpdaterOptionsOf(const UpdaterContext *ctx) {
    UpdaterUpdateOptions options;
    options.hostId = ctx->hostId != nullptr ? ctx->hostId : "";
    options.hostName = ctx->hostName != nullptr ? ctx->hostName : "";
    options.aRecord = ctx->aRecord;
    return options;
}

int UpdaterUpdateMacs(UpdaterContext *ctx, UpdaterSources *sources, const Published &published,
                      Observed *observed, apr_pool_t *pool) {
    try {
        bool changed = false;
        sources->DeviceListChanged(&changed);
        // A stop during the lookup ends the step here; the lookup's thread finishes on its
        // own.
        if (UpdComStopRequested()) {
            return UPDCOM_ERR_TRANSFER;
        }
        if (changed) {
            UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Configuration changed. Removing %s\n\n",
                           ctx->macFilePath);
            apr_file_remove(ctx->macFilePath, pool);
        }
        int rv = ObserveDeviceList(ctx, sources, published, observed, pool);
        if (rv != 0) {
            return rv;
        }
        rv = sources->Neighbours(MacsOf(observed->devices), &observed->lan);
        if (rv != 0) {
            return rv;
        }
        std::vector<PublishedDevice> fresh;
        return UpdaterUtilsResolveMacAddresses(ctx->log,
                                               UpdaterDevicesInEffect(published, *observed, &fresh),
                                               observed->lan, &observed->devices);
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
}

int UpdaterSendUpdate(UpdaterContext *ctx, UpdaterSources *sources, const UpdaterRequest &request) {
    UpdComLogWrite(ctx->log, UPDCOM_LOG_NOTICE, "%s\n", request.url.c_str());
    // Only the service's own host can accept the update or refuse the account. Its refusals
    // have lines of their own below.
    int rv = sources->SendUpdate(request.url);
    if (rv == 0) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Update Successfull\n");
        UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\n");
        return 0;
    }
    if (rv == UPDCOM_ERR_HTTP_401 || rv == UPDCOM_ERR_HTTP_404) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Invalid user or password. Removing %s\n\n",
                       ctx->cfgFilePath);
        apr_file_remove(ctx->cfgFilePath, ctx->pool);
        apr_file_remove(ctx->cacheFilePath, ctx->pool);
        // The main loop ends the process on it: only the service's refusal of the account
        // ends a running daemon.
        return rv;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Update not successfull\n");
    UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\n");
    return rv;
}

namespace {

// Observe: the public addresses, then the device list, the neighbours and the merge. A stop
// skips what is left, the DNS lookup of the device step included.
int Observe(UpdaterHandle *handle, UpdaterSources *sources) {
    UpdaterContext *ctx = &handle->context;
    Observed &observed = handle->observed;
    int rv = UpdaterUtilsCheckHostAddresses(ctx, sources, &observed, handle->iterationPool);
    if (rv == 0 && UpdComStopRequested()) {
        rv = UPDCOM_ERR_TRANSFER;
    }
    if (rv != 0) {
        return rv;
    }
    rv = UpdaterUpdateMacs(ctx, sources, handle->published, &observed, handle->iterationPool);
    // The listener stores advertisements of listed devices only.
    if (!observed.devices.empty() || observed.list == UpdaterListState::Fresh) {
        UpdaterUtilsHandMacsToListener(ctx, MacsOf(observed.devices));
    }
    if (rv == 0 && UpdComStopRequested()) {
        rv = UPDCOM_ERR_TRANSFER;
    }
    return rv;
}

void LogNothingToSend(UpdaterContext *ctx, const Observed &observed) {
    // Without an address nothing was compared: "unchanged" would hide the failure.
    if (!observed.hostIpv4 && !observed.hostIpv6) {
        UpdaterLogNoAddress(ctx);
        return;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "The host doesn't need to be updated\n");
    UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\n");
}

// Commit: what the service holds now, and kivo.cache and kivo.mac written from it alone.
int Commit(UpdaterHandle *handle) {
    UpdaterContext *ctx = &handle->context;
    LogAcceptedAddresses(ctx, handle->published, handle->observed, handle->request);
    handle->published =
        UpdaterCommitAccepted(std::move(handle->published), handle->observed, handle->request);
    int cache = UpdaterUtilsCommitHostAddresses(ctx, handle->published, &handle->cacheFileText,
                                                handle->iterationPool);
    int macs = UpdaterUtilsCommitMacs(ctx, handle->published, handle->observed.list,
                                      &handle->macFileText, handle->iterationPool);
    return cache != 0 ? cache : macs;
}

} // namespace

int UpdaterRunIterationWith(UpdaterHandle *handle, UpdaterSources *sources) {
    UpdaterContext *ctx = &handle->context;
    try {
        handle->observed = Observed{};
        handle->request = UpdaterRequest{};
        int rv = Observe(handle, sources);
        if (rv != 0) {
            return rv;
        }
        rv = UpdaterBuildUpdateUrl(handle->published, handle->observed, UpdaterOptionsOf(ctx),
                                   &handle->request);
        if (rv == 0) {
            rv = UpdaterSendUpdate(ctx, sources, handle->request);
        } else if (rv == UPDATER_NOTHING_TO_UPDATE) {
            LogNothingToSend(ctx, handle->observed);
        }
        // A failed or refused update changes nothing: the next iteration finds the same.
        if (rv != 0 && rv != UPDATER_NOTHING_TO_UPDATE) {
            return rv;
        }
        int committed = Commit(handle);
        return committed != 0 ? committed : rv;
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
}
