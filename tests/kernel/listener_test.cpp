// The advertisement listener against the real kernel: a veth pair from this namespace (the
// router) to a "lan" namespace, real and crafted frames, and the stop at shutdown.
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
#include <functional>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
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
using Clock = std::chrono::steady_clock;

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

// A packet socket on l0 inside the lan namespace: a socket keeps the namespace it was made
// in, so a short-lived thread enters the namespace only to make it.
class LanSender {
  public:
    LanSender() = default;
    LanSender(const LanSender &) = delete;
    LanSender &operator=(const LanSender &) = delete;
    ~LanSender() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool Open() {
        std::thread maker([this] {
            int ns = open("/run/netns/lan", O_RDONLY | O_CLOEXEC);
            if (ns < 0) {
                return;
            }
            if (setns(ns, CLONE_NEWNET) == 0) {
                ifindex_ = static_cast<int>(if_nametoindex("l0"));
                fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
            }
            close(ns);
        });
        maker.join();
        return fd_ >= 0 && ifindex_ > 0;
    }

    bool Send(const std::vector<unsigned char> &frame, size_t length) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = ifindex_;
        std::memcpy(&to.sll_protocol, &frame[12], 2);
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, frame.data(), 6);
        return sendto(fd_, frame.data(), length, 0, reinterpret_cast<const sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(length);
    }
    bool Send(const std::vector<unsigned char> &frame) { return Send(frame, frame.size()); }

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

std::string MacText(const Mac &m) {
    char text[20];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text;
}

// An advertisement from the lan side to the router with the device's MAC in the option.
std::vector<unsigned char> FromLan(const char *target, const Mac &device) {
    return kivotest::NaFrame(target, kLanMac, device, 2, kRouterMac);
}

// The frame with an 802.1Q tag after the Ethernet addresses.
std::vector<unsigned char> Tagged(const std::vector<unsigned char> &plain) {
    std::vector<unsigned char> tagged(plain.size() + 4);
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
        ctx_.Init();
        ASSERT_EQ(UpdaterCreateNaWakeFd(&ctx_.get()->naWakeFd), 0);
        if (kivotest::Sh(kSetUp) != 0) {
            kivotest::Sh("ip link del r0 2>/dev/null; ip netns del lan 2>/dev/null");
            if (kivotest::InCi()) {
                FAIL() << "cannot make the veth pair to the lan namespace";
            }
            GTEST_SKIP() << "needs CAP_NET_ADMIN to make a veth pair";
        }
        netnsMade_ = true;
        ASSERT_TRUE(lan_.Open());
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
        ASSERT_TRUE(WaitFor([&] {
            const char *value = ctx_.Value(MacText(mac).c_str());
            return value != nullptr && target == value;
        })) << ctx_.Log();
    }

    // Signals the wake-up as shutdown does and stops the thread; returns the stop's duration.
    std::chrono::milliseconds Stop() {
        const uint64_t one = 1;
        EXPECT_EQ(write(ctx_.get()->naWakeFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        const auto start = Clock::now();
        EXPECT_EQ(UpdComThreadStop(thread_), 0);
        thread_ = nullptr;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    kivotest::NaTestContext ctx_;
    LanSender lan_;
    UpdComThread *thread_ = nullptr;
    bool netnsMade_ = false;
    int markers_ = 0;
};

TEST_F(ListenerTest, LearnsTheAdvertisementThatAnswersAPing) {
    ASSERT_EQ(UpdComThreadResume(thread_), 0);
    // Until the listener's socket is up the answer may be missed, and a neighbour the router
    // already knows is not solicited again: forget it before every new ping.
    EXPECT_TRUE(WaitFor([&] {
        kivotest::Sh("ip -6 neigh flush dev r0");
        Ping6(kLanAddress);
        return WaitFor(
            [&] {
                const char *value = ctx_.Value(MacText(kLanMac).c_str());
                return value != nullptr && std::string(value) == kLanAddress;
            },
            std::chrono::milliseconds(300));
    })) << ctx_.Log();
    // A multicast solicitation is answered with the target link-layer address option.
    EXPECT_NE(ctx_.Log().find("UpdaterRecvNA: Neighbor advertisement MAC address: "
                              "02:00:00:00:00:02 location: payload\n"),
              std::string::npos);
}

TEST_F(ListenerTest, CraftedAdvertisements) {
    StartAndSync();
    const Mac source = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x01};
    const Mac option = {0x02, 0xdd, 0xee, 0xff, 0x11, 0x22};
    struct Case {
        const char *name;
        std::vector<unsigned char> frame;
        size_t length;
        const char *mac;
        const char *stored; // null: no entry for mac
    };
    const Case cases[] = {
        {"78 bytes", kivotest::NaFrame("2001:db8:1::78", source, option, 2, kRouterMac), 78,
         "02:00:00:00:0b:01", "2001:db8:1::78"},
        {"option of another type", kivotest::NaFrame("2001:db8:1::86", source, option, 14), 86,
         "02:dd:ee:ff:11:22", "2001:db8:1::86"},
        {"79 bytes", FromLan("2001:db8:1::79", option), 79, "00:00:00:00:00:00", nullptr},
        {"80 bytes", FromLan("2001:db8:1::80", option), 80, "00:00:00:00:00:00", nullptr},
        {"81 bytes", FromLan("2001:db8:1::81", option), 81, "02:00:00:00:00:00", "2001:db8:1::81"},
        {"82 bytes", FromLan("2001:db8:1::82", option), 82, "02:dd:00:00:00:00", "2001:db8:1::82"},
        {"83 bytes", FromLan("2001:db8:1::83", option), 83, "02:dd:ee:00:00:00", "2001:db8:1::83"},
        {"84 bytes", FromLan("2001:db8:1::84", option), 84, "02:dd:ee:ff:00:00", "2001:db8:1::84"},
        {"85 bytes", FromLan("2001:db8:1::85", option), 85, "02:dd:ee:ff:11:00", "2001:db8:1::85"},
        {"link-local target", FromLan("fe80::c", {2, 0, 0, 0, 0x0c, 1}), 86, "02:00:00:00:0c:01",
         nullptr},
        {"unique-local target", FromLan("fc00::c", {2, 0, 0, 0, 0x0c, 2}), 86, "02:00:00:00:0c:02",
         nullptr},
        {"multicast target", FromLan("ff02::c", {2, 0, 0, 0, 0x0c, 3}), 86, "02:00:00:00:0c:03",
         nullptr},
        // The kernel takes the tag off before packet sockets see the frame.
        {"VLAN-tagged", Tagged(FromLan("2001:db8:1::c4", {2, 0, 0, 0, 0x0c, 4})), 90,
         "02:00:00:00:0c:04", "2001:db8:1::c4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lan_.Send(c.frame, c.length));
        Marker();
        const char *value = ctx_.Value(c.mac);
        if (c.stored == nullptr) {
            EXPECT_EQ(value, nullptr) << value;
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.stored);
        }
        const size_t targetOffset = c.frame[12] == 0x81 ? 66 : 62;
        char target[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &c.frame[targetOffset], target, sizeof target);
        EXPECT_NE(ctx_.Log().find(
                      "Target address of neighbor solicitation: " + std::string(target) + "\n"),
                  std::string::npos)
            << "the frame was not handled";
    }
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
    auto solicitation = FromLan("2001:db8:1::e1", device);
    solicitation[54] = 135;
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
    EXPECT_EQ(log.find("unexpected"), std::string::npos) << log;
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
    ASSERT_EQ(write(ctx_.get()->naWakeFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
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
    ASSERT_EQ(read(ctx_.get()->naWakeFd, &drained, sizeof drained),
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
            ReadGuard guard(ctx_.get()->naLock);
            for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx_.get()->naTable); hi != nullptr;
                 hi = apr_hash_next(hi)) {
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
