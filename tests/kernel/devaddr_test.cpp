// The router's addresses and which of them face the LAN, read from the real kernel in the
// test's private network namespace.
#include "TestUtil.h"
#include "UpdaterLan.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <string>

namespace {

using kivotest::Sh;

// readlink writes no terminating NUL, so the string is built from the returned length; "" when the
// link cannot be read.
std::string NetNamespace(const char *pid) {
    char link[128] = "";
    std::string path = std::string("/proc/") + pid + "/ns/net";
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Links made here must vanish with the test.
bool InPrivateNetNamespace() {
    // The test's namespace differs from that of pid 1.
    std::string self = NetNamespace("self");
    return !self.empty() && self != NetNamespace("1");
}

// A failed parse is reported with its text. ifindex 0 is the default, and 876 and 877 show that a
// nonzero index must be the prefix's own interface.
bool IsDevice(const UpdaterRouterAddresses &router, const char *text, int ifindex = 0) {
    in6_addr address{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
    return UpdaterIsDeviceAddress(address, router, ifindex);
}

// Two LAN links (one of them on a bridge) and a WAN link whose default route is IPv6 only.
TEST(RouterAddressesTest, LanPrefixesExceptTheDefaultRoutesInterface) {
    if (!InPrivateNetNamespace()) {
        GTEST_SKIP() << "needs the test namespace (run through ctest)";
    }
    ASSERT_EQ(
        Sh("ip link add l0 type veth peer name l0p && ip link set l0 up && ip link set l0p up "
           "&& ip addr add 2001:db8:1::1/64 dev l0 nodad "
           "&& ip link add br0 type bridge && ip link set br0 up "
           "&& ip link add l1 type veth peer name l1p && ip link set l1 master br0 "
           "&& ip link set l1 up && ip link set l1p up "
           "&& ip addr add 2001:db8:2::1/56 dev br0 nodad "
           "&& ip link add w0 type veth peer name w0p && ip link set w0 up "
           "&& ip link set w0p up && ip addr add 2001:db8:a::1/64 dev w0 nodad "
           "&& ip -6 route add default via 2001:db8:a::ffff dev w0"),
        0);
    UpdaterLanRule rule;
    // The rule comes from a fresh kernel dump without a log; the router addresses are then
    // classified against it.
    ASSERT_EQ(UpdaterLanRuleRefresh(&rule, nullptr), 0);
    UpdaterRouterAddresses router;
    ASSERT_EQ(UpdaterGetRouterAddresses(&router, rule), 0);
    const int l0 = static_cast<int>(if_nametoindex("l0"));
    const int br0 = static_cast<int>(if_nametoindex("br0"));
    const int w0 = static_cast<int>(if_nametoindex("w0"));
    int seen = 0;
    // Addresses other than the three set up, such as link-local ones, are skipped; seen counts the
    // matches.
    for (const UpdaterIfAddress &own : router) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &own.address, text, sizeof text);
        SCOPED_TRACE(text);
        if (std::string(text) == "2001:db8:1::1") {
            EXPECT_EQ(own.ifindex, l0);
            EXPECT_EQ(own.prefixLength, 64u);
            EXPECT_TRUE(own.lan);
            ++seen;
        } else if (std::string(text) == "2001:db8:2::1") {
            EXPECT_EQ(own.ifindex, br0);
            EXPECT_EQ(own.prefixLength, 56u);
            EXPECT_TRUE(own.lan);
            ++seen;
        } else if (std::string(text) == "2001:db8:a::1") {
            EXPECT_EQ(own.ifindex, w0);
            EXPECT_FALSE(own.lan) << "the default route's interface";
            ++seen;
        }
    }
    EXPECT_EQ(seen, 3);

    EXPECT_TRUE(IsDevice(router, "2001:db8:1::55"));
    // 2001:db8:2:ff::55 still lies inside br0's /56, which covers 2001:db8:2:0:: through
    // 2001:db8:2:ff::.
    EXPECT_TRUE(IsDevice(router, "2001:db8:2:ff::55"));
    EXPECT_TRUE(IsDevice(router, "2001:db8:2::55", br0));
    EXPECT_FALSE(IsDevice(router, "2001:db8:2::55", l0));
    // w0 carries the default route, so its prefix is not LAN even though 2001:db8:a::55 falls in
    // it.
    EXPECT_FALSE(IsDevice(router, "2001:db8:a::55")) << "the WAN's prefix";
    EXPECT_FALSE(IsDevice(router, "2001:db8:1::1")) << "the router's own";
    EXPECT_FALSE(IsDevice(router, "2001:db8:a::1")) << "the router's own";
    // Inside no configured prefix at all.
    EXPECT_FALSE(IsDevice(router, "2001:db8:3::55"));
    // Runs only when no ASSERT above ended the test; deleting each veth also removes its peer.
    Sh("ip link del l0; ip link del l1; ip link del br0; ip link del w0");
}

} // namespace
