// What the listener's files share among themselves: the table's store and the WAN rule.
// Nothing outside client/lan/UpdaterRecvNA*.cpp includes this.
#pragma once

#include "UpdComFd.h"
#include "Updater.h"
#include "UpdaterLanRule.h"

#include <chrono>
#include <cstdint>
#include <vector>

inline constexpr const char *kNaThreadName = "UpdaterRecvNA";

// Stores target under mac unless it is already there; the previous value is freed only under
// the write lock, so that no reader still holds it. A MAC that is not listed, or a new one
// when the table is full, is not stored.
void UpdaterNaStore(UpdaterContext *ctx, uint64_t macValue, const char *mac, const char *target);

// The WAN side by the LAN rule: advertisements that arrive there come from the internet, not
// from the LAN. Dumped again, when an advertisement needs it, after the kernel announced a
// link, route or next-hop change; while no dump has succeeded every advertisement is refused.
struct WanInterfaces {
    UpdComFd monitor;
    bool stale = true;
    bool known = false;
    bool failing = false;
    std::chrono::steady_clock::time_point lastTry{};
    UpdaterLanRule rule;
};

bool OpenWanInterfaces(UpdaterContext *ctx, WanInterfaces *wan);
void RefreshWanInterfaces(UpdaterContext *ctx, WanInterfaces *wan);
bool OnWan(const WanInterfaces &wan, int ifindex);
