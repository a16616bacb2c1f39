// The LAN rule over hand-made topologies: which interfaces are WAN, which LAN.
#include "UpdaterLanRule.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Interfaces by index: 1 lo, 2 eth0, 3 eth1, 4 eth2, 5 br0 (LAN bridge), 6 p1 (its port),
// and whatever a case adds from 7 on.
NetlinkLink Link(int ifindex, const char *name, int master = 0, int lower = 0,
                 const char *kind = "", int type = ARPHRD_ETHER) {
    // Builds one interface record; the defaults give a plain Ethernet device with no master and no
    // lower device.
    NetlinkLink link;
    link.ifindex = ifindex;
    link.name = name;
    link.master = master;
    link.lower = lower;
    link.kind = kind;
    link.type = type;
    // Only ARPHRD_ETHER links are marked link-layer, so lo (loopback), tun0 (ARPHRD_NONE) and ppp0
    // (ARPHRD_PPP) in the cases below get false.
    link.linkLayer = type == ARPHRD_ETHER;
    return link;
}

// Gives every case the same six interfaces, indexes 1 to 6, and lets a case add its own from index
// 7 on.
std::vector<NetlinkLink> Base(std::initializer_list<NetlinkLink> more = {}) {
    std::vector<NetlinkLink> links = {
        Link(1, "lo", 0, 0, "", ARPHRD_LOOPBACK),
        Link(2, "eth0"),
        Link(3, "eth1"),
        Link(4, "eth2"),
        Link(5, "br0", 0, 0, "bridge"),
        Link(6, "p1", 5),
    };
    // The added links go after p1 in the order given, so the vector stays in ascending ifindex
    // order when a case numbers them 7, 8, 9.
    links.insert(links.end(), more);
    return links;
}

NetlinkRoute Route(const char *prefix, int length, std::initializer_list<int> interfaces,
                   uint32_t nexthop = 0) {
    NetlinkRoute route;
    route.family = std::strchr(prefix, ':') != nullptr ? AF_INET6 : AF_INET;
    route.prefixLength = length;
    // inet_pton returns 1 only for a valid address of that family; the prefix is streamed so a bad
    // one is named in the failure.
    EXPECT_EQ(inet_pton(route.family, prefix, route.destination.data()), 1) << prefix;
    // A route lists its hops directly (two for the multipath case), or lists none and refers to a
    // next-hop object by a nonzero id.
    route.interfaces = interfaces;
    route.nexthop = nexthop;
    return route;
}

// A group entry has interface 0 and lists member ids: in the group case, id 50 expands to 41 and
// 42, which are eth0 and eth2.
NetlinkNexthop Nexthop(uint32_t id, int interface, std::initializer_list<uint32_t> group = {}) {
    NetlinkNexthop nexthop;
    nexthop.id = id;
    nexthop.interface = interface;
    nexthop.group = group;
    return nexthop;
}

// Turns the decision's ifindexes into names, keeping their order, so the comparison shows readable
// names.
Names NamesOf(const std::vector<int> &ifindexes, const std::vector<NetlinkLink> &links) {
    Names out;
    for (int ifindex : ifindexes) {
        // An index with no matching link shows as "#" plus the number, e.g. "#9", so a stray index
        // still fails visibly rather than vanishing.
        std::string name = "#" + std::to_string(ifindex);
        for (const NetlinkLink &link : links) {
            if (link.ifindex == ifindex) {
                name = link.name;
            }
        }
        out.push_back(name);
    }
    return out;
}

// Table-driven: each case gives a topology, the previous decision's routed interfaces and the
// named setting, then the expected WAN and LAN names in order.
TEST(LanRuleTest, WanIsTheDefaultRouteAndWhatLiesBelowIt) {
    struct Case {
        const char *name;
        NetlinkTopology topology;
        // Ifindexes carried over from an earlier decision; they decide the WAN only when no
        // default route is present, as the two sticky cases show.
        std::vector<int> sticky;
        // The first brace list names WAN interfaces and the second names LAN ones, e.g. {{"eth1"},
        // {}} makes eth1 WAN beside ppp0.
        UpdaterLanSetting setting;
        Names wan;
        Names lan;
    };
    // The split cases rely on coverage: two /1 halves of one family make a default, as do two /2
    // quarters plus a /1 half, but a /1 with a /2, or halves from two families, leave a gap and
    // make no WAN. lo appears in neither list in any case.
    const Case cases[] = {
        {"one Ethernet WAN",
         {Base(), {Route("0.0.0.0", 0, {2}), Route("192.0.2.0", 24, {5})}, {}},
         {},
         {},
         {"eth0"},
         {"eth1", "eth2", "br0", "p1"}},
        {"IPv6 default only, another table",
         {Base(), {Route("::", 0, {3})}, {}},
         {},
         {},
         {"eth1"},
         {"eth0", "eth2", "br0", "p1"}},
        {"bridged WAN: the bridge and its port",
         {Base({Link(7, "brwan", 0, 0, "bridge"), Link(8, "r0", 7, 0, "veth")}),
          {Route("0.0.0.0", 0, {7})},
          {}},
         {},
         {},
         {"brwan", "r0"},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"bond WAN: the bond and its slaves",
         {Base({Link(7, "bond0", 0, 0, "bond"), Link(8, "s1", 7), Link(9, "s2", 7)}),
          {Route("::", 0, {7})},
          {}},
         {},
         {},
         {"bond0", "s1", "s2"},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"VLAN WAN: its parent is WAN, the LAN VLAN beside it is not",
         {Base({Link(7, "eth0.2", 0, 2, "vlan"), Link(8, "eth0.1", 5, 2, "vlan")}),
          {Route("0.0.0.0", 0, {7})},
          {}},
         {},
         {},
         {"eth0", "eth0.2"},
         {"eth1", "eth2", "br0", "p1", "eth0.1"}},
        {"VLAN on a bond: down to the slaves",
         {Base(
              {Link(7, "bond0", 0, 0, "bond"), Link(8, "bond0.7", 0, 7, "vlan"), Link(9, "s1", 7)}),
          {Route("0.0.0.0", 0, {8})},
          {}},
         {},
         {},
         {"bond0", "bond0.7", "s1"},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"macvlan WAN: its lower device",
         {Base({Link(7, "mv0", 0, 4, "macvlan")}), {Route("::", 0, {7})}, {}},
         {},
         {},
         {"eth2", "mv0"},
         {"eth0", "eth1", "br0", "p1"}},
        {"multipath default: every hop",
         {Base(), {Route("0.0.0.0", 0, {2, 3})}, {}},
         {},
         {},
         {"eth0", "eth1"},
         {"eth2", "br0", "p1"}},
        {"through a next-hop object",
         {Base(), {Route("0.0.0.0", 0, {}, 40)}, {Nexthop(40, 3)}},
         {},
         {},
         {"eth1"},
         {"eth0", "eth2", "br0", "p1"}},
        {"through a next-hop group",
         {Base(),
          {Route("::", 0, {}, 50)},
          {Nexthop(41, 2), Nexthop(42, 4), Nexthop(50, 0, {41, 42})}},
         {},
         {},
         {"eth0", "eth2"},
         {"eth1", "br0", "p1"}},
        {"a next-hop object the dump did not hold adds nothing",
         {Base(), {Route("0.0.0.0", 0, {}, 60)}, {Nexthop(40, 3)}},
         {},
         {},
         {},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"split IPv4 default on a tun device; the LAN's /8 inside a half stays LAN",
         {Base({Link(7, "tun0", 0, 0, "tun", ARPHRD_NONE)}),
          {Route("0.0.0.0", 1, {7}), Route("128.0.0.0", 1, {7}), Route("10.0.0.0", 8, {5})},
          {}},
         {},
         {},
         {"tun0"},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"split IPv6 default",
         {Base(), {Route("::", 1, {3}), Route("8000::", 1, {3})}, {}},
         {},
         {},
         {"eth1"},
         {"eth0", "eth2", "br0", "p1"}},
        {"split default in quarters over two interfaces",
         {Base(),
          {Route("0.0.0.0", 2, {2}), Route("64.0.0.0", 2, {2}), Route("128.0.0.0", 1, {3})},
          {}},
         {},
         {},
         {"eth0", "eth1"},
         {"eth2", "br0", "p1"}},
        {"half a split covers nothing",
         {Base(), {Route("0.0.0.0", 1, {3}), Route("128.0.0.0", 2, {3})}, {}},
         {},
         {},
         {},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"halves of two families cover neither",
         {Base(), {Route("0.0.0.0", 1, {3}), Route("8000::", 1, {3})}, {}},
         {},
         {},
         {},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"no default route: the last WAN stays WAN, with its ports",
         {Base({Link(7, "brwan", 0, 0, "bridge"), Link(8, "r0", 7)}),
          {Route("192.0.2.0", 24, {7})},
          {}},
         {7},
         {},
         {"brwan", "r0"},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"a default route replaces the sticky WAN",
         {Base(), {Route("0.0.0.0", 0, {3})}, {}},
         {2},
         {},
         {"eth1"},
         {"eth0", "eth2", "br0", "p1"}},
        {"named WAN: the Ethernet carrier of a PPPoE link",
         {Base({Link(7, "ppp0", 0, 0, "", ARPHRD_PPP)}), {Route("0.0.0.0", 0, {7})}, {}},
         {},
         {{"eth1"}, {}},
         {"eth1", "ppp0"},
         {"eth0", "eth2", "br0", "p1"}},
        {"named LAN: an access point's default route on its LAN bridge",
         {Base(), {Route("0.0.0.0", 0, {5})}, {}},
         {},
         {{}, {"br0"}},
         {},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
        {"named LAN below a WAN stays LAN",
         {Base({Link(7, "eth0.2", 0, 2, "vlan")}), {Route("0.0.0.0", 0, {7})}, {}},
         {},
         {{}, {"eth0"}},
         {"eth0.2"},
         {"eth0", "eth1", "eth2", "br0", "p1"}},
    };
    for (const Case &c : cases) {
        // Names the failing case in the assertion output, since every case runs inside this one
        // loop.
        SCOPED_TRACE(c.name);
        UpdaterLanDecision decision = UpdaterLanDecide(c.topology, c.sticky, c.setting);
        EXPECT_EQ(NamesOf(decision.wan, c.topology.links), c.wan);
        EXPECT_EQ(NamesOf(decision.lan, c.topology.links), c.lan);
        // Besides exact order against the table, the LAN list must come back in ascending ifindex
        // order.
        EXPECT_TRUE(std::is_sorted(decision.lan.begin(), decision.lan.end()));
    }
}

// The routed list of one decision is meant to be passed as the sticky input of the next.
TEST(LanRuleTest, RoutedInterfacesAreWhatTheNextDecisionKeeps) {
    NetlinkTopology topology{Base(), {Route("::", 0, {2}), Route("0.0.0.0", 0, {2})}, {}};
    UpdaterLanDecision first = UpdaterLanDecide(topology, {}, {});
    // eth0 carries both the IPv6 and the IPv4 default, yet it appears once.
    EXPECT_EQ(first.routed, std::vector<int>{2});
    topology.routes.clear();
    // With every route gone, only the sticky list keeps eth0 as WAN; the third call, with no
    // sticky list, yields no WAN at all.
    UpdaterLanDecision second = UpdaterLanDecide(topology, first.routed, {});
    EXPECT_EQ(second.routed, std::vector<int>{2});
    EXPECT_EQ(second.wan, std::vector<int>{2});
    EXPECT_EQ(UpdaterLanDecide(topology, {}, {}).wan, std::vector<int>{});
}

// A rule whose known flag is false answers false even for an index listed in its LAN.
TEST(LanRuleTest, IsLanOnlyOnceKnown) {
    UpdaterLanRule rule;
    rule.decision.lan = {3, 5};
    EXPECT_FALSE(UpdaterLanRuleIsLan(rule, 3));
    rule.known = true;
    EXPECT_TRUE(UpdaterLanRuleIsLan(rule, 3));
    EXPECT_TRUE(UpdaterLanRuleIsLan(rule, 5));
    EXPECT_FALSE(UpdaterLanRuleIsLan(rule, 4));
    // Index 0 is not in the LAN list, so it is never LAN.
    EXPECT_FALSE(UpdaterLanRuleIsLan(rule, 0));
}

// Spaces, commas and tabs separate names, and runs of them collapse: null, empty and
// separator-only input all give no names.
TEST(LanRuleTest, SettingNamesSplitAtSpacesAndCommas) {
    EXPECT_EQ(UpdaterLanSplitNames(nullptr), Names{});
    EXPECT_EQ(UpdaterLanSplitNames(""), Names{});
    EXPECT_EQ(UpdaterLanSplitNames(" , \t"), Names{});
    EXPECT_EQ(UpdaterLanSplitNames("eth0"), Names{"eth0"});
    // Dots and hyphens stay inside a name, and the doubled comma yields no empty entry.
    EXPECT_EQ(UpdaterLanSplitNames(" eth0.2,ppp0\tbr-lan ,, wg0 "),
              (Names{"eth0.2", "ppp0", "br-lan", "wg0"}));
}

} // namespace
