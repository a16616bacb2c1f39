// kivo.cache as start-up loads it.
#include "FuzzSupport.h"
#include "UpdaterUpdateInternal.h"

#include <cstring>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PoolPtr pool = MakePool();
    UpdaterContext ctx = MakeContext(pool.get());
    UpdaterParseUpdateCache(&ctx, PoolText(pool.get(), data, size));
    for (char *text : {ctx.prevHostIpv4, ctx.prevHostIpv6}) {
        Check(text == nullptr || (text[0] != '\0' && strpbrk(text, ";\n\t ") == nullptr),
              "previous address holds a separator");
    }
    Check(ctx.prevHostIpv6 == nullptr || ctx.prevHostIpv4 != nullptr, "IPv6 loaded without IPv4");
    UpdaterUtilsFreeString(&ctx.prevHostIpv4);
    UpdaterUtilsFreeString(&ctx.prevHostIpv6);
    return 0;
}
