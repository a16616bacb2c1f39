// One rtnetlink notification datagram as the event decision judges it, against a state with
// a listed device, a known address and a WAN interface. Run twice: the second pass judges
// against what the first one learned.
#include "FuzzSupport.h"
#include "UpdaterEventsInternal.h"

#include <arpa/inet.h>

using namespace kivofuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::span<const std::byte> datagram(reinterpret_cast<const std::byte *>(data), size);
    UpdaterEventState state;
    state.listed = {0x020000000001, 0x0200000000aa};
    in6_addr known{};
    inet_pton(AF_INET6, "2001:db8:1::11", &known);
    state.known = {{0x020000000001, known}};
    state.wan = {1, 2, 3};
    for (int pass = 0; pass < 2; ++pass) {
        UpdaterEventVerdict verdict = UpdaterEventsJudge(datagram, &state);
        Check(verdict.iterate == !verdict.why.empty(), "a verdict without its reason");
    }
    return 0;
}
