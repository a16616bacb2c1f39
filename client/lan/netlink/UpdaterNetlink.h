// The kernel's IPv6 neighbour table and the router's topology (links, routes, next hops)
// over rtnetlink. Every failure is a returned errno value; nothing here writes a log or ends
// the process.
#pragma once

#include <apr_tables.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Decides for each neighbour entry whether it is kept: data is the caller's, ifindex the
// interface the entry is on, mac and ipv6 its texts (ipv6 null when the entry has none).
using UpdaterNeighbourFilter = bool (*)(void *data, int ifindex, const char *mac, const char *ipv6);

// Dumps the IPv6 neighbour table into array (MacEntry, texts in the array's pool); entries that
// keep (when not null) refuses are left out. Returns 0, 22 when array is null or its elements
// are not MacEntry, or the errno of the failed step: then *step (when not null) names it
// ("socket", "send", "receive", "error reply", "interrupted dump", "malformed reply",
// "memory") and array may hold part of the dump.
int UpdaterUtilsGetNeighbours(apr_array_header_t *array, UpdaterNeighbourFilter keep = nullptr,
                              void *keepData = nullptr, const char **step = nullptr);

// One interface of the link dump. master is IFLA_MASTER (the bridge or bond it is a port of);
// lower is IFLA_LINK when it names a device of this namespace that this one is stacked on
// (a VLAN's parent, a macvlan's lower device), 0 otherwise. linkLayer: the type has a
// link-layer header and the link an address.
struct NetlinkLink {
    int ifindex = 0;
    int type = -1; // ARPHRD_*
    int master = 0;
    int lower = 0;
    bool linkLayer = false;
    std::string name;
    std::string kind; // IFLA_INFO_KIND, empty when none
};

// One unicast route of the IPv4 or IPv6 tables, the local table left out.
struct NetlinkRoute {
    int family = 0;
    int prefixLength = 0;
    std::array<unsigned char, 16> destination{};
    std::vector<int> interfaces; // RTA_OIF and every multipath hop's interface
    uint32_t nexthop = 0;        // RTA_NH_ID, 0 when none
};

// One next-hop object: its interface, or the members of a group.
struct NetlinkNexthop {
    uint32_t id = 0;
    int interface = 0;
    std::vector<uint32_t> group;
};

struct NetlinkTopology {
    std::vector<NetlinkLink> links;
    std::vector<NetlinkRoute> routes;
    std::vector<NetlinkNexthop> nexthops;
};

// Dumps links, routes and (when a route uses one) next-hop objects over a socket of its own.
// Stores them in *topology and returns 0, or returns errno (*step as above) and stores nothing.
int UpdaterNetlinkGetTopology(NetlinkTopology *topology, const char **step = nullptr);

// Opens a non-blocking socket that receives the kernel's link, route and next-hop changes.
// Stores it in *fd and returns 0, or returns errno and stores nothing.
int UpdaterNetlinkOpenRouteMonitor(int *fd);
// Reads every change message waiting on the monitor socket. *changed is set when any came,
// or when the kernel dropped some because the socket's queue was full. Returns 0 or errno.
int UpdaterNetlinkDrainRouteMonitor(int fd, bool *changed);
