// The listener's LAN rule: which interfaces an advertisement must not come from.
#include "UpdaterLanRule.h"
#include "UpdaterNetlink.h"
#include "UpdaterRecvNAParts.h"

#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRouteRetry = std::chrono::seconds(1);

const char *ErrorText(int error, char *buffer, size_t size) {
    // The GNU strerror_r may return a static text instead of filling the buffer.
    return strerror_r(error, buffer, size);
}

} // namespace

bool OpenWanInterfaces(UpdaterContext *ctx, WanInterfaces *wan) {
    int fd = -1;
    int rv = UpdaterNetlinkOpenRouteMonitor(&fd);
    if (rv != 0) {
        char errorBuffer[128];
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: route monitor: %s\n", kNaThreadName,
                       ErrorText(rv, errorBuffer, sizeof errorBuffer));
        return false;
    }
    wan->monitor.reset(fd);
    return true;
}

void RefreshWanInterfaces(UpdaterContext *ctx, WanInterfaces *wan) {
    if (!wan->stale) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!wan->known && wan->lastTry != Clock::time_point{} && now - wan->lastTry < kRouteRetry) {
        return;
    }
    wan->lastTry = now;
    wan->rule.owner = "UpdaterRecvNA: ";
    wan->rule.stale = true;
    const char *step = "";
    int rv = UpdaterLanRuleRefresh(&wan->rule, ctx->log, &step);
    wan->stale = wan->rule.stale;
    if (rv != 0) {
        // An ERROR once per failing stretch; the dump is tried again at most once a second.
        char errorBuffer[128];
        UpdComLogWrite(ctx->log, wan->failing ? UPDCOM_LOG_DEBUG : UPDCOM_LOG_ERROR,
                       "%s: interface dump failed (%s): %s (errno %d)\n", kNaThreadName, step,
                       ErrorText(rv, errorBuffer, sizeof errorBuffer), rv);
        wan->failing = true;
        wan->known = false;
        return;
    }
    wan->known = true;
    wan->failing = false;
}

bool OnWan(const WanInterfaces &wan, int ifindex) {
    return !UpdaterLanRuleIsLan(wan.rule, ifindex);
}
