// kivo.cache as start-up loads it, and as the commit writes it back.
#include "FuzzSupport.h"
#include "UpdaterUpdateInternal.h"

#include <string>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PoolPtr pool = MakePool();
    // Empty texts mark the fields the text left alone: a token is never empty.
    Published loaded;
    loaded.hostIpv4.clear();
    loaded.hostIpv6.clear();
    UpdaterParseUpdateCache(PoolText(pool.get(), data, size), &loaded);
    for (const std::string *text : {&loaded.hostIpv4, &loaded.hostIpv6}) {
        Check(text->find_first_of(std::string(";\n\t \0", 5)) == std::string::npos,
              "loaded address holds a separator");
    }
    Check(loaded.hostIpv6.empty() || !loaded.hostIpv4.empty(), "IPv6 loaded without IPv4");

    // What the file loads into is written back as the same record.
    Published published;
    UpdaterParseUpdateCache(PoolText(pool.get(), data, size), &published);
    std::string text = UpdaterUpdateCacheText(published);
    Published again;
    UpdaterParseUpdateCache(text.data(), &again);
    Check(again == published, "address changed on the way through the file");
    return 0;
}
