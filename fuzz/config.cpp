// kivo.cfg as start-up reads it.
#include "FuzzSupport.h"
#include "UpdaterUpdate.h"

#include <cstring>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PoolPtr pool = MakePool();
    UpdaterContext ctx = MakeContext(pool.get());
    // A rejected file must leave hostId, passwordDigest and hostName null, as MakeContext left
    // them zeroed.
    if (UpdaterParseConfig(&ctx, PoolText(pool.get(), data, size)) != 0) {
        Check(ctx.hostId == nullptr && ctx.passwordDigest == nullptr && ctx.hostName == nullptr,
              "a rejected file left fields behind");
        return 0;
    }
    // An accepted file sets all three, and neither the identifier nor the digest may hold the
    // separator ';'.
    Check(ctx.hostId != nullptr && ctx.passwordDigest != nullptr && ctx.hostName != nullptr,
          "accepted without all fields");
    Check(strchr(ctx.hostId, ';') == nullptr && strchr(ctx.passwordDigest, ';') == nullptr,
          "field holds the separator");
    // The host name goes into URLs unescaped in places: only a valid name may pass.
    Check(UpdaterIsValidHostName(ctx.hostName), "invalid host name accepted");
    // The stored identifier must pass UpdaterIsValidHostId as well, whatever text the file gave
    // it.
    Check(UpdaterIsValidHostId(ctx.hostId), "invalid host identifier accepted");
    return 0;
}
