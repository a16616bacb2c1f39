// kivo.mac as start-up reads it; every record kept is a device (a MAC text), and what parses
// must come back unchanged from the text that the commit writes.
#include "FuzzSupport.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"

#include <cstring>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

namespace {

const MacEntry *Entries(const UpdaterContext &ctx) {
    return reinterpret_cast<const MacEntry *>(ctx.modMacArray->elts);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PoolPtr pool = MakePool();
    UpdaterContext ctx = MakeContext(pool.get());
    int rv = UpdaterUtilsParseMacFile(&ctx, PoolText(pool.get(), data, size));
    if (rv != 0 && rv != UPDATER_EINVAL) {
        Check(rv == UPDATER_ENOMEM, "unexpected status");
        UpdaterUtilsFreeMacArray(ctx.modMacArray);
        return 0;
    }
    char *text = nullptr;
    Check(UpdaterUtilsBuildMacFileText(&ctx, &text, pool.get()) == 0, "build failed");
    UpdaterContext again = MakeContext(pool.get());
    if (text != nullptr) {
        Check(UpdaterUtilsParseMacFile(&again, text) == 0, "written text does not parse");
    }
    Check(again.modMacArray->nelts == ctx.modMacArray->nelts, "device count changed");
    for (int i = 0; i < ctx.modMacArray->nelts; ++i) {
        const MacEntry &a = Entries(ctx)[i];
        const MacEntry &b = Entries(again)[i];
        Check(a.mac != nullptr && a.ipv6 != nullptr && a.ipv4 != nullptr, "field missing");
        Check(UpdaterIsMacText(a.mac), "a record kept that is no device");
        Check(strcmp(a.mac, b.mac) == 0 && strcmp(a.ipv6, b.ipv6) == 0 &&
                  strcmp(a.ipv4, b.ipv4) == 0,
              "device changed on the way through the file");
    }
    UpdaterUtilsFreeMacArray(ctx.modMacArray);
    UpdaterUtilsFreeMacArray(again.modMacArray);
    return 0;
}
