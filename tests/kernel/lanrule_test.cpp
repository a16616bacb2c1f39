// The LAN rule against the real kernel, in the test's private network namespace: the WAN
// shapes this kernel can build (bridge, macvlan, tun, next-hop objects, split defaults, no
// default route) and the neighbour dump that leaves the WAN's entries out.
#include "TestUtil.h"
#include "Updater.h"
#include "UpdaterLan.h"
#include "UpdaterLanRule.h"

#include <net/if.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kivotest::Sh;
using kivotest::ShOut;

class LanRuleKernelTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(UpdComLogCreate(&log_, dir_.file("kivo.log").c_str(), pool_,
                                  UPDATER_LOG_SIZE_LIMIT, 0, 0),
                  0);
    }
    void TearDown() override {
        // Routes and next hops go with their devices; a veth's peer with it.
        Sh("for l in $(ip -o link show | sed -n 's/^[0-9]*: \\([^:@]*\\).*/\\1/p'); do "
           "[ \"$l\" = lo ] || ip link del \"$l\" 2>/dev/null; done; true");
        Sh("sysctl -qw net.ipv4.nexthop_compat_mode=1");
        UpdComLogClose(log_);
        PoolTest::TearDown();
    }

    // The WAN interfaces after a fresh dump, as the rule logs them.
    std::string Wan(UpdaterLanRule *rule) {
        rule->stale = true;
        const char *step = "";
        int rv = UpdaterLanRuleRefresh(rule, log_, &step);
        EXPECT_EQ(rv, 0) << step;
        return rule->wanNames;
    }
    std::string Wan() {
        UpdaterLanRule rule;
        rule.settingRead = true;
        return Wan(&rule);
    }
    bool IsLan(const UpdaterLanRule &rule, const char *name) {
        int ifindex = static_cast<int>(if_nametoindex(name));
        EXPECT_NE(ifindex, 0) << name;
        return UpdaterLanRuleIsLan(rule, ifindex);
    }
    std::vector<std::string> LogLines(const std::string &part) {
        std::vector<std::string> out;
        std::istringstream lines(kivotest::ReadAll(dir_.file("kivo.log")));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(part) != std::string::npos) {
                out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
            }
        }
        return out;
    }
    void Veth(const std::string &name) {
        ASSERT_EQ(Sh("ip link add " + name + " type veth peer name " + name + "p && ip link set " +
                     name + " up && ip link set " + name + "p up"),
                  0);
    }
    // brwan (port r0) carries the default route; brlan (port l0) is the LAN.
    void BridgedWan() {
        Veth("r0");
        Veth("l0");
        ASSERT_EQ(Sh("ip link add brwan type bridge && ip link set r0 master brwan && "
                     "ip link set brwan up && ip addr add 192.0.2.1/24 dev brwan && "
                     "ip -6 addr add 2001:db8:ff::1/64 dev brwan nodad && "
                     "ip route add default via 192.0.2.2 dev brwan && "
                     "ip link add brlan type bridge && ip link set l0 master brlan && "
                     "ip link set brlan up"),
                  0);
    }

    kivotest::TempDir dir_;
    UpdComLog *log_ = nullptr;
};

TEST_F(LanRuleKernelTest, BridgedWanCountsItsPort) {
    BridgedWan();
    UpdaterLanRule rule;
    rule.settingRead = true;
    EXPECT_EQ(Wan(&rule), "r0 brwan");
    EXPECT_FALSE(IsLan(rule, "brwan"));
    EXPECT_FALSE(IsLan(rule, "r0"));
    // A veth's other end is its peer, not a device below it.
    EXPECT_TRUE(IsLan(rule, "r0p"));
    EXPECT_TRUE(IsLan(rule, "brlan"));
    EXPECT_TRUE(IsLan(rule, "l0"));
    EXPECT_FALSE(IsLan(rule, "lo"));
    EXPECT_EQ(LogLines("WAN interfaces"),
              std::vector<std::string>{"INFO WAN interfaces: r0 brwan"});
}

// A REACHABLE or permanent entry for a listed MAC on the WAN (a peer there can make one with a
// solicitation and a solicited advertisement) never reaches the merge.
TEST_F(LanRuleKernelTest, NeighbourEntryOnTheWanIsLeftOut) {
    BridgedWan();
    ASSERT_EQ(Sh("ip -6 neigh add 2001:db8:ff::66 lladdr 02:00:00:00:00:77 dev brwan "
                 "nud permanent && ip -6 neigh add 2001:db8:1::10 lladdr 02:00:00:00:00:10 "
                 "dev brlan nud permanent"),
              0);
    UpdaterContext ctx{};
    ctx.pool = pool_;
    ctx.log = log_;
    apr_array_header_t *neighbours = apr_array_make(pool_, 4, sizeof(MacEntry));
    ASSERT_EQ(UpdaterUtilsDiscoverNeighbours(&ctx, neighbours), 0);
    std::vector<std::string> listed;
    for (int i = 0; i < neighbours->nelts; ++i) {
        const MacEntry &e = APR_ARRAY_IDX(neighbours, i, MacEntry);
        listed.push_back(std::string(e.mac) + " " + (e.ipv6 != nullptr ? e.ipv6 : "-"));
    }
    EXPECT_EQ(listed, std::vector<std::string>{"02:00:00:00:00:10 2001:db8:1::10"});
    const std::string wanIndex = std::to_string(if_nametoindex("brwan"));
    EXPECT_EQ(LogLines("02:00:00:00:00:77"),
              std::vector<std::string>{"DEBUG Neighbour 02:00:00:00:00:77 2001:db8:ff::66 "
                                       "ignored: interface " +
                                       wanIndex + " is not on the LAN"});
}

TEST_F(LanRuleKernelTest, MacvlanWanCountsItsLowerDevice) {
    Veth("w0");
    ASSERT_EQ(Sh("ip link add mv0 link w0 type macvlan mode bridge && ip link set mv0 up && "
                 "ip -6 route add default dev mv0"),
              0);
    EXPECT_EQ(Wan(), "w0 mv0");
}

TEST_F(LanRuleKernelTest, TunWanAndItsNamedCarrier) {
    if (access("/dev/net/tun", F_OK) != 0) {
        if (kivotest::InCi()) {
            FAIL() << "no /dev/net/tun";
        }
        GTEST_SKIP() << "no /dev/net/tun";
    }
    Veth("c0");
    ASSERT_EQ(Sh("ip tuntap add dev kt0 mode tun && ip link set kt0 up && "
                 "ip route add default dev kt0"),
              0);
    UpdaterLanRule rule;
    rule.settingRead = true;
    EXPECT_EQ(Wan(&rule), "kt0");
    EXPECT_FALSE(IsLan(rule, "kt0"));
    EXPECT_TRUE(IsLan(rule, "c0"));

    // The kernel does not tie a tunnel to the Ethernet it runs over: the setting does.
    UpdaterLanRule named;
    named.settingRead = true;
    named.setting.wan = {"c0"};
    EXPECT_EQ(Wan(&named), "c0 kt0");
    EXPECT_FALSE(IsLan(named, "c0"));
    EXPECT_TRUE(IsLan(named, "c0p"));
}

TEST_F(LanRuleKernelTest, DefaultRoutesThroughNexthopObjects) {
    Veth("n1");
    Veth("n2");
    Veth("n3");
    // Without compatibility the routes name only the object, never an interface.
    ASSERT_EQ(Sh("sysctl -qw net.ipv4.nexthop_compat_mode=0 && "
                 "ip addr add 192.0.2.1/24 dev n1 && ip addr add 198.51.100.1/24 dev n2 && "
                 "ip nexthop add id 10 via 192.0.2.2 dev n1 && "
                 "ip nexthop add id 11 via 198.51.100.2 dev n2 && "
                 "ip nexthop add id 20 group 10/11 && ip route add default nhid 20 && "
                 "ip -6 nexthop add id 30 dev n3 && ip -6 route add default nhid 30"),
              0);
    ASSERT_EQ(ShOut("ip route show default"), "default nhid 20 \n");
    EXPECT_EQ(Wan(), "n1 n2 n3");
}

TEST_F(LanRuleKernelTest, SplitDefaultsCoverTheDefault) {
    Veth("s4");
    Veth("s6");
    Veth("lan");
    ASSERT_EQ(Sh("ip route add 10.0.0.0/8 dev lan && ip route add 0.0.0.0/1 dev s4"), 0);
    EXPECT_EQ(Wan(), "none");
    ASSERT_EQ(Sh("ip route add 128.0.0.0/1 dev s4 && ip -6 route add ::/1 dev s6"), 0);
    EXPECT_EQ(Wan(), "s4");
    ASSERT_EQ(Sh("ip -6 route add 8000::/1 dev s6"), 0);
    UpdaterLanRule rule;
    rule.settingRead = true;
    EXPECT_EQ(Wan(&rule), "s4 s6");
    EXPECT_TRUE(IsLan(rule, "lan"));
}

TEST_F(LanRuleKernelTest, WithoutADefaultRouteTheLastWanStaysWan) {
    Veth("w1");
    Veth("w2");
    UpdaterLanRule rule;
    rule.settingRead = true;
    EXPECT_EQ(Wan(&rule), "none");
    ASSERT_EQ(Sh("ip -6 route add default dev w1"), 0);
    EXPECT_EQ(Wan(&rule), "w1");
    ASSERT_EQ(Sh("ip -6 route del default dev w1"), 0);
    EXPECT_EQ(Wan(&rule), "w1");
    EXPECT_EQ(Wan(&rule), "w1");
    EXPECT_FALSE(IsLan(rule, "w1"));
    ASSERT_EQ(Sh("ip route add default dev w2"), 0);
    EXPECT_EQ(Wan(&rule), "w2");
    EXPECT_TRUE(IsLan(rule, "w1"));
    // Logged at the first dump and at each change only.
    EXPECT_EQ(LogLines("WAN interfaces"),
              (std::vector<std::string>{"INFO WAN interfaces: none", "INFO WAN interfaces: w1",
                                        "INFO WAN interfaces: w2"}));
}

// The single-NIC router: WAN on VLAN 2, LAN on VLAN 1 in a bridge, one parent. Needs 802.1Q
// (the ARM machine's kernel loads it; this one may have none).
TEST_F(LanRuleKernelTest, VlanWanBesideAVlanLanOnOneParent) {
    Veth("e0");
    if (Sh("ip link add link e0 name e0.2 type vlan id 2 2>/dev/null") != 0) {
        GTEST_SKIP() << "no 802.1Q in this kernel";
    }
    ASSERT_EQ(Sh("ip link add link e0 name e0.1 type vlan id 1 && ip link set e0.2 up && "
                 "ip link add brlan type bridge && ip link set e0.1 master brlan && "
                 "ip link set e0.1 up && ip link set brlan up && "
                 "ip -6 addr add 2001:db8:ff::1/64 dev e0.2 nodad && "
                 "ip -6 route add default via 2001:db8:ff::2 dev e0.2"),
              0);
    UpdaterLanRule rule;
    rule.settingRead = true;
    EXPECT_EQ(Wan(&rule), "e0 e0.2");
    EXPECT_FALSE(IsLan(rule, "e0"));
    EXPECT_FALSE(IsLan(rule, "e0.2"));
    EXPECT_TRUE(IsLan(rule, "e0.1"));
    EXPECT_TRUE(IsLan(rule, "brlan"));

    ASSERT_EQ(Sh("ip -6 neigh add 2001:db8:ff::66 lladdr 02:00:00:00:00:77 dev e0.2 "
                 "nud permanent && ip -6 neigh add 2001:db8:1::10 lladdr 02:00:00:00:00:10 "
                 "dev brlan nud permanent"),
              0);
    UpdaterContext ctx{};
    ctx.pool = pool_;
    ctx.log = log_;
    apr_array_header_t *neighbours = apr_array_make(pool_, 4, sizeof(MacEntry));
    ASSERT_EQ(UpdaterUtilsDiscoverNeighbours(&ctx, neighbours), 0);
    ASSERT_EQ(neighbours->nelts, 1);
    EXPECT_STREQ(APR_ARRAY_IDX(neighbours, 0, MacEntry).mac, "02:00:00:00:00:10");
}

} // namespace
