// One received rtnetlink datagram as the dump reader walks it: the link handler fills the
// interface map, then the neighbour handler reads the same datagram with that map; the LAN
// rule's link, route and next-hop handlers read it too, and the rule decides over them.
// Byte 0 carries the receive's flags; the rest is the datagram.
#include "FuzzSupport.h"
#include "UpdaterLanRule.h"
#include "UpdaterNetlinkInternal.h"

#include <algorithm>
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

    // The LAN rule's dumps over the same datagram, and the rule over what they found.
    NetlinkTopology topology;
    rv = NetlinkWalkDatagram(datagram, sender, truncated, handle,
                             [&topology](std::span<const std::byte> message) {
                                 int status = NetlinkHandleLinkInfo(message, &topology.links);
                                 if (status == 0) {
                                     status = NetlinkHandleRoute(message, &topology.routes);
                                 }
                                 if (status == 0) {
                                     status = NetlinkHandleNexthop(message, &topology.nexthops);
                                 }
                                 return status;
                             });
    Check(rv <= NETLINK_WALK_DONE, "unknown walk result");
    for (const NetlinkLink &link : topology.links) {
        Check(link.ifindex > 0 && !link.name.empty(), "link without index or name");
    }
    for (const NetlinkRoute &route : topology.routes) {
        Check(route.prefixLength <= (route.family == AF_INET ? 32 : 128), "prefix too long");
    }
    UpdaterLanDecision decision = UpdaterLanDecide(topology, {}, {});
    for (int ifindex : decision.lan) {
        Check(!std::binary_search(decision.wan.begin(), decision.wan.end(), ifindex),
              "an interface both LAN and WAN");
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
