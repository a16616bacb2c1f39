// The device-list reply as the query takes it, in both modes.
#include "FuzzSupport.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"
#include "UpdaterUpdateInternal.h"

#include <cstring>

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

    int rv = UpdaterParseDeviceList(&ctx, PoolText(pool.get(), data, size), UPDATER_QUERY_CHECK,
                                    pool.get());
    Check(rv == 0 || (rv == UPDATER_EINVAL && ctx.hostId == nullptr), "check mode failed");
    Check(ctx.hostId == nullptr || UpdaterIsValidHostId(ctx.hostId), "invalid host id taken");

    rv = UpdaterParseDeviceList(&ctx, PoolText(pool.get(), data, size), UPDATER_QUERY_CYCLE,
                                pool.get());
    Check(rv == 0 || (rv == UPDATER_EINVAL && ctx.modMacArray->nelts == 0), "cycle mode failed");
    const auto *entries = reinterpret_cast<const MacEntry *>(ctx.modMacArray->elts);
    for (int i = 0; i < ctx.modMacArray->nelts; ++i) {
        const MacEntry &e = entries[i];
        Check(e.mac != nullptr && UpdaterIsMacText(e.mac), "a token that is no MAC taken");
        Check(strcmp(e.ipv6, "none") == 0 && strcmp(e.ipv4, "none") == 0 && !e.ipv6Changed &&
                  !e.ipv4Changed,
              "new device not blank");
    }
    UpdaterUtilsFreeMacArray(ctx.modMacArray);
    return 0;
}
