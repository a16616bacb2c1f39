// kivo.mac as start-up reads it; every record kept is a device (a MAC text), and what parses
// must come back unchanged from the text that the commit writes.
#include "FuzzSupport.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"

#include <string>
#include <vector>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PoolPtr pool = MakePool();
    UpdaterContext ctx = MakeContext(pool.get());
    std::vector<PublishedDevice> devices;
    int rv = UpdaterUtilsParseMacFile(&ctx, PoolText(pool.get(), data, size), &devices);
    if (rv != 0 && rv != UPDATER_EINVAL) {
        Check(rv == UPDATER_ENOMEM, "unexpected status");
        return 0;
    }
    const std::string text = UpdaterUtilsBuildMacFileText(devices);
    Check(!text.empty(), "nothing to write");
    std::vector<PublishedDevice> again;
    Check(UpdaterUtilsParseMacFile(&ctx, text.c_str(), &again) == 0, "written text does not parse");
    Check(again.size() == devices.size(), "device count changed");
    for (size_t i = 0; i < devices.size(); ++i) {
        const PublishedDevice &a = devices[i];
        Check(UpdaterIsMacText(a.mac.c_str()), "a record kept that is no device");
        Check(!a.ipv6.empty() && !a.ipv4.empty(), "field missing");
        Check(again[i] == a, "device changed on the way through the file");
    }
    return 0;
}
