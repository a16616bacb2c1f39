// LAN neighbour discovery: the advertisement listener, the per-device address cache,
// the merge and kivo.mac.
#pragma once

#include "Updater.h"
#include "UpdaterLanRule.h"

#include <apr_tables.h>

#include <netinet/in.h>

#include <vector>

struct MacCacheEntry {
    apr_pool_t *pool;
    unsigned char prefix[8]; // the /64 of the address that created the entry
    bool prefixKnown;        // false when that address was no IPv6 text: nothing shares it
    apr_array_header_t *ips; // of const char*, in acceptance order, at most 101
};

// One IPv6 address of the router and the prefix it is on-link with.
struct UpdaterIfAddress {
    in6_addr address;
    unsigned prefixLength; // 0 to 128
    int ifindex;
    bool lan; // its interface is LAN by the LAN rule
};
using UpdaterRouterAddresses = std::vector<UpdaterIfAddress>;

// The router's IPv6 addresses (getifaddrs), each marked LAN when rule (refreshed by the
// caller) says its interface is. Stores them in *addresses and returns 0, or returns errno
// (12 when out of memory) and stores nothing.
int UpdaterGetRouterAddresses(UpdaterRouterAddresses *addresses, const UpdaterLanRule &rule);

// True when address can be a LAN device's: public (UpdaterIsPublicAddress), inside the prefix
// of one of the router's LAN addresses (one on interface ifindex, when ifindex is not 0), and
// none of the router's own addresses.
bool UpdaterIsDeviceAddress(const in6_addr &address, const UpdaterRouterAddresses &router,
                            int ifindex);

// Listener thread body (an UpdComThreadFunc); data is the UpdaterContext. Returns 1.
int UpdaterRecvNA(void *data);

// Hands the listener the device list: from now on naTable takes advertisements only for the
// MACs of modMacArray (written exactly as the listener writes MACs), and the entries of MACs
// no longer listed are removed and freed. Takes the write side of naLock only when the list
// changed. Main thread. Returns 0, 22 without naTable or naLock, or 12 (nothing changed).
int UpdaterUtilsHandMacsToListener(UpdaterContext *ctx);

// Frees naTable's keys and values in one pass, and the listener's copy of the device list;
// naTable is left null (its pool still holds the table). Only once the listener has ended.
void UpdaterFreeNaTable(UpdaterContext *ctx);

// Makes the eventfd that wakes the listener out of its wait (close-on-exec, non-blocking).
// Stores it in *fd and returns 0, or returns errno and stores nothing. Writing 1 to it ends
// the listener's wait; the owner closes it after the listener thread has been stopped.
int UpdaterCreateNaWakeFd(int *fd);

// Loads kivo.mac into modMacArray at start-up. 0; the stat status when the file is missing;
// after a read failure, a dropped record (22) or out of memory (12) the file is removed and
// the status returned.
int UpdaterUtilsReadMacFile(UpdaterContext *ctx, apr_pool_t *pool);
// Appends a MacEntry (heap texts) per record of kivo.mac's text: a MAC text, then an IPv6 and
// an IPv4 address, each as inet_pton reads it or "none". A record that is not is logged
// (escaped, shortened) and dropped, and the answer is 22 once the rest is read; 12 when out
// of memory (the entries pushed so far stay); else 0.
int UpdaterUtilsParseMacFile(UpdaterContext *ctx, char *text);
int UpdaterUtilsBuildMacFileText(UpdaterContext *ctx, char **text, apr_pool_t *pool);
void UpdaterUtilsLogCachedMacs(UpdaterContext *ctx);
void UpdaterUtilsFreeMacArray(apr_array_header_t *array);
int UpdaterUtilsDiscoverNeighbours(UpdaterContext *ctx);
// The merge: takes the router's addresses once (UpdaterGetRouterAddresses) and chooses each
// listed device's addresses from the neighbour table and naTable. Returns 0.
int UpdaterUtilsResolveMacAddresses(UpdaterContext *ctx);
// The merge with the router's addresses given; null when they could not be had, and then no
// device moves. Returns 0.
int UpdaterResolveMacAddressesWith(UpdaterContext *ctx, const UpdaterRouterAddresses *router);
int UpdaterUtilsAddMacIp(UpdaterContext *ctx, const char *mac, const char *ip);
// As UpdaterUtilsAddMacIp's answer, without changing macCache or logging.
int UpdaterUtilsMacIpIsNew(UpdaterContext *ctx, const char *mac, const char *ip);
int UpdaterUtilsCreateMacCache(UpdaterContext *ctx, const char *mac, const char *ip,
                               apr_pool_t *pool);
void UpdaterUtilsClearMacCache(UpdaterContext *ctx, const char *mac, MacCacheEntry *entry);
void UpdaterUtilsClearAllMacCaches(UpdaterContext *ctx);
int UpdaterUtilsIpv4Changed(UpdaterContext *ctx, const char *deviceIpv4, const char *hostIpv4);

// The record of what was published follows the service's acceptance:
// takes a snapshot of each device's published addresses before the merge,
void UpdaterUtilsSnapshotMacs(UpdaterContext *ctx, apr_pool_t *pool);
// restores them when the iteration ends without an accepted update,
void UpdaterUtilsRollbackMacs(UpdaterContext *ctx);
// or records the sent addresses in macCache and writes kivo.mac when due.
int UpdaterUtilsCommitMacs(UpdaterContext *ctx, apr_pool_t *pool);
