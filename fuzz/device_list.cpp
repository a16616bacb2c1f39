// The device-list reply as the query takes it, in both modes.
#include "FuzzSupport.h"
#include "UpdaterLan.h"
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

    Check(UpdaterParseDeviceList(&ctx, PoolText(pool.get(), data, size), UPDATER_QUERY_CHECK,
                                 pool.get()) == 0,
          "check mode failed");
    Check(ctx.hostId == nullptr ||
              (ctx.hostId[0] != '\0' && strpbrk(ctx.hostId, "; \t\r\n") == nullptr),
          "host id holds a separator");

    Check(UpdaterParseDeviceList(&ctx, PoolText(pool.get(), data, size), UPDATER_QUERY_CYCLE,
                                 pool.get()) == 0,
          "cycle mode failed");
    const auto *entries = reinterpret_cast<const MacEntry *>(ctx.modMacArray->elts);
    for (int i = 0; i < ctx.modMacArray->nelts; ++i) {
        const MacEntry &e = entries[i];
        Check(e.mac != nullptr && e.mac[0] != '\0' && strpbrk(e.mac, "; \t\r\n") == nullptr,
              "device token holds a separator");
        Check(strcmp(e.ipv6, "none") == 0 && strcmp(e.ipv4, "none") == 0 && !e.ipv6Changed &&
                  !e.ipv4Changed,
              "new device not blank");
    }
    UpdaterUtilsFreeMacArray(ctx.modMacArray);
    return 0;
}
