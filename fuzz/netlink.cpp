// One received rtnetlink datagram as the dump reader walks it: the link handler fills the
// interface map, then the neighbour handler reads the same datagram with that map.
// Byte 0 carries the receive's flags; the rest is the datagram.
#include "FuzzSupport.h"
#include "UpdaterNetlinkInternal.h"

#include <array>
#include <cstring>

using namespace kivofuzz;

namespace {

// The port and dump sequence that the seed datagrams carry.
constexpr uint32_t kPort = 4242;
constexpr uint32_t kSeq = 1000;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    StartApr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    bool truncated = (data[0] & 1) != 0;
    uint32_t sender = (data[0] & 2) != 0 ? 77 : 0;
    std::span<const std::byte> datagram(reinterpret_cast<const std::byte *>(data + 1), size - 1);

    NetlinkHandle handle;
    handle.local.nl_family = AF_NETLINK;
    handle.local.nl_pid = kPort;
    handle.dump = kSeq;

    NetlinkLinkMap links;
    int rv = NetlinkWalkDatagram(datagram, sender, truncated, handle,
                                 [&links](std::span<const std::byte> message) {
                                     return NetlinkHandleLink(message, &links);
                                 });
    Check(rv <= NETLINK_WALK_DONE, "unknown walk result");

    PoolPtr pool = MakePool();
    apr_array_header_t *array = apr_array_make(pool.get(), 4, sizeof(MacEntry));
    rv = NetlinkWalkDatagram(datagram, sender, truncated, handle,
                             [&links, array](std::span<const std::byte> message) {
                                 return NetlinkHandleNeighbour(message, links, array);
                             });
    Check(rv <= NETLINK_WALK_DONE, "unknown walk result");
    const auto *entries = reinterpret_cast<const MacEntry *>(array->elts);
    for (int i = 0; i < array->nelts; ++i) {
        Check(entries[i].mac != nullptr, "neighbour without MAC text");
        Check(entries[i].ipv6 == nullptr || strlen(entries[i].ipv6) < 46, "long address text");
    }

    // The attribute parser alone, over the whole datagram.
    std::array<NetlinkAttr, 16> slots{};
    NetlinkParseAttributes(datagram, slots);
    for (const NetlinkAttr &slot : slots) {
        if (slot.present) {
            Check(slot.payload.data() >= datagram.data() &&
                      slot.payload.data() + slot.payload.size() <=
                          datagram.data() + datagram.size(),
                  "attribute payload outside the datagram");
        }
    }
    return 0;
}
