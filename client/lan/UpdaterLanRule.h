// Which interfaces face the LAN: the one rule for captured advertisements and for the
// neighbour table. An interface is WAN when it carries a default route (any family, any table
// but the local one; through a next-hop object or group too; or a set of shorter routes that
// together cover the whole address space, as VPN clients install), or when it is a port, slave
// or lower device of a WAN interface (a bridge's port, a bond's slave, a VLAN's parent, a
// macvlan's lower device). Every other interface with a link-layer header is LAN. With no
// default route at all, the interfaces that carried one the last time stay WAN.
//
// The environment (/etc/default/kivo) adds to the rule: KIVO_WAN_INTERFACES names further WAN
// interfaces (the Ethernet carrier of a PPPoE or tunnel WAN, which the kernel does not tie to
// its ppp or tun device), KIVO_LAN_INTERFACES names interfaces that are LAN whatever the
// routes say (an access point whose default route is on its LAN bridge). Names are separated
// by spaces or commas.
//
// Each thread keeps a rule of its own; nothing in it is shared.
#pragma once

#include "UpdComLog.h"
#include "UpdaterNetlink.h"

#include <string>
#include <vector>

inline constexpr const char *UPDATER_WAN_INTERFACES_ENV = "KIVO_WAN_INTERFACES";
inline constexpr const char *UPDATER_LAN_INTERFACES_ENV = "KIVO_LAN_INTERFACES";

struct UpdaterLanSetting {
    std::vector<std::string> wan; // interface names that are WAN, with what lies below them
    std::vector<std::string> lan; // interface names that are LAN whatever the routes say
};

// What the rule decides for one topology; every list sorted and without repeats.
struct UpdaterLanDecision {
    std::vector<int> wan;
    std::vector<int> lan;
    std::vector<int> routed; // interfaces that carry the default route, or the sticky ones
};

struct UpdaterLanRule {
    const char *owner = ""; // starts its log lines ("" or a thread's name and ": ")
    bool stale = true;      // the next refresh dumps the topology again
    bool known = false;     // a refresh has succeeded: wan and lan hold
    bool settingRead = false;
    UpdaterLanSetting setting;
    UpdaterLanDecision decision;
    std::string wanNames; // as last logged
};

// Splits a list of interface names at spaces, tabs and commas; null is an empty list.
std::vector<std::string> UpdaterLanSplitNames(const char *text);

// The rule over a dumped topology: sticky are the interfaces that carried the default route
// before (the last decision's routed). Pure; throws std::bad_alloc only.
UpdaterLanDecision UpdaterLanDecide(const NetlinkTopology &topology, const std::vector<int> &sticky,
                                    const UpdaterLanSetting &setting);

// When the rule is stale (or was never known), dumps the topology and decides again. The
// setting is read from the environment at the first call. Logs at INFO which interfaces count
// as WAN, by name, the first time and whenever that changes. Returns 0, or the errno of the
// failed dump (*step names the step, when step is not null): the rule stays stale and keeps
// what it knew.
int UpdaterLanRuleRefresh(UpdaterLanRule *rule, UpdComLog *log, const char **step = nullptr);

// True when ifindex is a LAN interface by the last decision; false while none is known.
bool UpdaterLanRuleIsLan(const UpdaterLanRule &rule, int ifindex);
