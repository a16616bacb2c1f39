// The advertisement listener against the real kernel: a veth pair from this namespace (the
// router) to a "lan" namespace, another to a "wan" namespace for the tests that need the
// internet side (plain or behind a bridge), real and crafted frames, the socket the listener
// holds, and the stop at shutdown.
#include "NaTestContext.h"
#include "UpdaterLan.h"
#include "UpdaterRecvNAInternal.h"

#include <apr_portable.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using kivotest::Mac;
using kivotest::MacText;
using Clock = std::chrono::steady_clock;
using Frame = std::vector<unsigned char>;

constexpr Mac kRouterMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kLanMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr const char *kLanAddress = "2001:db8:1::2";

const char *const kSetUp = "ip netns add lan"
                           " && ip link add r0 type veth peer name l0 netns lan"
                           " && ip link set r0 address 02:00:00:00:00:01"
                           " && ip -n lan link set l0 address 02:00:00:00:00:02"
                           " && ip addr add 2001:db8:1::1/64 dev r0 nodad"
                           " && ip -n lan addr add 2001:db8:1::2/64 dev l0 nodad"
                           " && ip -n lan link set lo up"
                           " && ip link set r0 up && ip -n lan link set l0 up";

// Polls cond every 20 ms for at most limit.
bool WaitFor(const std::function<bool()> &cond,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Makes a socket inside the named namespace: a socket keeps the namespace it was made in, so
// a short-lived thread enters the namespace only to make it. -1 on failure.
int SocketIn(const std::string &ns, int domain, int type, int protocol) {
    int fd = -1;
    std::thread maker([&] {
        int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) {
            return;
        }
        if (setns(nsFd, CLONE_NEWNET) == 0) {
            fd = socket(domain, type | SOCK_CLOEXEC, protocol);
        }
        close(nsFd);
    });
    maker.join();
    return fd;
}

// The index of an interface of the named namespace.
int IndexIn(const std::string &ns, const std::string &name) {
    std::string out = kivotest::ShOut("ip -n " + ns + " -o link show " + name + " | cut -d: -f1");
    return std::atoi(out.c_str());
}

// Sends whole frames out of one interface of a namespace through a packet socket.
class NsSender {
  public:
    NsSender() = default;
    NsSender(const NsSender &) = delete;
    NsSender &operator=(const NsSender &) = delete;
    ~NsSender() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool Open(const std::string &ns, const std::string &ifname) {
        fd_ = SocketIn(ns, AF_PACKET, SOCK_RAW, 0);
        ifindex_ = IndexIn(ns, ifname);
        return fd_ >= 0 && ifindex_ > 0;
    }

    bool Send(const Frame &frame, size_t length) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = ifindex_;
        std::memcpy(&to.sll_protocol, &frame[12], 2);
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, frame.data(), 6);
        return sendto(fd_, frame.data(), length, 0, reinterpret_cast<const sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(length);
    }
    bool Send(const Frame &frame) { return Send(frame, frame.size()); }

  private:
    int fd_ = -1;
    int ifindex_ = 0;
};

// One ICMPv6 echo request from the router side; the reply is not waited for.
bool Ping6(const char *address) {
    int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &to.sin6_addr);
    icmp6_hdr echo{};
    echo.icmp6_type = ICMP6_ECHO_REQUEST;
    echo.icmp6_id = htons(0x4b49);
    bool sent = sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to) == static_cast<ssize_t>(sizeof echo);
    close(fd);
    return sent;
}

// An advertisement from the lan side to the router with the device's MAC in the option.
Frame FromLan(const char *target, const Mac &device) {
    return kivotest::NaFrame(target, kLanMac, device, 2, kRouterMac);
}

// The frame after edit, with its checksum made right again.
Frame Edited(Frame f, const std::function<void(Frame &)> &edit) {
    edit(f);
    kivotest::SetChecksum(f);
    return f;
}

// Every MAC that the tests below advertise: the device list the listener is handed.
std::vector<std::string> ListedMacs() {
    std::vector<std::string> macs = {MacText(kLanMac), "02:00:00:00:09:99", "02:00:00:00:0b:01",
                                     "02:dd:ee:ff:11:22"};
    for (unsigned i = 0; i < 256; ++i) {
        for (unsigned group : {0x0a, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}) {
            macs.push_back(MacText(
                {0x02, 0, 0, 0, static_cast<unsigned char>(group), static_cast<unsigned char>(i)}));
        }
    }
    return macs;
}

// The frame with an 802.1Q tag after the Ethernet addresses.
Frame Tagged(const Frame &plain) {
    Frame tagged(plain.size() + 4);
    const unsigned char tag[] = {0x81, 0x00, 0x00, 0x07};
    std::memcpy(tagged.data(), plain.data(), 12);
    std::memcpy(tagged.data() + 12, tag, sizeof tag);
    std::memcpy(tagged.data() + 16, plain.data() + 12, plain.size() - 12);
    return tagged;
}

void NoOp(int) {}

class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // These tests make links and routes and switch forwarding on: never outside the
        // namespace that CTest makes for them.
        if (!kivotest::InTestNamespace()) {
            GTEST_SKIP() << "runs only in its own namespace (through ctest)";
        }
        ctx_.Init();
        ASSERT_EQ(UpdaterCreateNaWakeFd(&ctx_.get()->listener.naWakeFd), 0);
        if (kivotest::Sh(kSetUp) != 0) {
            kivotest::Sh("ip link del r0 2>/dev/null; ip netns del lan 2>/dev/null");
            if (kivotest::InCi()) {
                FAIL() << "cannot make the veth pair to the lan namespace";
            }
            GTEST_SKIP() << "needs CAP_NET_ADMIN to make a veth pair";
        }
        netnsMade_ = true;
        ASSERT_TRUE(lan_.Open("lan", "l0"));
        ctx_.List(ListedMacs());
        ASSERT_EQ(UpdComThreadCreate(&thread_, UpdaterRecvNA, ctx_.get(), ctx_.get()->pool), 0);
    }

    void TearDown() override {
        if (thread_ != nullptr) {
            Stop();
        }
        if (netnsMade_) {
            // Deleting the link removes both ends at once; a namespace's own clean-up runs
            // later, and its veth end would still hold the name when the next test starts.
            kivotest::Sh("ip link del r0 2>/dev/null");
            kivotest::Sh("ip netns del lan");
        }
        if (wanMade_) {
            kivotest::Sh("ip link del w0 2>/dev/null; ip link del brwan 2>/dev/null; ip link del "
                         "wx0 2>/dev/null");
            kivotest::Sh("ip netns del wan");
        }
    }

    // A "wan" namespace behind w0, the internet side: it reaches the lan through the router.
    // Bridged: w0 is the port of a bridge brwan, which holds the router's wan address.
    void MakeWan(bool bridged = false) {
        const std::string wanSide = bridged ? "brwan" : "w0";
        const std::string setUp =
            std::string("ip netns add wan"
                        " && ip link add w0 type veth peer name w1 netns wan"
                        " && ip link set w0 address 02:00:00:00:00:03"
                        " && ip -n wan link set w1 address 02:00:00:00:00:04") +
            (bridged ? " && ip link add brwan type bridge && ip link set w0 master brwan"
                       " && ip link set brwan up"
                     : "") +
            " && ip addr add 2001:db8:ff::1/64 dev " + wanSide +
            " nodad"
            " && ip -n wan addr add 2001:db8:ff::2/64 dev w1 nodad"
            " && ip -n wan link set lo up"
            " && ip link set w0 up && ip -n wan link set w1 up"
            " && ip -n wan route add 2001:db8:1::/64 via 2001:db8:ff::1"
            " && ip -n lan route add default via 2001:db8:1::1"
            " && sysctl -qw net.ipv6.conf.all.forwarding=1";
        wanMade_ = true;
        ASSERT_EQ(kivotest::Sh(setUp), 0);
        ASSERT_TRUE(wan_.Open("wan", "w1"));
    }

    // Resumes the listener and waits until its socket sees frames from the lan side.
    void StartAndSync() {
        ASSERT_EQ(UpdComThreadResume(thread_), 0);
        const Mac probe = {0x02, 0x00, 0x00, 0x00, 0x09, 0x99};
        const auto frame = FromLan("2001:db8:1::999", probe);
        ASSERT_TRUE(WaitFor([&] {
            lan_.Send(frame);
            return ctx_.Value(MacText(probe).c_str()) != nullptr;
        })) << ctx_.Log();
    }

    // Sends a stored advertisement after whatever was sent before and waits for it: frames
    // from one interface reach the socket in order, so everything before it was handled.
    void Marker() {
        ++markers_;
        const Mac mac = {0x02, 0x00, 0x00, 0x00, 0x0a, static_cast<unsigned char>(markers_)};
        const std::string target = "2001:db8:1::a" + std::to_string(markers_);
        ASSERT_TRUE(lan_.Send(FromLan(target.c_str(), mac)));
        ASSERT_TRUE(WaitFor([&] { return ctx_.Stored(MacText(mac)) == target; })) << ctx_.Log();
    }

    // Signals the wake-up as shutdown does and stops the thread; returns the stop's duration.
    std::chrono::milliseconds Stop() {
        const uint64_t one = 1;
        EXPECT_EQ(write(ctx_.get()->listener.naWakeFd, &one, sizeof one),
                  static_cast<ssize_t>(sizeof one));
        const auto start = Clock::now();
        EXPECT_EQ(UpdComThreadStop(thread_), 0);
        thread_ = nullptr;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    kivotest::NaTestContext ctx_;
    NsSender lan_;
    NsSender wan_;
    UpdComThread *thread_ = nullptr;
    bool netnsMade_ = false;
    bool wanMade_ = false;
    int markers_ = 0;
};

TEST_F(ListenerTest, LearnsTheAdvertisementThatAnswersAPing) {
    ASSERT_EQ(UpdComThreadResume(thread_), 0);
    // Until the listener's socket is up the answer may be missed, and a neighbour the router
    // already knows is not solicited again: forget it before every new ping.
    EXPECT_TRUE(WaitFor([&] {
        kivotest::Sh("ip -6 neigh flush dev r0");
        Ping6(kLanAddress);
        return WaitFor([&] { return ctx_.Stored(MacText(kLanMac)) == kLanAddress; },
                       std::chrono::milliseconds(300));
    })) << ctx_.Log();
    // A multicast solicitation is answered with the target link-layer address option.
    EXPECT_NE(ctx_.Log().find("UpdaterRecvNA: Neighbor advertisement MAC address: "
                              "02:00:00:00:00:02\n"),
              std::string::npos);
}

TEST_F(ListenerTest, CraftedAdvertisements) {
    StartAndSync();
    const Mac source = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x01};
    const Mac option = {0x02, 0xdd, 0xee, 0xff, 0x11, 0x22};
    struct Case {
        const char *name;
        Frame frame;
        const char *mac;
        const char *stored; // null: no entry for mac
        bool handled;       // false: the message never reaches the handler
    };
    const Case cases[] = {
        {"the target link-layer address option",
         kivotest::NaFrame("2001:db8:1::86", source, option, 2, kRouterMac), "02:dd:ee:ff:11:22",
         "2001:db8:1::86", true},
        // Without the option there is no MAC: the Ethernet source is not passed up.
        {"78 bytes: no option",
         kivotest::Bare(kivotest::NaFrame("2001:db8:1::78", source, option, 2, kRouterMac)),
         "02:00:00:00:0b:01", nullptr, false},
        {"an option of another type", kivotest::NaFrame("2001:db8:1::87", source, option, 14),
         "02:00:00:00:0b:01", nullptr, false},
        {"link-local target", FromLan("fe80::c", {2, 0, 0, 0, 0x0c, 1}), "02:00:00:00:0c:01",
         nullptr, true},
        {"unique-local target", FromLan("fc00::c", {2, 0, 0, 0, 0x0c, 2}), "02:00:00:00:0c:02",
         nullptr, true},
        // Tagged for a VLAN this router has no device for: the kernel never delivers it.
        {"VLAN-tagged", Tagged(FromLan("2001:db8:1::c4", {2, 0, 0, 0, 0x0c, 4})),
         "02:00:00:00:0c:04", nullptr, false},
        {"not a listed device", FromLan("2001:db8:1::c5", {2, 0, 0, 0, 0x11, 5}),
         "02:00:00:00:11:05", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lan_.Send(c.frame));
        Marker();
        EXPECT_EQ(ctx_.Stored(c.mac), c.stored != nullptr ? c.stored : "");
        const size_t targetOffset = c.frame[12] == 0x81 ? 66 : 62;
        char target[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &c.frame[targetOffset], target, sizeof target);
        EXPECT_EQ(ctx_.Log().find("Target address of neighbor advertisement: " +
                                  std::string(target) + "\n") != std::string::npos,
                  c.handled);
    }
}

// Frames that fail a check of RFC 4861 7.1.2, each for a listed device and otherwise valid:
// none is stored, and the listener goes on. Those the kernel can judge (the IPv6 layer's
// lengths, the checksum, the socket filter) never wake it.
TEST_F(ListenerTest, InvalidAdvertisementsAreNeverStored) {
    StartAndSync();
    const Mac device = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};
    const Frame good = FromLan("2001:db8:1::10", device);
    struct Case {
        const char *name;
        Frame frame;
        const char *logged; // the handler's refusal; null when the kernel drops it
    };
    const Case cases[] = {
        {"code 9", Edited(good, [](Frame &f) { f[55] = 9; }), nullptr},
        {"hop limit 254", Edited(good, [](Frame &f) { f[21] = 254; }), nullptr},
        {"hop limit 1", Edited(good, [](Frame &f) { f[21] = 1; }), nullptr},
        {"payload length below 24",
         [&good] {
             Frame f(good.begin(), good.begin() + 70);
             kivotest::SetIcmpLength(f, 16);
             return f;
         }(),
         nullptr},
        {"bad checksum",
         [&good] {
             Frame f = good;
             f[57] ^= 0x40;
             return f;
         }(),
         nullptr},
        {"payload length past the frame", Edited(good, [](Frame &f) { f[19] = 48; }), nullptr},
        {"option length 0", Edited(good, [](Frame &f) { f[79] = 0; }), "option of length 0"},
        {"option past the end", Edited(good, [](Frame &f) { f[79] = 3; }),
         "option runs past the end"},
        {"no target link-layer address", kivotest::Bare(good), "no target link-layer address"},
        {"solicited flag to all-nodes", Edited(good, [](Frame &f) { f[58] = 0x60; }),
         "solicited flag on a multicast advertisement"},
        {"multicast target", FromLan("ff05::10", device), "multicast target"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lan_.Send(c.frame));
        Marker(); // the thread goes on
        EXPECT_EQ(ctx_.Value("02:00:00:00:10:01"), nullptr);
        const std::string log = ctx_.Log();
        if (c.logged != nullptr) {
            EXPECT_NE(
                log.find(" DEBUG UpdaterRecvNA: advertisement refused: " + std::string(c.logged)),
                std::string::npos)
                << log;
        }
    }
    const std::string log = ctx_.Log();
    for (const char *filtered : {"icmp code", "hop limit", "shorter than"}) {
        EXPECT_EQ(log.find(filtered), std::string::npos) << filtered << " reached the thread";
    }
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    ASSERT_TRUE(lan_.Send(good));
    Marker();
    EXPECT_EQ(ctx_.Stored("02:00:00:00:10:01"), "2001:db8:1::10");
}

size_t Count(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// /proc/net/snmp6's counter of the datagrams this namespace forwarded.
long Forwarded() {
    std::ifstream in("/proc/net/snmp6");
    std::string name;
    long value = 0;
    while (in >> name >> value) {
        if (name == "Ip6OutForwDatagrams") {
            return value;
        }
    }
    return -1;
}

// An ordinary routed packet from the internet: an advertisement for a listed device, sent
// with hop limit 64 to an address behind the router. The router forwards it (seen on w0 and
// again on r0), and must believe neither copy.
TEST_F(ListenerTest, AdvertisementRoutedFromTheWanIsNotStored) {
    MakeWan();
    // The first echo may be lost while the new links finish their own start-up.
    ASSERT_TRUE(WaitFor(
        [] {
            return kivotest::Sh("ip netns exec wan ping -6 -c1 -W1 2001:db8:1::2 >/dev/null") == 0;
        },
        std::chrono::seconds(10)))
        << "the wan does not reach the lan through the router";
    StartAndSync();

    int fd = SocketIn("wan", AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    ASSERT_GE(fd, 0);
    int hops = 64;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops), 0);
    // The kernel fills in the checksum of an ICMPv6 raw socket.
    Frame message(32, 0);
    message[0] = ND_NEIGHBOR_ADVERT;
    message[4] = 0x20; // override
    inet_pton(AF_INET6, "2001:db8:1::bad", &message[8]);
    message[24] = 2;
    message[25] = 1;
    std::memcpy(&message[26], kLanMac.data(), 6);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    inet_pton(AF_INET6, kLanAddress, &to.sin6_addr);

    const long before = Forwarded();
    ASSERT_EQ(sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to),
              static_cast<ssize_t>(message.size()));
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return Forwarded() > before; })) << "the router did not forward it";
    Marker();
    EXPECT_NE(ctx_.Stored(MacText(kLanMac)), "2001:db8:1::bad");
    EXPECT_EQ(ctx_.Log().find("2001:db8:1::bad"), std::string::npos)
        << "the kernel filter let it through";
}

// The same advertisement with hop limit 255, straight from the wan's link: believed while
// w0 never carried a default route, ignored while it carries an IPv6 or an IPv4 one and after.
TEST_F(ListenerTest, AdvertisementOnTheDefaultRouteInterfaceIsNotStored) {
    MakeWan();
    StartAndSync();
    const Mac device = {0x02, 0x00, 0x00, 0x00, 0x10, 0x02};
    const std::string mac = MacText(device);
    auto fromWan = [&device](const char *target) {
        return kivotest::NaFrame(target, {0x02, 0, 0, 0, 0, 0x04}, device, 2,
                                 {0x02, 0, 0, 0, 0, 0x03});
    };
    // Frames from one interface keep their order, not frames of two: wait for each.
    auto stored = [&](const char *target) {
        return WaitFor([&] { return ctx_.Stored(mac) == target; });
    };

    ASSERT_TRUE(wan_.Send(fromWan("2001:db8:1::10:21")));
    ASSERT_TRUE(stored("2001:db8:1::10:21")) << ctx_.Log();

    struct Step {
        const char *routes;
        const char *target;
    };
    const Step steps[] = {
        {"ip -6 route add default via 2001:db8:ff::2 dev w0", "2001:db8:1::10:22"},
        {"ip -6 route del default && ip addr add 192.0.2.1/24 dev w0"
         " && ip route add default via 192.0.2.2 dev w0",
         "2001:db8:1::10:23"},
    };
    auto ignored = [this] {
        return Count(ctx_.Log(), "message ignored on the default route's interface");
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.routes);
        ASSERT_EQ(kivotest::Sh(s.routes), 0);
        const size_t before = ignored();
        ASSERT_TRUE(wan_.Send(fromWan(s.target)));
        ASSERT_TRUE(WaitFor([&] { return ignored() > before; })) << ctx_.Log();
        EXPECT_EQ(ctx_.Stored(mac), "2001:db8:1::10:21");
    }

    // With no default route at all the link that carried the last one stays WAN.
    ASSERT_EQ(kivotest::Sh("ip route del default"), 0);
    const size_t before = ignored();
    ASSERT_TRUE(wan_.Send(fromWan("2001:db8:1::10:24")));
    ASSERT_TRUE(WaitFor([&] { return ignored() > before; })) << ctx_.Log();
    EXPECT_EQ(ctx_.Stored(mac), "2001:db8:1::10:21");
}

// A link without an Ethernet header: a valid advertisement written into a tun device reaches
// the socket like any other, but nothing on such a link has a MAC of the device list.
TEST_F(ListenerTest, AdvertisementOnATunDeviceIsNotStored) {
    if (access("/dev/net/tun", F_OK) != 0) {
        if (kivotest::InCi()) {
            FAIL() << "no /dev/net/tun";
        }
        GTEST_SKIP() << "no /dev/net/tun";
    }
    ASSERT_EQ(kivotest::Sh("ip tuntap add dev kt0 mode tun && ip link set kt0 up"), 0);
    StartAndSync();

    const Mac device = {0x02, 0x00, 0x00, 0x00, 0x10, 0x03};
    const Frame frame = kivotest::NaFrame("2001:db8:1::10:31", kLanMac, device);
    const Frame packet(frame.begin() + 14, frame.end()); // the IPv6 packet alone

    // An ICMPv6 socket of the test's own shows that the packet is delivered.
    int watcher = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6);
    ASSERT_GE(watcher, 0);
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "kt0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &request), 0);
    unsigned char seen[128];
    EXPECT_TRUE(WaitFor([&] {
        EXPECT_EQ(write(tun, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
        return WaitFor([&] { return recv(watcher, seen, sizeof seen, 0) == 32 && seen[0] == 136; },
                       std::chrono::milliseconds(200));
    }));
    close(watcher);
    Marker();
    close(tun);
    kivotest::Sh("ip link del kt0");
    EXPECT_EQ(ctx_.Value(MacText(device).c_str()), nullptr);
    EXPECT_NE(ctx_.Log().find("message from a link that is not Ethernet"), std::string::npos)
        << ctx_.Log();
    EXPECT_EQ(ctx_.Log().find("2001:db8:1::10:31"), std::string::npos) << ctx_.Log();
}

// A bridged WAN: the advertisement from the internet side passes the port w0 and arrives on
// the bridge brwan, which carries the default route. Only the bridge's copy is ever seen, and
// it is refused; once the default route leaves it, it is believed.
TEST_F(ListenerTest, AdvertisementThroughABridgedWanIsNotStored) {
    MakeWan(true);
    ASSERT_EQ(kivotest::Sh("ip -6 route add default via 2001:db8:ff::2 dev brwan"), 0);
    StartAndSync();
    const Mac device = {0x02, 0x00, 0x00, 0x00, 0x10, 0x04};
    const std::string mac = MacText(device);
    auto fromWan = [&device](const char *target) {
        return kivotest::NaFrame(target, {0x02, 0, 0, 0, 0, 0x04}, device);
    };
    auto ignored = [this] {
        return Count(ctx_.Log(), "message ignored on the default route's interface");
    };
    const std::string bridge = std::to_string(if_nametoindex("brwan"));

    ASSERT_TRUE(wan_.Send(fromWan("2001:db8:1::10:41")));
    ASSERT_TRUE(WaitFor([&] { return ignored() == 1; })) << ctx_.Log();
    Marker();
    EXPECT_EQ(ctx_.Stored(mac), "");
    EXPECT_NE(ctx_.Log().find("message ignored on the default route's interface (" + bridge + ")"),
              std::string::npos)
        << ctx_.Log();
    EXPECT_EQ(ctx_.Log().find("2001:db8:1::10:41"), std::string::npos) << ctx_.Log();

    // With no default route at all the bridge would stay WAN: the route moves elsewhere.
    ASSERT_EQ(kivotest::Sh("ip link add wx0 type veth peer name wx1 && ip link set wx0 up && "
                           "ip link set wx1 up && ip -6 route replace default dev wx0"),
              0);
    ASSERT_TRUE(wan_.Send(fromWan("2001:db8:1::10:42")));
    EXPECT_TRUE(WaitFor([&] { return ctx_.Stored(mac) == "2001:db8:1::10:42"; })) << ctx_.Log();
    EXPECT_EQ(ignored(), 1u);
}

// Frames the router sends itself never reach the listener: an advertisement for a listed
// device sent out of r0 through a packet socket of this namespace is not stored.
TEST_F(ListenerTest, OwnOutgoingFramesAreNotSeen) {
    StartAndSync();
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const Mac device = {0x02, 0x00, 0x00, 0x00, 0x10, 0x05};
    const Frame frame = kivotest::NaFrame("2001:db8:1::10:51", kRouterMac, device);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("r0"));
    to.sll_protocol = htons(ETH_P_IPV6);
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, frame.data(), 6);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(frame.size()));
    }
    close(fd);
    Marker();
    EXPECT_EQ(ctx_.Value(MacText(device).c_str()), nullptr);
    EXPECT_EQ(ctx_.Log().find("2001:db8:1::10:51"), std::string::npos) << ctx_.Log();
}

// The listener holds an ICMPv6 raw socket, and no packet socket: nothing it holds sees the
// packets the router forwards.
TEST_F(ListenerTest, ListenerHoldsAnIcmpv6SocketAndNoPacketSocket) {
    StartAndSync();
    // The header line only: no packet socket in this namespace.
    EXPECT_EQ(Count(kivotest::ShOut("cat /proc/self/net/packet"), "\n"), 1u);
    // An ICMPv6 raw socket shows protocol 58 (0x3A) as its local port.
    const std::string raw6 = kivotest::ShOut("cat /proc/self/net/raw6");
    EXPECT_NE(raw6.find(":003A "), std::string::npos) << raw6;
}

TEST_F(ListenerTest, RepeatedAndChangedTarget) {
    StartAndSync();
    const Mac device = {0x02, 0x00, 0x00, 0x00, 0x0d, 0x01};
    const char *mac = "02:00:00:00:0d:01";
    ASSERT_TRUE(lan_.Send(FromLan("2001:db8:1::d1", device)));
    Marker();
    const char *first = ctx_.Value(mac);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "2001:db8:1::d1");

    ASSERT_TRUE(lan_.Send(FromLan("2001:db8:1::d1", device)));
    Marker();
    EXPECT_EQ(ctx_.Value(mac), first);

    ASSERT_TRUE(lan_.Send(FromLan("2001:db8:1::d2", device)));
    Marker();
    EXPECT_STREQ(ctx_.Value(mac), "2001:db8:1::d2");
}

TEST_F(ListenerTest, OtherTrafficNeverReachesTheListener) {
    StartAndSync();
    const Mac device = {0x02, 0x00, 0x00, 0x00, 0x0e, 0x01};
    auto solicitation = Edited(FromLan("2001:db8:1::e1", device), [](Frame &f) { f[54] = 135; });
    auto ipv4 = FromLan("2001:db8:1::e2", device);
    ipv4[12] = 0x08;
    ipv4[13] = 0x00;
    // A hop-by-hop options header in front of the advertisement.
    auto extension = FromLan("2001:db8:1::e4", device);
    extension[20] = 0;

    for (int i = 0; i < 3; ++i) {
        Ping6(kLanAddress);
    }
    for (const auto *frame : {&solicitation, &ipv4, &extension}) {
        ASSERT_TRUE(lan_.Send(*frame));
    }
    Marker(); // the thread goes on
    EXPECT_EQ(ctx_.Value("02:00:00:00:0e:01"), nullptr);
    const std::string log = ctx_.Log();
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ListenerTest, SignalDuringTheWaitDoesNotEndTheThread) {
    StartAndSync();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = NoOp;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    apr_os_thread_t *native = nullptr;
    ASSERT_EQ(apr_os_thread_get(&native, thread_->thread), APR_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pthread_kill(*native, SIGUSR1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Marker();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(ctx_.Log().find("Exited"), std::string::npos);
}

TEST_F(ListenerTest, StopWhileWaitingIsPrompt) {
    StartAndSync();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // well into the wait
    EXPECT_LT(Stop().count(), 1000);
    const std::string log = ctx_.Log();
    EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: Exited\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ListenerTest, StopBeforeResumeReturnsAtOnce) {
    EXPECT_LT(Stop().count(), 1000);
    // Whether the stopped thread still calls the listener once depends on how far it got.
    const std::string log = ctx_.Log();
    EXPECT_EQ(log.find("Entered") == std::string::npos, log.find("Exited") == std::string::npos)
        << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ListenerTest, WakeUpSignalledBeforeTheFirstRunReturnsAtOnce) {
    const uint64_t one = 1;
    ASSERT_EQ(write(ctx_.get()->listener.naWakeFd, &one, sizeof one),
              static_cast<ssize_t>(sizeof one));
    const auto start = Clock::now();
    EXPECT_EQ(UpdaterRecvNA(ctx_.get()), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    const std::string log = ctx_.Log();
    EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: Entered\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: Exited\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// The process may end with exit while the listener is busy: nothing it uses may be torn down
// by static destructors under it.
TEST_F(ListenerTest, ExitWhileTheListenerRuns) {
    Stop();
    uint64_t drained = 0;
    ASSERT_EQ(read(ctx_.get()->listener.naWakeFd, &drained, sizeof drained),
              static_cast<ssize_t>(sizeof drained));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UpdComThread *thread = nullptr;
        if (UpdComThreadCreate(&thread, UpdaterRecvNA, ctx_.get(), ctx_.get()->pool) != 0) {
            _exit(2);
        }
        UpdComThreadResume(thread);
        const Mac device = {0x02, 0x00, 0x00, 0x00, 0x0f, 0x01};
        const auto frame = FromLan("2001:db8:1::f1", device);
        std::thread([this, frame] {
            for (;;) {
                lan_.Send(frame);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }).detach();
        if (!WaitFor([&] { return ctx_.Value(MacText(device).c_str()) != nullptr; })) {
            _exit(3);
        }
#if defined(__SANITIZE_ADDRESS__)
        // The table's heap copies are reachable only through APR's pool memory, which
        // LeakSanitizer does not scan, and this exit skips the emptying at shutdown.
        {
            ReadGuard guard(ctx_.get()->listener.naLock);
            for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx_.get()->listener.naTable);
                 hi != nullptr; hi = apr_hash_next(hi)) {
                const void *key = nullptr;
                void *value = nullptr;
                apr_hash_this(hi, &key, nullptr, &value);
                __lsan_ignore_object(key);
                __lsan_ignore_object(value);
            }
        }
#endif
        std::exit(0);
    }
    int status = -1;
    const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                               std::chrono::seconds(10));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
