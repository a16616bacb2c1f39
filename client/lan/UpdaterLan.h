// LAN neighbour discovery: the advertisement listener, the neighbour dump, the router's
// addresses, the merge and kivo.mac.
#pragma once

#include "Updater.h"
#include "UpdaterLanRule.h"

#include <apr_tables.h>

#include <netinet/in.h>

#include <string>
#include <vector>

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

// Hands the listener the device list: from now on naTable takes advertisements only for
// macs (written exactly as the listener writes MACs), and the entries of MACs no longer listed
// are removed and freed. Takes the write side of naLock only when the list changed. Main
// thread. Returns 0, 22 without naTable or naLock, or 12 when out of memory (nothing changed
// then).
int UpdaterUtilsHandMacsToListener(UpdaterContext *ctx, const std::vector<std::string> &macs);

// Copies naTable's entries for macs (under the read side of naLock) into *advertised, MACs
// in lower case. 0, 22 without ctx, or 12.
int UpdaterUtilsAdvertisements(UpdaterContext *ctx, const std::vector<std::string> &macs,
                               std::vector<UpdaterNeighbour> *advertised);

// Frees naTable's keys and values in one pass, and the listener's copy of the device list;
// naTable is left null (its pool still holds the table). Only once the listener has ended.
void UpdaterFreeNaTable(UpdaterContext *ctx);

// Makes the eventfd that wakes the listener out of its wait (close-on-exec, non-blocking).
// Stores it in *fd and returns 0, or returns errno and stores nothing. Writing 1 to it ends
// the listener's wait; the owner closes it after the listener thread has been stopped.
int UpdaterCreateNaWakeFd(int *fd);

// Loads kivo.mac's devices into *devices at start-up. 0; the stat status when the file is
// missing; after a read failure, a dropped record (22) or out of memory (12) the file is
// removed and the status returned (the good records stay in *devices).
int UpdaterUtilsReadMacFile(UpdaterContext *ctx, std::vector<PublishedDevice> *devices,
                            apr_pool_t *pool);
// Appends a device per record of kivo.mac's text: a MAC text, then an IPv6 and an IPv4
// address, each as inet_pton reads it or "none". A record that is not is logged (escaped,
// shortened) and dropped, and the answer is 22 once the rest is read; 12 when out of memory;
// else 0.
int UpdaterUtilsParseMacFile(UpdaterContext *ctx, const char *text,
                             std::vector<PublishedDevice> *devices);
// kivo.mac's text: a line "MAC;IPv6;IPv4" per device; " " for an empty list.
std::string UpdaterUtilsBuildMacFileText(const std::vector<PublishedDevice> &devices);
// Writes kivo.mac from published when its text differs from *written or the file is missing,
// unless the list stood in for a failed query; *written follows a successful write. 0 or the
// write's status.
int UpdaterUtilsCommitMacs(UpdaterContext *ctx, const Published &published, UpdaterListState list,
                           std::string *written, apr_pool_t *pool);
void UpdaterUtilsLogCachedMacs(UpdaterContext *ctx, const std::vector<PublishedDevice> &devices);
// Dumps the kernel's neighbour table into neighbours (MacEntry, texts in its pool), the
// neighbours of LAN interfaces only, and logs them. 0 or the failed step's errno (logged).
int UpdaterUtilsDiscoverNeighbours(UpdaterContext *ctx, apr_array_header_t *neighbours);
// Reads the router's addresses into lan->router for the merge; on failure (logged) lan->router
// is left empty, and no device moves. 0 or errno.
int UpdaterUtilsRouterAddresses(UpdaterContext *ctx, UpdaterNeighbours *lan);
// The merge: chooses for each device of devices (in order) the address to publish from what
// the LAN showed: the latest advertisement, else the neighbour table's first plausible
// address, unless the kernel still holds the published one. 0 and *observed; 12.
int UpdaterUtilsResolveMacAddresses(UpdComLog *log, const std::vector<PublishedDevice> &devices,
                                    const UpdaterNeighbours &lan,
                                    std::vector<ObservedDevice> *observed);
