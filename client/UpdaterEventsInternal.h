// The event decision and the status text, reachable by tests only.
#pragma once

#include "Updater.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

struct UpdaterKnownAddress {
    uint64_t mac;
    in6_addr address;
};

// What the decision is made against. listed, known and wan come from the last iteration;
// the rest is learned from earlier notifications, so that a repeat of what is known
// (a lifetime refresh of a WAN address, the same default route again) starts nothing.
struct UpdaterEventState {
    std::vector<uint64_t> listed;           // sorted MAC values of the device list
    std::vector<UpdaterKnownAddress> known; // sorted: what the last merge saw or published
    std::vector<int> wan;                   // sorted ifindexes counted as WAN
    std::vector<std::string> wanAddresses;  // "ifindex/family/address bytes" keys
    std::vector<std::string> defaultRoutes; // keys of default routes seen
    std::vector<int> runningLinks;          // sorted ifindexes seen up and running
};

struct UpdaterEventVerdict {
    bool iterate = false;       // something in the datagram can change what is published
    bool routesChanged = false; // a default route came or went: read the WAN set again
    std::string why;            // the first reason, for the log
};

// Judges one datagram of rtnetlink notifications. Every length is checked before it is
// read; a message that does not hold together ends the walk (what came before it counts).
UpdaterEventVerdict UpdaterEventsJudge(std::span<const std::byte> datagram,
                                       UpdaterEventState *state);

// True when an advertised address of mac can change what is published.
bool UpdaterEventsAdvertisementMatters(const UpdaterEventState &state, uint64_t mac,
                                       const in6_addr &address);

// The value of a MAC text (either letter case); false when text is none.
bool UpdaterEventsMacValue(const char *text, uint64_t *value);

// Sorts and removes repeats; known must be sorted for the decision.
void UpdaterEventsSortKnown(std::vector<UpdaterKnownAddress> *known);

struct UpdaterStatusDevice {
    std::string mac;
    std::string ipv6;
    std::string ipv4;
    std::string learned; // advertisement, neighbour-table, kivo.mac or none
};

struct UpdaterStatusInput {
    long pid = 0;
    time_t iteration = 0;  // when the last iteration ended
    std::string cause;     // start, timer, event or signal
    std::string outcome;   // published, nothing-to-do, failed or not-detected
    std::string reason;    // failed and not-detected only
    time_t lastUpdate = 0; // 0: none since kivo.status was first written
    std::string ipv4;
    std::string ipv6;
    std::vector<UpdaterStatusDevice> devices;
    std::vector<std::string> wan;
    time_t next = 0; // 0: no timed iteration
};

// kivo.status's text: "pid=" first, then one key=value a line. Values are cut at the first
// byte that is not printable ASCII, so that no value can make a line of its own.
std::string UpdaterStatusText(const UpdaterStatusInput &in);

// "2026-12-13T10:40:00Z"; and back (false when text is not one).
std::string UpdaterStatusTime(time_t t);
bool UpdaterStatusParseTime(const std::string &text, time_t *t);

// What the status file keeps between iterations.
struct UpdaterStatusState {
    bool loaded = false;                      // the previous instance's file was read
    time_t lastUpdate = 0;                    // 0: none known
    std::vector<UpdaterStatusDevice> learned; // mac, the ipv6 it refers to, and where learned
};

// Replaces kivo.status after an iteration that ended with rv; wan is the WAN set and cause
// what started the iteration. Logs a failed write.
void UpdaterStatusAfterIteration(UpdaterHandle *handle, UpdaterStatusState *state, int rv,
                                 unsigned intervalSeconds, const std::vector<int> &wan,
                                 const char *cause);

// Path of kivo.status, beside the pid file.
std::string UpdaterStatusPath(const UpdaterContext *ctx);
