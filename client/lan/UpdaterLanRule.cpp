/*
 * Decides which interfaces face the WAN and which face the LAN from a dumped netlink topology.
 * UpdaterLanDecide gathers the interfaces of default routes and of split defaults. When there are
 * none, it falls back to the previous routed set. It then adds the configured WAN names, removes
 * the configured LAN names, and spreads WAN status down through masters and lower devices until
 * nothing changes; LAN is every other link-layer or LAN-named interface. UpdaterLanRuleRefresh
 * caches that decision in an UpdaterLanRule and dumps again only when the rule is stale or
 * unknown, and UpdaterLanRuleIsLan answers from the cached, sorted LAN list.
 */
#include "UpdaterLanRule.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <utility>

namespace {

// Shorter routes count towards a split default only up to this length: a default split in
// halves or quarters, not a LAN's own prefix inside one of them.
constexpr int SPLIT_MAX_LENGTH = 8;

// Sorted and without repeats, as UpdaterLanDecision promises and UpdaterLanRuleIsLan's binary
// search needs.
void SortUnique(std::vector<int> *list) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
}

// The interfaces a route leaves through, its next-hop object (or that group's members)
// included.
void AddRouteInterfaces(const NetlinkRoute &route,
                        const std::map<uint32_t, const NetlinkNexthop *> &nexthops,
                        std::vector<int> *out) {
    // A next-hop id absent from the dump adds nothing beyond the route's own interfaces, and an
    // object interface of 0 or less is skipped.
    for (int ifindex : route.interfaces) {
        out->push_back(ifindex);
    }
    if (route.nexthop == 0) {
        return;
    }
    auto found = nexthops.find(route.nexthop);
    if (found == nexthops.end()) {
        return;
    }
    const NetlinkNexthop &object = *found->second;
    if (object.interface > 0) {
        out->push_back(object.interface);
    }
    // Groups hold plain next hops only: one level.
    for (uint32_t member : object.group) {
        auto hop = nexthops.find(member);
        if (hop != nexthops.end() && hop->second->interface > 0) {
            out->push_back(hop->second->interface);
        }
    }
}

// The inclusive range of first-byte values, 0 to 255, that a route covers.
struct Range {
    unsigned first;
    unsigned last;
    const NetlinkRoute *route;
};

// The routes of family that together cover the whole address space (from the first byte's
// view), when they do; none otherwise. A route inside another one is no part of the split.
std::vector<const NetlinkRoute *> SplitDefault(const std::vector<NetlinkRoute> &routes,
                                               int family) {
    std::vector<Range> ranges;
    for (const NetlinkRoute &route : routes) {
        if (route.family != family || route.prefixLength < 1 ||
            route.prefixLength > SPLIT_MAX_LENGTH) {
            continue;
        }
        unsigned span = 1u << (SPLIT_MAX_LENGTH - route.prefixLength);
        unsigned first = route.destination[0] & ~(span - 1) & 0xffu;
        ranges.push_back(Range{first, first + span - 1, &route});
    }
    std::vector<Range> outer;
    for (const Range &range : ranges) {
        // Only a strictly wider range counts as containing another, so two routes with the same
        // range are both kept.
        bool inside = std::any_of(ranges.begin(), ranges.end(), [&range](const Range &other) {
            return other.first <= range.first && range.last <= other.last &&
                   other.last - other.first > range.last - range.first;
        });
        if (!inside) {
            outer.push_back(range);
        }
    }
    // One flag per first-byte value; the split holds only when all 256 are set, so the two /1
    // routes qualify while a lone /1 gives no split.
    std::vector<bool> covered(1u << SPLIT_MAX_LENGTH, false);
    for (const Range &range : outer) {
        for (unsigned i = range.first; i <= range.last; ++i) {
            covered[i] = true;
        }
    }
    std::vector<const NetlinkRoute *> split;
    if (outer.empty() || std::find(covered.begin(), covered.end(), false) != covered.end()) {
        return split;
    }
    for (const Range &range : outer) {
        split.push_back(range.route);
    }
    return split;
}

bool Named(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Space-separated names, "#n" for an index without a link, and "none" for an empty list; compared
// as text to tell whether the WAN set changed.
std::string WanNames(const UpdaterLanDecision &decision, const NetlinkTopology &topology) {
    std::string text;
    for (int ifindex : decision.wan) {
        auto link = std::find_if(
            topology.links.begin(), topology.links.end(),
            [ifindex](const NetlinkLink &candidate) { return candidate.ifindex == ifindex; });
        text += text.empty() ? "" : " ";
        text += link != topology.links.end() ? link->name : "#" + std::to_string(ifindex);
    }
    return text.empty() ? "none" : text;
}

} // namespace

std::vector<std::string> UpdaterLanSplitNames(const char *text) {
    std::vector<std::string> names;
    if (text == nullptr) {
        return names;
    }
    std::string current;
    // Runs of separators collapse: "eth0,, ppp0" gives eth0 and ppp0.
    for (const char *p = text;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == ',' || *p == '\n') {
            if (!current.empty()) {
                names.push_back(current);
                current.clear();
            }
            if (*p == '\0') {
                break;
            }
            continue;
        }
        current += *p;
    }
    return names;
}

UpdaterLanDecision UpdaterLanDecide(const NetlinkTopology &topology, const std::vector<int> &sticky,
                                    const UpdaterLanSetting &setting) {
    std::map<uint32_t, const NetlinkNexthop *> nexthops;
    for (const NetlinkNexthop &nexthop : topology.nexthops) {
        nexthops.emplace(nexthop.id, &nexthop);
    }
    UpdaterLanDecision decision;
    for (const NetlinkRoute &route : topology.routes) {
        if (route.prefixLength == 0) {
            AddRouteInterfaces(route, nexthops, &decision.routed);
        }
    }
    for (int family : {AF_INET, AF_INET6}) {
        for (const NetlinkRoute *route : SplitDefault(topology.routes, family)) {
            AddRouteInterfaces(*route, nexthops, &decision.routed);
        }
    }
    SortUnique(&decision.routed);
    // With no default route at all, the previous routed set stands in, keeping those interfaces
    // WAN.
    if (decision.routed.empty()) {
        decision.routed = sticky;
    }

    std::set<int> lanNamed;
    std::vector<int> wan = decision.routed;
    for (const NetlinkLink &link : topology.links) {
        // LAN names are tested first, so a name in both lists counts as LAN and is never made WAN.
        if (Named(setting.lan, link.name)) {
            lanNamed.insert(link.ifindex);
        } else if (Named(setting.wan, link.name)) {
            wan.push_back(link.ifindex);
        }
    }
    std::set<int> isWan;
    for (int ifindex : wan) {
        // A routed interface named LAN is left out of WAN.
        if (lanNamed.count(ifindex) == 0) {
            isWan.insert(ifindex);
        }
    }
    // Down the stack: ports and slaves of a WAN master, the lower device of a WAN VLAN or
    // macvlan, and so on to the bottom.
    for (bool grew = true; grew;) {
        // Repeated until a pass adds nothing: each pass marks ports of WAN masters and lowers of
        // WAN devices, and one may expose the next, as a bridge's bond port whose slaves follow
        // later. LAN-named interfaces are never added.
        grew = false;
        for (const NetlinkLink &link : topology.links) {
            if (lanNamed.count(link.ifindex) != 0 || isWan.count(link.ifindex) != 0) {
                continue;
            }
            if (link.master != 0 && isWan.count(link.master) != 0) {
                isWan.insert(link.ifindex);
                grew = true;
            }
        }
        for (const NetlinkLink &link : topology.links) {
            if (link.lower != 0 && isWan.count(link.ifindex) != 0 &&
                lanNamed.count(link.lower) == 0 && isWan.count(link.lower) == 0) {
                isWan.insert(link.lower);
                grew = true;
            }
        }
    }
    decision.wan.assign(isWan.begin(), isWan.end());
    for (const NetlinkLink &link : topology.links) {
        // Interfaces without a link-layer header, such as ppp or tun devices, are LAN only when
        // named.
        bool lan = lanNamed.count(link.ifindex) != 0 || link.linkLayer;
        if (lan && isWan.count(link.ifindex) == 0) {
            decision.lan.push_back(link.ifindex);
        }
    }
    SortUnique(&decision.lan);
    return decision;
}

int UpdaterLanRuleRefresh(UpdaterLanRule *rule, UpdComLog *log, const char **step) {
    if (rule == nullptr) {
        return EINVAL;
    }
    // A known, fresh rule is returned as it stands; callers force a new dump by setting stale.
    if (!rule->stale && rule->known) {
        return 0;
    }
    try {
        // The environment is read once per rule; later changes to it are not seen.
        if (!rule->settingRead) {
            rule->setting.wan = UpdaterLanSplitNames(getenv(UPDATER_WAN_INTERFACES_ENV));
            rule->setting.lan = UpdaterLanSplitNames(getenv(UPDATER_LAN_INTERFACES_ENV));
            rule->settingRead = true;
        }
        // Cleared first: a change announced during the dump marks the rule stale again.
        rule->stale = false;
        NetlinkTopology topology;
        int rv = UpdaterNetlinkGetTopology(&topology, step);
        // On failure the rule is stale again and keeps its previous decision and names.
        if (rv != 0) {
            rule->stale = true;
            return rv;
        }
        // The previous routed set is passed as sticky, which lets a topology with no default route
        // reuse it.
        UpdaterLanDecision decision =
            UpdaterLanDecide(topology, rule->decision.routed, rule->setting);
        std::string names = WanNames(decision, topology);
        // The first success always logs, even when the list is empty and reads "none".
        if (!rule->known || names != rule->wanNames) {
            UpdComLogWrite(log, UPDCOM_LOG_INFO, "%sWAN interfaces: %s\n", rule->owner,
                           names.c_str());
            rule->wanNames = std::move(names);
        }
        rule->decision = std::move(decision);
        rule->known = true;
    } catch (const std::bad_alloc &) {
        // An allocation failure likewise leaves the rule stale with its earlier decision.
        rule->stale = true;
        if (step != nullptr) {
            *step = "memory";
        }
        return ENOMEM;
    }
    return 0;
}

bool UpdaterLanRuleIsLan(const UpdaterLanRule &rule, int ifindex) {
    return rule.known &&
           std::binary_search(rule.decision.lan.begin(), rule.decision.lan.end(), ifindex);
}
