// Internals of the rtnetlink dumps, reachable by tests and fuzzers only. Nothing here ends
// the process: a failure is a negative errno value that fails the dump.
#pragma once

#include <apr_tables.h>

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include "UpdComFd.h"
#include "UpdaterNetlink.h"
#include <cstddef>
#include <cstdint>

#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

struct NetlinkHandle {
    UpdComFd fd;
    sockaddr_nl local{}; // the socket's own address, read back after bind
    uint32_t seq = 0;    // request counter, seeded with the time at open
    uint32_t dump = 0;   // sequence of the request whose replies are being read
};

// RTM_GETLINK dump request: a bare family, then IFLA_EXT_MASK asking for VF details too.
struct LinkDumpRequest {
    nlmsghdr header;
    rtgenmsg family;
    unsigned char padding[3];
    rtattr extMaskHeader;
    uint32_t extMask;
};
static_assert(sizeof(LinkDumpRequest) == 28);
static_assert(offsetof(LinkDumpRequest, family) == NLMSG_HDRLEN);
static_assert(offsetof(LinkDumpRequest, extMaskHeader) ==
              NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtgenmsg)));
static_assert(offsetof(LinkDumpRequest, extMask) ==
              offsetof(LinkDumpRequest, extMaskHeader) + RTA_LENGTH(0));

// RTM_GETNEIGH dump request for the IPv6 table, all interfaces.
struct NeighDumpRequest {
    nlmsghdr header;
    ndmsg ndm;
};
static_assert(sizeof(NeighDumpRequest) == 28);
static_assert(offsetof(NeighDumpRequest, ndm) == NLMSG_HDRLEN);
static_assert(sizeof(ndmsg) == 12);

// RTM_GETROUTE dump request for every family.
struct RouteDumpRequest {
    nlmsghdr header;
    rtmsg rtm;
};
static_assert(sizeof(RouteDumpRequest) == 28);
static_assert(offsetof(RouteDumpRequest, rtm) == NLMSG_HDRLEN);
static_assert(sizeof(rtmsg) == 12);

// RTM_GETNEXTHOP dump request: every next-hop object of every family.
struct NexthopDumpRequest {
    nlmsghdr header;
    nhmsg nh;
};
static_assert(sizeof(NexthopDumpRequest) == 24);
static_assert(offsetof(NexthopDumpRequest, nh) == NLMSG_HDRLEN);
static_assert(sizeof(nhmsg) == 8);

LinkDumpRequest NetlinkMakeLinkDumpRequest(uint32_t seq);
NexthopDumpRequest NetlinkMakeNexthopDumpRequest(uint32_t seq);
NeighDumpRequest NetlinkMakeNeighDumpRequest(uint32_t seq);
RouteDumpRequest NetlinkMakeRouteDumpRequest(uint32_t seq);

// Interface index to link type (an ARPHRD_* number).
using NetlinkLinkMap = std::map<int, int>;
// The link type of ifindex; -1 for index 0 and for an index the map doesn't hold.
int NetlinkLinkType(const NetlinkLinkMap &links, int ifindex);
// The process's map, filled by its first neighbour dump and unchanged afterwards.
const NetlinkLinkMap &NetlinkProcessLinkMap();

// One attribute slot: absent, or the attribute's length field and its payload bytes.
struct NetlinkAttr {
    bool present = false;
    uint16_t length = 0;
    std::span<const std::byte> payload;
};
// Fills slots (indexed by attribute type, the first occurrence of a type wins) from the
// attributes in bytes. Left-over bytes are reported ("!!!Deficit") and what was parsed is
// kept. Returns 0.
int NetlinkParseAttributes(std::span<const std::byte> bytes, std::span<NetlinkAttr> slots);

// Receives one whole netlink message (header included); returns 0, or a negative errno value
// to fail the dump.
using NetlinkMessageHandler = std::function<int(std::span<const std::byte> message)>;

inline constexpr int NETLINK_WALK_MORE = 0; // read the next datagram
inline constexpr int NETLINK_WALK_DONE = 1; // NLMSG_DONE seen: the dump is complete

// Walks one received datagram from senderPort, as iproute2's dump reader does. Messages not
// from the kernel, not addressed to handle.local or not carrying handle.dump are skipped; the
// others go to handler. truncated is MSG_TRUNC from the receive. Returns NETLINK_WALK_MORE or
// NETLINK_WALK_DONE, or a negative errno value that fails the dump: the error of an error
// reply or of NLMSG_DONE, -EINTR for a message marked NLM_F_DUMP_INTR (the tables changed
// during the dump), -EMSGSIZE for a cut datagram, -EPROTO for bytes that form no message or
// an error record cut short, or the handler's own value. Writes nothing.
int NetlinkWalkDatagram(std::span<const std::byte> datagram, uint32_t senderPort, bool truncated,
                        const NetlinkHandle &handle, const NetlinkMessageHandler &handler);

// Enters an RTM_NEWLINK message's interface into links; other messages are ignored. Returns 0.
int NetlinkHandleLink(std::span<const std::byte> message, NetlinkLinkMap *links);

// Appends a MacEntry (texts in array->pool) for a listed neighbour that keep (when not null)
// accepts. Returns 0, also for a skipped entry; -EPROTO when the message is too short for its
// headers ("BUG: wrong nlmsg len").
int NetlinkHandleNeighbour(std::span<const std::byte> message, const NetlinkLinkMap &links,
                           apr_array_header_t *array, UpdaterNeighbourFilter keep = nullptr,
                           void *keepData = nullptr);

// Appends an RTM_NEWLINK message's interface to links. Other messages, and one without a
// name (or whose name is empty), add nothing. Returns 0, or -ENOMEM when the list cannot grow.
int NetlinkHandleLinkInfo(std::span<const std::byte> message, std::vector<NetlinkLink> *links);

// Appends an IPv4 or IPv6 unicast route (RTM_NEWROUTE, any table but the local one) with its
// output interfaces (RTA_OIF, every next hop of a multipath route) and next-hop object.
// Other messages, and bytes that do not hold together, add nothing. Writes nothing. Returns
// 0, or -ENOMEM when the list cannot grow.
int NetlinkHandleRoute(std::span<const std::byte> message, std::vector<NetlinkRoute> *routes);

// Appends an RTM_NEWNEXTHOP message's next-hop object. Returns 0, or -ENOMEM.
int NetlinkHandleNexthop(std::span<const std::byte> message, std::vector<NetlinkNexthop> *nexthops);
