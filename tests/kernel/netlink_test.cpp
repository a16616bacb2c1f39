// The neighbour dump against the real kernel, in the private network namespace of the test.
#include "TestUtil.h"
#include "Updater.h"
#include "UpdaterNetlink.h"
#include "UpdaterNetlinkInternal.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kivotest::Sh;
using kivotest::ShOut;
using Listing = std::vector<std::string>;

// Reads the target of /proc/<pid>/ns/<kind>, which names the namespace the process is in. Two
// processes share a namespace exactly when these strings match. readlink does not terminate the
// buffer, so the string is built from the n bytes it returned. An empty string comes back when the
// link cannot be read.
std::string NamespaceId(const char *pid, const char *kind) {
    char link[256] = "";
    std::string path = std::string("/proc/") + pid + "/ns/" + kind;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// True when the test has network and mount namespaces of its own, so that links, neighbours
// and the tmpfs over /run vanish with it.
bool InPrivateNamespaces() {
    // Both the net and mnt namespaces must be private. An unreadable link of our own counts as not
    // private, and so does one equal to process 1's. For example, a plain shell run gives the same
    // "net:[...]" text for self and for 1, so the function returns false.
    for (const char *kind : {"net", "mnt"}) {
        std::string self = NamespaceId("self", kind);
        if (self.empty() || self == NamespaceId("1", kind)) {
            return false;
        }
    }
    return true;
}

// Set once by KernelEnvironment::SetUp before any test runs, then read by every
// NetlinkKernelTest::SetUp to decide whether to run, skip or fail.
bool privateNamespaces = false;

class KernelEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        privateNamespaces = InPrivateNamespaces();
        // The tmpfs is mounted only in a private mount namespace: elsewhere it would cover the
        // host's own /run.
        if (privateNamespaces) {
            // `ip netns add` leaves its mount point files under /run: keep them in the test.
            ASSERT_EQ(Sh("mount -n -t tmpfs kivonetns /run && mkdir -p /run/netns"), 0);
        }
    }
};

// Registering from a static initializer hands the environment to gtest, which runs its SetUp once
// before the first test. The pointer itself is never read.
[[maybe_unused]] ::testing::Environment *const kernelEnvironment =
    ::testing::AddGlobalTestEnvironment(new KernelEnvironment);

// Renders each MacEntry as "mac ipv6" in array order. A null ipv6 becomes "(null)", so a bad entry
// shows up in a failed comparison instead of being dereferenced.
Listing Listed(const apr_array_header_t *array) {
    Listing out;
    for (int i = 0; i < array->nelts; ++i) {
        const MacEntry &e = APR_ARRAY_IDX(array, i, MacEntry);
        out.push_back(std::string(e.mac) + " " + (e.ipv6 != nullptr ? e.ipv6 : "(null)"));
    }
    return out;
}

// What `ip` reports, in the kernel's order, reduced to the entries the client keeps.
Listing KernelOrder() {
    Listing out;
    // "nud all" lists entries in every state. Each line's first word is the address, and the word
    // after "lladdr" is the MAC. Only REACHABLE or PERMANENT lines are kept. For example,
    // "2001:db8:2::1 dev kvn1 lladdr 02:00:00:00:01:01 PERMANENT" gives "02:00:00:00:01:01
    // 2001:db8:2::1".
    std::istringstream lines(ShOut("ip -6 neigh show nud all"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string address;
        std::string word;
        std::string mac;
        bool kept = false;
        words >> address;
        while (words >> word) {
            if (word == "lladdr") {
                words >> mac;
            } else if (word == "REACHABLE" || word == "PERMANENT") {
                kept = true;
            }
        }
        // Lines without a MAC, such as incomplete or failed entries, are dropped. So are addresses
        // starting with 'f' (fe80::, fd00::, ff02::), mirroring what
        // LinkLocalUniqueLocalAndMulticastAreSkipped expects from the dump.
        if (kept && !mac.empty() && address[0] != 'f') {
            out.push_back(mac + " " + address);
        }
    }
    return out;
}

// Takes its argument by value, so the caller's listing keeps the kernel order for the KernelOrder
// comparison.
Listing Sorted(Listing l) {
    std::sort(l.begin(), l.end());
    return l;
}

class NetlinkKernelTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        // The tests add links and flush neighbour tables, so outside private namespaces they are
        // skipped. In CI they fail instead, so a wrong setup cannot pass as a run of skips.
        if (!privateNamespaces) {
            if (kivotest::InCi()) {
                FAIL() << "kernel tests must run in private network and mount namespaces";
            }
            GTEST_SKIP() << "not in private network and mount namespaces";
        }
        // The pool is made only after the namespace check. TearDown's early return on a null pool_
        // pairs with this order.
        PoolTest::SetUp();
        // The counter gives each test its own names (kvn1/kvn1p/lan1, then kvn2...), so a link or
        // namespace an earlier test left behind cannot make this add fail.
        static int counter = 0;
        ++counter;
        dev_ = "kvn" + std::to_string(counter);
        peer_ = dev_ + "p";
        lan_ = "lan" + std::to_string(counter);
        // Fixed MACs on both ends. The peer's 02:00:00:00:00:02 is what
        // NeighbourLearntByARealPingIsListed expects the kernel to learn.
        ASSERT_EQ(Sh("ip link add " + dev_ + " address 02:00:00:00:00:01 type veth peer name " +
                     peer_ + " address 02:00:00:00:00:02"),
                  0);
        ASSERT_EQ(Sh("ip link set " + dev_ + " up && ip link set " + peer_ + " up"), 0);
        array_ = apr_array_make(pool_, 0, sizeof(MacEntry));
    }

    void TearDown() override {
        if (pool_ == nullptr) {
            return;
        }
        // Errors are discarded because the namespace exists only in the ping test. Both flushes
        // clear entries left on links other than dev_, such as kvlate.
        Sh("ip link del " + dev_ + " 2>/dev/null");
        Sh("ip netns del " + lan_ + " 2>/dev/null");
        Sh("ip -6 neigh flush all 2>/dev/null; ip -4 neigh flush all 2>/dev/null");
        PoolTest::TearDown();
    }

    // Every entry goes onto this test's own veth. The return value is the shell's exit status.
    int Neigh(const std::string &args) { return Sh("ip -6 neigh " + args + " dev " + dev_); }

    // Resetting nelts reuses the array's storage, so each dump starts empty instead of appending
    // to the last one. EXPECT rather than ASSERT lets the listing still be returned and compared.
    Listing Dump() {
        array_->nelts = 0;
        EXPECT_EQ(UpdaterUtilsGetNeighbours(array_), 0);
        return Listed(array_);
    }

    std::string dev_;
    std::string peer_;
    std::string lan_;
    apr_array_header_t *array_ = nullptr;
};

TEST_F(NetlinkKernelTest, EmptyTableGivesAnEmptyList) {
    // A second dump on the same array must also come back empty, so a dump cannot leave entries
    // behind.
    EXPECT_EQ(Dump(), Listing{});
    // The kernel's own multicast entries are there but never listed.
    EXPECT_EQ(Dump(), Listing{});
}

TEST_F(NetlinkKernelTest, OnlyReachableAndPermanentEntriesAreListed) {
    struct Case {
        const char *state;
        const char *address;
        const char *mac;
    };
    // One entry per NUD state that ip accepts. The last three take no lladdr. "replace" adds or
    // overwrites, so no case fails because an entry exists. Only the permanent and reachable rows
    // are expected; noarp, stale, delay and probe have MACs and are still left out.
    const Case cases[] = {
        {"permanent", "2001:db8:2::1", "02:00:00:00:01:01"},
        {"reachable", "2001:db8:2::2", "02:00:00:00:01:02"},
        {"noarp", "2001:db8:2::3", "02:00:00:00:01:03"},
        {"stale", "2001:db8:2::4", "02:00:00:00:01:04"},
        {"delay", "2001:db8:2::5", "02:00:00:00:01:05"},
        {"probe", "2001:db8:2::6", "02:00:00:00:01:06"},
        {"incomplete", "2001:db8:2::7", nullptr},
        {"failed", "2001:db8:2::8", nullptr},
        {"none", "2001:db8:2::9", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        std::string lladdr = c.mac != nullptr ? std::string(" lladdr ") + c.mac : "";
        ASSERT_EQ(Neigh(std::string("replace ") + c.address + lladdr + " nud " + c.state), 0);
    }
    // The sorted comparison checks which entries appear. Comparing the raw listing with
    // KernelOrder checks the dump keeps the kernel's order rather than re-sorting.
    Listing listed = Dump();
    EXPECT_EQ(Sorted(listed),
              (Listing{"02:00:00:00:01:01 2001:db8:2::1", "02:00:00:00:01:02 2001:db8:2::2"}));
    EXPECT_EQ(listed, KernelOrder());
}

TEST_F(NetlinkKernelTest, ProxyEntriesAreNotInTheNeighbourDump) {
    // The kernel reports proxy entries only to a dump that asks for them.
    ASSERT_EQ(Neigh("add proxy 2001:db8:3::1"), 0);
    // The "show proxy" check proves the proxy entries exist, so their absence from the dump is not
    // vacuous.
    ASSERT_EQ(Neigh("add proxy 2001:db8:3::2"), 0);
    ASSERT_EQ(Neigh("add 2001:db8:3::3 lladdr 02:00:00:00:03:03 nud permanent"), 0);
    ASSERT_NE(ShOut("ip -6 neigh show proxy").find("2001:db8:3::1"), std::string::npos);
    EXPECT_EQ(Dump(), Listing{"02:00:00:00:03:03 2001:db8:3::3"});
}

TEST_F(NetlinkKernelTest, LinkLocalUniqueLocalAndMulticastAreSkipped) {
    ASSERT_EQ(Neigh("add fe80::5 lladdr 02:00:00:00:04:01 nud permanent"), 0);
    ASSERT_EQ(Neigh("add fd00::5 lladdr 02:00:00:00:04:02 nud permanent"), 0);
    ASSERT_EQ(Neigh("add ff02::5 lladdr 02:00:00:00:04:03 nud permanent"), 0);
    // A reachable link-local entry shows the prefix filter applies whatever the state.
    ASSERT_EQ(Neigh("add fe80::6 lladdr 02:00:00:00:04:04 nud reachable"), 0);
    ASSERT_EQ(Neigh("add 2001:db8:4::5 lladdr 02:00:00:00:04:05 nud permanent"), 0);
    EXPECT_EQ(Dump(), Listing{"02:00:00:00:04:05 2001:db8:4::5"});
}

TEST_F(NetlinkKernelTest, OneMacWithTwoAddressesGivesTwoEntriesInKernelOrder) {
    ASSERT_EQ(Neigh("add 2001:db8:5::1 lladdr 02:00:00:00:05:01 nud permanent"), 0);
    ASSERT_EQ(Neigh("add 2001:db8:5::2 lladdr 02:00:00:00:05:01 nud permanent"), 0);
    Listing listed = Dump();
    EXPECT_EQ(Sorted(listed),
              (Listing{"02:00:00:00:05:01 2001:db8:5::1", "02:00:00:00:05:01 2001:db8:5::2"}));
    EXPECT_EQ(listed, KernelOrder());
}

TEST_F(NetlinkKernelTest, Ipv4EntriesAreNeverListed) {
    // These IPv4 entries are in listed states, so only the address family keeps them out. The IPv6
    // entry added afterwards shows the dump is not simply returning nothing.
    ASSERT_EQ(Sh("ip -4 neigh add 192.0.2.5 lladdr 02:00:00:00:06:01 nud permanent dev " + dev_),
              0);
    ASSERT_EQ(Sh("ip -4 neigh add 192.0.2.6 lladdr 02:00:00:00:06:02 nud reachable dev " + dev_),
              0);
    EXPECT_EQ(Dump(), Listing{});
    ASSERT_EQ(Neigh("add 2001:db8:6::1 lladdr 02:00:00:00:06:03 nud permanent"), 0);
    EXPECT_EQ(Dump(), Listing{"02:00:00:00:06:03 2001:db8:6::1"});
}

TEST_F(NetlinkKernelTest, TenThousandEntriesAreAllListedInKernelOrder) {
    constexpr int count = 10000;
    kivotest::TempDir dir;
    std::string batch;
    Listing expected;
    // Entry i gets address suffix i+1 in hex and a MAC from i's low three bytes. For example, i =
    // 300 gives "02:00:00:00:01:2c 2001:db8:a::12d". Since count < 65536, the (i >> 16) byte stays
    // 00.
    for (int i = 0; i < count; ++i) {
        char line[160];
        snprintf(line, sizeof line,
                 "neigh add 2001:db8:a::%x lladdr 02:00:00:%02x:%02x:%02x nud permanent dev %s\n",
                 i + 1, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, dev_.c_str());
        batch += line;
        char entry[80];
        snprintf(entry, sizeof entry, "02:00:00:%02x:%02x:%02x 2001:db8:a::%x", (i >> 16) & 0xff,
                 (i >> 8) & 0xff, i & 0xff, i + 1);
        expected.push_back(entry);
    }
    kivotest::WriteAll(dir.file("batch"), batch);
    // One ip process reads the whole batch instead of ten thousand separate shell calls.
    ASSERT_EQ(Sh("ip -batch " + dir.file("batch")), 0);

    Listing listed = Dump();
    // The count is asserted first, so a short or padded listing stops the test before two
    // ten-thousand-line comparisons.
    ASSERT_EQ(listed.size(), static_cast<size_t>(count));
    EXPECT_EQ(Sorted(listed), Sorted(expected));
    EXPECT_EQ(listed, KernelOrder());
}

// Sends one ICMPv6 echo request to address and waits, bounded, for its reply.
bool Ping6(const char *address) {
    // A raw ICMPv6 socket, so the kernel fills in the ICMPv6 checksum. Creating it needs
    // raw-socket privilege, and without it the function returns false.
    UpdComFd fd(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    if (fd.get() < 0) {
        return false;
    }
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address, &to.sin6_addr) != 1) {
        return false;
    }
    icmp6_hdr request{};
    request.icmp6_type = ICMP6_ECHO_REQUEST;
    request.icmp6_id = htons(0x6b76);
    request.icmp6_seq = htons(1);
    if (sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to) < 0) {
        return false;
    }
    // Waits up to 5 s in 200 ms polls. A raw ICMPv6 socket receives every ICMPv6 message,
    // neighbour discovery included, so only an echo reply with this request's id ends the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        icmp6_hdr reply{};
        if (recv(fd.get(), &reply, sizeof reply, 0) >= static_cast<ssize_t>(sizeof reply) &&
            reply.icmp6_type == ICMP6_ECHO_REPLY && reply.icmp6_id == request.icmp6_id) {
            return true;
        }
    }
    return false;
}

TEST_F(NetlinkKernelTest, NeighbourLearntByARealPingIsListed) {
    // The peer is moved into its own namespace, so 2001:db8:1::2 is not a local address. The ping
    // must then leave through dev_ and make the kernel resolve the neighbour. nodad makes both
    // addresses usable at once instead of tentative.
    ASSERT_EQ(Sh("ip netns add " + lan_ + " && ip link set " + peer_ + " netns " + lan_), 0);
    ASSERT_EQ(Sh("ip addr add 2001:db8:1::1/64 dev " + dev_ + " nodad"), 0);
    ASSERT_EQ(Sh("ip -n " + lan_ + " link set lo up && ip -n " + lan_ +
                 " addr add 2001:db8:1::2/64 dev " + peer_ + " nodad && ip -n " + lan_ +
                 " link set " + peer_ + " up"),
              0);
    ASSERT_TRUE(Ping6("2001:db8:1::2"));
    // The REACHABLE check ties the expected listing to a state the dump keeps.
    ASSERT_NE(ShOut("ip -6 neigh show 2001:db8:1::2 dev " + dev_).find("REACHABLE"),
              std::string::npos);
    EXPECT_EQ(Dump(), Listing{"02:00:00:00:00:02 2001:db8:1::2"});
}

TEST_F(NetlinkKernelTest, InterfacesAreMappedByTheFirstDumpOnly) {
    // The first dump builds the process link map. Loopback is interface 1 in a new network
    // namespace.
    Dump();
    NetlinkLinkMap first = NetlinkProcessLinkMap();
    EXPECT_EQ(NetlinkLinkType(first, 1), ARPHRD_LOOPBACK);

    ASSERT_EQ(Sh("ip link add kvlate type veth peer name kvlatep && ip link set kvlate up"), 0);
    // "ip -o" prints "<index>: kvlate...", so the first colon field is the new link's index.
    int lateIndex = std::stoi(ShOut("ip -o link show dev kvlate | cut -d: -f1"));
    ASSERT_EQ(Sh("ip -6 neigh add 2001:db8:7::1 lladdr 02:00:00:00:07:01 nud permanent dev kvlate"),
              0);
    // A neighbour on a link created after the map is still listed, but the map stays the same and
    // has no type (-1) for the late index.
    EXPECT_EQ(Dump(), Listing{"02:00:00:00:07:01 2001:db8:7::1"});
    EXPECT_EQ(NetlinkProcessLinkMap(), first);
    EXPECT_EQ(NetlinkLinkType(NetlinkProcessLinkMap(), lateIndex), -1);
    Sh("ip link del kvlate");
}

// Without a descriptor to spare the dump fails, says where, and the process goes on.
TEST_F(NetlinkKernelTest, SocketFailureIsReturned) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit drops to zero and the hard limit is kept, so the old limit can be
    // restored. With no descriptor allowed, socket() fails with EMFILE.
    rlimit none{0, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const char *step = nullptr;
    int rv = UpdaterUtilsGetNeighbours(array_, nullptr, nullptr, &step);
    NetlinkTopology topology;
    const char *topologyStep = nullptr;
    int topologyRv = UpdaterNetlinkGetTopology(&topology, &topologyStep);
    // The limit is restored before any EXPECT runs, so reporting a failure never runs under the
    // zero limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(rv, EMFILE);
    EXPECT_STREQ(step, "socket");
    EXPECT_EQ(topologyRv, EMFILE);
    EXPECT_STREQ(topologyStep, "socket");
    // Once descriptors are available again the dump succeeds, so the failure leaves nothing
    // behind.
    EXPECT_EQ(UpdaterUtilsGetNeighbours(array_), 0);
}

// Sockets the process holds open.
int OpenSockets() {
    int count = 0;
    // Each /proc/self/fd entry is a link, and sockets read as "socket:[inode]". The error_code
    // overload turns a descriptor closed mid-scan into an empty target instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:")) {
            ++count;
        }
    }
    return count;
}

TEST_F(NetlinkKernelTest, DescriptorIsClosedAfterEachDump) {
    int before = OpenSockets();
    // Twenty dumps: one leaked socket per dump would show up as twenty extra.
    for (int i = 0; i < 20; ++i) {
        Dump();
    }
    EXPECT_EQ(OpenSockets(), before);
}

// The listener's monitor wakes for what the LAN rule reads: links, routes, next-hop objects.
TEST_F(NetlinkKernelTest, MonitorWakesOnLinkRouteAndNexthopChanges) {
    int fd = -1;
    ASSERT_EQ(UpdaterNetlinkOpenRouteMonitor(&fd), 0);
    UpdComFd monitor(fd);
    // Each drain must itself succeed; `changed` tells whether the queued messages held a change
    // the monitor reports.
    auto drained = [&monitor] {
        bool changed = false;
        EXPECT_EQ(UpdaterNetlinkDrainRouteMonitor(monitor.get(), &changed), 0);
        return changed;
    };
    // A link's carrier and state change late (the kernel's link watch): wait for quiet.
    auto quiet = [&monitor, &drained] {
        pollfd p{monitor.get(), POLLIN, 0};
        // Drains until the monitor stays silent for 1.2 s, at most 20 rounds. This keeps late
        // events from one command from counting for the next.
        for (int i = 0; i < 20 && poll(&p, 1, 1200) == 1; ++i) {
            drained();
        }
    };
    auto wakes = [&](const std::string &command) {
        quiet();
        EXPECT_EQ(Sh(command), 0) << command;
        pollfd p{monitor.get(), POLLIN, 0};
        // A command passes only if the monitor becomes readable within 2 s and the drain then
        // reports a change.
        return poll(&p, 1, 2000) == 1 && drained();
    };
    // No IPv6 on the new links: its addresses and routes come late and would wake the
    // monitor for whatever came before them.
    ASSERT_EQ(Sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"), 0);
    EXPECT_TRUE(wakes("ip link add kvmon type veth peer name kvmonp"));
    EXPECT_TRUE(wakes("ip link set kvmon up && ip link set kvmonp up"));
    EXPECT_TRUE(wakes("ip addr add 192.0.2.1/24 dev kvmon"));
    EXPECT_TRUE(wakes("ip route add default via 192.0.2.2"));
    EXPECT_TRUE(wakes("ip nexthop add id 77 dev kvmon"));
    EXPECT_TRUE(wakes("ip nexthop del id 77"));
    // With everything drained, another drain must still succeed and report no change.
    EXPECT_FALSE(drained());
    Sh("ip link del kvmon; sysctl -qw net.ipv6.conf.default.disable_ipv6=0");
}

} // namespace
