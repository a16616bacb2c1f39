// The device-list reply as the query takes it, in both modes.
#include "FuzzSupport.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"
#include "UpdaterUpdateInternal.h"

#include <string>
#include <vector>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The download manager hands on at most this much.
    size = std::min(size, UPDCOM_BODY_MAX);
    PoolPtr pool = MakePool();
    UpdaterContext ctx = MakeContext(pool.get());

    // Check mode with null macs, as the query allows; tokens are cut in place, so cycle mode below
    // parses a fresh copy.
    int rv = UpdaterParseDeviceList(&ctx, PoolText(pool.get(), data, size), UPDATER_QUERY_CHECK,
                                    nullptr, pool.get());
    // Either success, or 22 with hostId still null as MakeContext left it; a reply with no tokens
    // answers 0 and leaves it null.
    Check(rv == 0 || (rv == UPDATER_EINVAL && ctx.hostId == nullptr), "check mode failed");
    Check(ctx.hostId == nullptr || UpdaterIsValidHostId(ctx.hostId), "invalid host id taken");

    std::vector<std::string> macs;
    rv = UpdaterParseDeviceList(&ctx, PoolText(pool.get(), data, size), UPDATER_QUERY_CYCLE, &macs,
                                pool.get());
    // Cycle mode may fail only with 22 and nothing appended; each MAC kept must be a MAC text.
    Check(rv == 0 || (rv == UPDATER_EINVAL && macs.empty()), "cycle mode failed");
    for (const std::string &mac : macs) {
        Check(UpdaterIsMacText(mac.c_str()), "a token that is no MAC taken");
    }

    // A fresh list starts over: what was published for the same MACs does not carry over.
    Published published;
    Observed observed;
    // Each MAC had addresses published before, but is now observed without an address, learned
    // nowhere, in a list marked Fresh.
    observed.list = UpdaterListState::Fresh;
    for (const std::string &mac : macs) {
        published.devices.push_back({mac, "2001:db8::1", "192.0.2.1", {"2001:db8::1"}});
        observed.devices.push_back({mac, "", UpdaterLearned::Nowhere});
    }
    // One entry per MAC, in order, each equal to a default device that carries only its MAC.
    const std::vector<PublishedDevice> fresh = UpdaterDevicesInEffect(published, observed);
    Check(fresh.size() == macs.size(), "device count changed");
    for (size_t i = 0; i < fresh.size(); ++i) {
        PublishedDevice blank;
        blank.mac = macs[i];
        Check(fresh[i] == blank, "new device not blank");
    }
    return 0;
}
