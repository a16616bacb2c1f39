// The advertisement listener under load. The listener runs as in kivo (UpdaterRecvNA on its
// own thread, handed a device list); the sender is a child process in a LAN namespace behind
// a veth. Run in a private network namespace with a private /run/netns (bench/run.sh does).
//
//   listener_bench [rate...]      100,000 valid Neighbor Advertisements for 1,000 listed MACs
//                                 (100 rounds, each giving every MAC a new address) at each
//                                 rate (frames per second; 0 sends as fast as it can); after
//                                 each round the loss is read from naTable: MACs without the
//                                 round's address. Also the listener's CPU time per
//                                 advertisement.
//   listener_bench flood [count]  count (default 1,000,000) valid advertisements, each for a
//                                 fresh random MAC that is not listed, as fast as one sender
//                                 goes; the process's RSS before and after, naTable's entries.
//   listener_bench handler [count]
//                                 the frame handler alone, no sockets: count advertisements
//                                 of listed MACs, each with a new address, then count repeats.
//                                 For callgrind (bench/run.sh listener-cpu).
//   listener_bench free [count]   a table of count entries (default 100,000) emptied the
//                                 previous way and by UpdaterFreeNaTable.
#include "BenchContext.h"
#include "UpdaterRecvNAInternal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace kivobench;

namespace {

constexpr unsigned kMacs = 1000;
constexpr unsigned kRounds = 100;
constexpr size_t kFrame = 86;
using Frame = std::array<unsigned char, kFrame>;

void Sh(const std::string &command) {
    if (system(command.c_str()) != 0) {
        Die(command.c_str());
    }
}

std::string Target(unsigned round, unsigned i) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:1::%x:%x", round + 1, i + 1);
    return text;
}

void MacBytes(unsigned i, unsigned char (&mac)[6]) {
    const unsigned char bytes[6] = {2,
                                    0,
                                    0,
                                    static_cast<unsigned char>(i >> 16),
                                    static_cast<unsigned char>(i >> 8),
                                    static_cast<unsigned char>(i)};
    memcpy(mac, bytes, sizeof mac);
}

// The ICMPv6 checksum of the 32-byte message, over the pseudo-header too.
void SetChecksum(Frame &f) {
    f[56] = 0;
    f[57] = 0;
    uint32_t sum = 32 + IPPROTO_ICMPV6;
    for (size_t i = 22; i < kFrame; i += 2) {
        sum += (static_cast<uint32_t>(f[i]) << 8) | f[i + 1];
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = ~sum & 0xFFFF;
    f[56] = static_cast<unsigned char>(sum >> 8);
    f[57] = static_cast<unsigned char>(sum);
}

// A valid advertisement to ff02::1 whose target link-layer address option, and Ethernet
// source, are mac.
Frame MakeFrame(const unsigned char (&mac)[6], const in6_addr &target) {
    Frame f{};
    const unsigned char dst[6] = {0x33, 0x33, 0, 0, 0, 1};
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], mac, 6);
    f[12] = 0x86;
    f[13] = 0xDD;
    f[14] = 0x60;
    f[19] = 32;
    f[20] = 58;
    f[21] = 255;
    f[22] = 0xfe;
    f[23] = 0x80;
    f[37] = 0x0a;
    f[38] = 0xff;
    f[39] = 0x02;
    f[53] = 0x01;
    f[54] = 136;
    f[58] = 0x20;
    memcpy(&f[62], &target, sizeof target);
    f[78] = 2;
    f[79] = 1;
    memcpy(&f[80], mac, 6);
    SetChecksum(f);
    return f;
}

Frame RoundFrame(unsigned round, unsigned i) {
    unsigned char mac[6];
    MacBytes(i, mac);
    in6_addr target{};
    inet_pton(AF_INET6, Target(round, i).c_str(), &target);
    return MakeFrame(mac, target);
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Cpu(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of every thread but the calling one: the listener's, while the caller waits.
double OtherThreadsCpu() {
    return Cpu(CLOCK_PROCESS_CPUTIME_ID) - Cpu(CLOCK_THREAD_CPUTIME_ID);
}

long RssKiB() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
            break;
        }
    }
    fclose(f);
    return kib;
}

int SenderSocket() {
    int ns = open("/run/netns/lanb", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        Die("setns");
    }
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    if (s < 0) {
        Die("sender socket");
    }
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return s;
}

sockaddr_ll SenderAddress() {
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
    addr.sll_halen = 6;
    if (addr.sll_ifindex == 0) {
        Die("sender interface");
    }
    return addr;
}

void SendOne(int s, const sockaddr_ll &addr, const Frame &frame) {
    while (sendto(s, frame.data(), kFrame, 0, reinterpret_cast<const sockaddr *>(&addr),
                  sizeof addr) < 0) {
        if (errno != ENOBUFS && errno != EAGAIN) {
            Die("sendto");
        }
    }
}

// The child: sends round after round on eth0, paced, waiting for the parent between rounds.
[[noreturn]] void Sender(unsigned firstRound, double rate, int go, int done) {
    int s = SenderSocket();
    sockaddr_ll addr = SenderAddress();
    for (unsigned r = firstRound; r < firstRound + kRounds; ++r) {
        char c = 0;
        if (read(go, &c, 1) != 1) {
            _exit(1);
        }
        std::vector<Frame> frames;
        frames.reserve(kMacs);
        for (unsigned i = 0; i < kMacs; ++i) {
            frames.push_back(RoundFrame(r, i));
        }
        double start = Now();
        for (unsigned i = 0; i < kMacs; ++i) {
            if (rate > 0 && i % 20 == 0) {
                double due = start + i / rate;
                while (Now() < due) {
                }
            }
            SendOne(s, addr, frames[i]);
        }
        double seconds = Now() - start;
        if (write(done, &seconds, sizeof seconds) != sizeof seconds) {
            _exit(1);
        }
    }
    _exit(0);
}

// The flooding child: count advertisements, each for a random MAC outside the listed
// 02:00:00:... range and a random target in 2001:db8:1::/64, unpaced.
[[noreturn]] void Flooder(unsigned long count, int done) {
    int s = SenderSocket();
    sockaddr_ll addr = SenderAddress();
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    in6_addr target{};
    inet_pton(AF_INET6, "2001:db8:1::", &target);
    double start = Now();
    for (unsigned long n = 0; n < count; ++n) {
        uint64_t r = next();
        unsigned char mac[6];
        for (int i = 0; i < 6; ++i) {
            mac[i] = static_cast<unsigned char>(r >> (8 * i));
        }
        mac[0] = static_cast<unsigned char>((mac[0] & 0xfc) | 0x02); // local, unicast
        mac[1] |= 0x01;                                              // never 02:00:...
        uint64_t host = next();
        memcpy(&target.s6_addr[8], &host, sizeof host);
        SendOne(s, addr, MakeFrame(mac, target));
    }
    double seconds = Now() - start;
    if (write(done, &seconds, sizeof seconds) != sizeof seconds) {
        _exit(1);
    }
    _exit(0);
}

unsigned Missing(UpdaterContext *ctx, unsigned round, const std::vector<std::string> &macs) {
    unsigned missing = 0;
    ReadGuard guard(ctx->listener.naLock);
    for (unsigned i = 0; i < kMacs; ++i) {
        const auto *v = static_cast<const char *>(
            apr_hash_get(ctx->listener.naTable, macs[i].c_str(), APR_HASH_KEY_STRING));
        if (v == nullptr || Target(round, i) != v) {
            ++missing;
        }
    }
    return missing;
}

unsigned Entries(UpdaterContext *ctx) {
    ReadGuard guard(ctx->listener.naLock);
    return apr_hash_count(ctx->listener.naTable);
}

// A context whose device list holds the kMacs MACs the rounds advertise.
UpdaterContext ListedContext(apr_pool_t *pool, std::vector<std::string> *macs) {
    UpdaterContext ctx = MakeContext(pool, "/dev/null");
    for (unsigned i = 0; i < kMacs; ++i) {
        macs->push_back(Mac(i));
    }
    if (UpdaterUtilsHandMacsToListener(&ctx, *macs) != 0) {
        Die("device list");
    }
    return ctx;
}

UpdComThread *StartListener(UpdaterContext *ctx, apr_pool_t *pool) {
    Sh("ip link set lo up && ip netns add lanb && "
       "ip link add lan0 type veth peer name eth0 netns lanb && ip link set lan0 up && "
       "ip -n lanb link set lo up && ip -n lanb link set eth0 up && "
       "sysctl -qw net.ipv6.conf.all.disable_ipv6=0");
    if (UpdaterCreateNaWakeFd(&ctx->listener.naWakeFd) != 0) {
        Die("eventfd");
    }
    UpdComThread *thread = nullptr;
    if (UpdComThreadCreate(&thread, UpdaterRecvNA, ctx, pool) != 0 ||
        UpdComThreadResume(thread) != 0) {
        Die("listener thread");
    }
    usleep(200000);
    return thread;
}

void StopListener(UpdaterContext *ctx, UpdComThread *thread) {
    uint64_t one = 1;
    if (write(ctx->listener.naWakeFd, &one, sizeof one) < 0) {
        Die("wake");
    }
    UpdComThreadStop(thread);
}

int Rates(std::vector<double> rates) {
    if (rates.empty()) {
        rates = {20000, 50000, 100000, 200000, 0};
    }
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    std::vector<std::string> macs;
    UpdaterContext ctx = ListedContext(pool, &macs);
    UpdComThread *thread = StartListener(&ctx, pool);

    unsigned round = 0;
    for (double rate : rates) {
        int go[2], done[2];
        if (pipe(go) != 0 || pipe(done) != 0) {
            Die("pipe");
        }
        pid_t child = fork();
        if (child == 0) {
            Sender(round, rate, go[0], done[1]);
        }
        unsigned lost = 0;
        unsigned worst = 0;
        double sendSeconds = 0;
        double cpu0 = OtherThreadsCpu();
        for (unsigned r = round; r < round + kRounds; ++r) {
            char c = 1;
            if (write(go[1], &c, 1) != 1) {
                Die("go");
            }
            double seconds = 0;
            if (read(done[0], &seconds, sizeof seconds) != sizeof seconds) {
                Die("sender died");
            }
            sendSeconds += seconds;
            // Let the listener drain its socket, then count what the round left missing.
            unsigned missing = Missing(&ctx, r, macs);
            for (int wait = 0; wait < 50 && missing > 0; ++wait) {
                usleep(10000);
                missing = Missing(&ctx, r, macs);
            }
            lost += missing;
            worst = std::max(worst, missing);
        }
        double listenerCpu = OtherThreadsCpu() - cpu0;
        waitpid(child, nullptr, 0);
        close(go[0]);
        close(go[1]);
        close(done[0]);
        close(done[1]);
        unsigned sent = kMacs * kRounds;
        printf("{\"rate_asked\": %.0f, \"rate_sent\": %.0f, \"sent\": %u, \"lost\": %u, "
               "\"worst_round_lost\": %u, \"listener_cpu_us_per_na\": %.2f}\n",
               rate, sent / sendSeconds, sent, lost, worst, listenerCpu * 1e6 / sent);
        fflush(stdout);
        round += kRounds;
    }
    StopListener(&ctx, thread);
    return 0;
}

int Flood(unsigned long count) {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    std::vector<std::string> macs;
    UpdaterContext ctx = ListedContext(pool, &macs);
    UpdComThread *thread = StartListener(&ctx, pool);

    // One round for the listed devices first, so that the table holds what it will hold
    // and the listener's own allocations are made before RSS is read.
    {
        int done[2];
        int go[2];
        if (pipe(go) != 0 || pipe(done) != 0) {
            Die("pipe");
        }
        pid_t child = fork();
        if (child == 0) {
            Sender(0, 0, go[0], done[1]);
        }
        for (unsigned r = 0; r < kRounds; ++r) {
            char c = 1;
            double seconds = 0;
            if (write(go[1], &c, 1) != 1 || read(done[0], &seconds, sizeof seconds) < 0) {
                Die("warm-up");
            }
        }
        waitpid(child, nullptr, 0);
        for (int wait = 0; wait < 100 && Missing(&ctx, kRounds - 1, macs) > 0; ++wait) {
            usleep(10000);
        }
    }
    const unsigned entriesBefore = Entries(&ctx);
    const long rssBefore = RssKiB();
    const double cpu0 = OtherThreadsCpu();

    int done[2];
    if (pipe(done) != 0) {
        Die("pipe");
    }
    pid_t child = fork();
    if (child == 0) {
        Flooder(count, done[1]);
    }
    double seconds = 0;
    if (read(done[0], &seconds, sizeof seconds) != sizeof seconds) {
        Die("flooder died");
    }
    waitpid(child, nullptr, 0);
    // Drained once the listener stays idle.
    double cpu = OtherThreadsCpu();
    for (int wait = 0; wait < 100; ++wait) {
        usleep(50000);
        double now = OtherThreadsCpu();
        if (now - cpu < 0.001) {
            break;
        }
        cpu = now;
    }
    const double listenerCpu = OtherThreadsCpu() - cpu0;
    const long rssAfter = RssKiB();
    printf("{\"flood_sent\": %lu, \"rate_sent\": %.0f, \"entries_before\": %u, "
           "\"entries_after\": %u, \"rss_kib_before\": %ld, \"rss_kib_after\": %ld, "
           "\"rss_growth_kib\": %ld, \"listener_cpu_us_per_na\": %.2f}\n",
           count, count / seconds, entriesBefore, Entries(&ctx), rssBefore, rssAfter,
           rssAfter - rssBefore, listenerCpu * 1e6 / static_cast<double>(count));
    fflush(stdout);
    StopListener(&ctx, thread);
    return 0;
}

// No sockets, no thread: the handler as the listener calls it, for instruction counts.
int Handler(unsigned long count) {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    std::vector<std::string> macs;
    UpdaterContext ctx = ListedContext(pool, &macs);
    std::vector<Frame> frames;
    for (unsigned r = 0; r < 2; ++r) {
        for (unsigned i = 0; i < kMacs; ++i) {
            frames.push_back(RoundFrame(r, i));
        }
    }
    // The handler gets the ICMPv6 message, as the raw socket delivers it after the IPv6 header.
    constexpr size_t kIcmp = 54;
    in6_addr allNodes{};
    inet_pton(AF_INET6, "ff02::1", &allNodes);
    auto handle = [&ctx, &allNodes](const Frame &f) {
        UpdaterHandleNa(&ctx, std::span<const unsigned char>(f.data() + kIcmp, kFrame - kIcmp), 255,
                        allNodes);
    };
    // Alternating two addresses per MAC: every frame stores a new address.
    for (unsigned long n = 0; n < count; ++n) {
        handle(frames[n % frames.size()]);
    }
    // The same frame again and again: looked up, nothing stored.
    for (unsigned long n = 0; n < count; ++n) {
        handle(frames[0]);
    }
    printf("{\"handled\": %lu, \"entries\": %u}\n", 2 * count, Entries(&ctx));
    return 0;
}

// A table of count entries as the listener makes them (heap keys and values).
void FillTable(UpdaterContext *ctx, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) {
        char *key = strdup(Mac(static_cast<unsigned>(i)).c_str());
        char *value = strdup(Target(0, static_cast<unsigned>(i)).c_str());
        apr_hash_set(ctx->listener.naTable, key, APR_HASH_KEY_STRING, value);
    }
}

// Emptying naTable at shutdown: the previous way (the iteration restarted after each removal,
// which walks the empty buckets again every time) beside UpdaterFreeNaTable's one pass.
int Free(unsigned long count) {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    UpdaterContext previous = MakeContext(pool, "/dev/null");
    FillTable(&previous, count);
    double start = Now();
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, previous.listener.naTable); hi != nullptr;
         hi = apr_hash_first(nullptr, previous.listener.naTable)) {
        const void *key = nullptr;
        void *value = nullptr;
        apr_hash_this(hi, &key, nullptr, &value);
        apr_hash_set(previous.listener.naTable, key, APR_HASH_KEY_STRING, nullptr);
        free(const_cast<void *>(key));
        free(value);
    }
    const double restarted = Now() - start;

    UpdaterContext ctx = MakeContext(pool, "/dev/null");
    FillTable(&ctx, count);
    start = Now();
    UpdaterFreeNaTable(&ctx);
    const double onePass = Now() - start;
    printf("{\"entries\": %lu, \"restarted_iteration_s\": %.4f, \"one_pass_s\": %.4f}\n", count,
           restarted, onePass);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Start();
    if (argc > 1 && strcmp(argv[1], "flood") == 0) {
        return Flood(argc > 2 ? strtoul(argv[2], nullptr, 10) : 1000000);
    }
    if (argc > 1 && strcmp(argv[1], "free") == 0) {
        return Free(argc > 2 ? strtoul(argv[2], nullptr, 10) : 100000);
    }
    if (argc > 1 && strcmp(argv[1], "handler") == 0) {
        return Handler(argc > 2 ? strtoul(argv[2], nullptr, 10) : 100000);
    }
    std::vector<double> rates;
    for (int i = 1; i < argc; ++i) {
        rates.push_back(atof(argv[i]));
    }
    return Rates(rates);
}
