// The kernel's IPv6 neighbour table over rtnetlink.
#pragma once

#include <apr_tables.h>

// Dumps the IPv6 neighbour table into array (MacEntry, texts in the array's pool).
// Returns 0, or 22 when array is null or its elements are not MacEntry; any netlink failure
// writes its message on stderr and ends the process with status 1.
int UpdaterUtilsGetNeighbours(apr_array_header_t *array);

#include <vector>

// The interfaces that carry a default route (the router's WAN side), for the advertisement
// listener. Unlike the neighbour dump these never end the process: a failure is returned as
// an errno value (a socket that cannot be set up, or a malformed reply, is also written to
// stderr as the neighbour dump writes it).

// Opens a non-blocking socket that receives the kernel's IPv4 and IPv6 route changes. Stores
// it in *fd and returns 0, or returns errno and stores nothing.
int UpdaterNetlinkOpenRouteMonitor(int *fd);
// Reads every change message waiting on the monitor socket. *changed is set when any came,
// or when the kernel dropped some because the socket's queue was full. Returns 0 or errno.
int UpdaterNetlinkDrainRouteMonitor(int fd, bool *changed);
// Dumps the route tables over a socket of its own and stores the indexes of the interfaces
// that carry a default route of either family, sorted and without repeats. 0 or errno.
int UpdaterNetlinkGetDefaultRouteInterfaces(std::vector<int> *ifindexes);
