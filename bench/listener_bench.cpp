// The advertisement listener under load: 100,000 Neighbor Advertisements for 10,000 MACs
// (ten rounds, each giving every MAC a new address) injected from the LAN side of a veth at
// a set rate; after each round the loss is read from naTable: MACs without the round's
// address. The listener runs as in kivo (UpdaterRecvNA on its own thread); the sender is a
// child process in the LAN namespace. Also the listener's CPU time per advertisement.
// Run in a private network namespace with a private /run/netns (bench/run.sh does).
//   listener_bench [rate...]     frames per second; 0 sends as fast as it can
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

constexpr unsigned kMacs = 10000;
constexpr unsigned kRounds = 10;
constexpr size_t kFrame = 86;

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

std::array<unsigned char, kFrame> Frame(unsigned round, unsigned i) {
    std::array<unsigned char, kFrame> f{};
    const unsigned char mac[6] = {2,
                                  0,
                                  0,
                                  static_cast<unsigned char>(i >> 16),
                                  static_cast<unsigned char>(i >> 8),
                                  static_cast<unsigned char>(i)};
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
    inet_pton(AF_INET6, Target(round, i).c_str(), &f[62]);
    f[78] = 2;
    f[79] = 1;
    memcpy(&f[80], mac, 6);
    return f;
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

// The child: sends round after round on lan1, paced, waiting for the parent between rounds.
[[noreturn]] void Sender(unsigned firstRound, double rate, int go, int done) {
    int ns = open("/run/netns/lanb", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        Die("setns");
    }
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
    addr.sll_halen = 6;
    if (s < 0 || addr.sll_ifindex == 0) {
        Die("sender socket");
    }
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    for (unsigned r = firstRound; r < firstRound + kRounds; ++r) {
        char c = 0;
        if (read(go, &c, 1) != 1) {
            _exit(1);
        }
        std::vector<std::array<unsigned char, kFrame>> frames;
        frames.reserve(kMacs);
        for (unsigned i = 0; i < kMacs; ++i) {
            frames.push_back(Frame(r, i));
        }
        double start = Now();
        for (unsigned i = 0; i < kMacs; ++i) {
            if (rate > 0 && i % 20 == 0) {
                double due = start + i / rate;
                while (Now() < due) {
                }
            }
            while (sendto(s, frames[i].data(), kFrame, 0, reinterpret_cast<sockaddr *>(&addr),
                          sizeof addr) < 0) {
                if (errno != ENOBUFS && errno != EAGAIN) {
                    Die("sendto");
                }
            }
        }
        double seconds = Now() - start;
        if (write(done, &seconds, sizeof seconds) != sizeof seconds) {
            _exit(1);
        }
    }
    _exit(0);
}

unsigned Missing(UpdaterContext *ctx, unsigned round, const std::vector<std::string> &macs) {
    unsigned missing = 0;
    ReadGuard guard(ctx->naLock);
    for (unsigned i = 0; i < kMacs; ++i) {
        const auto *v = static_cast<const char *>(
            apr_hash_get(ctx->naTable, macs[i].c_str(), APR_HASH_KEY_STRING));
        if (v == nullptr || Target(round, i) != v) {
            ++missing;
        }
    }
    return missing;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<double> rates;
    for (int i = 1; i < argc; ++i) {
        rates.push_back(atof(argv[i]));
    }
    if (rates.empty()) {
        rates = {20000, 50000, 100000, 200000, 0};
    }
    Start();
    Sh("ip link set lo up && ip netns add lanb && "
       "ip link add lan0 type veth peer name eth0 netns lanb && ip link set lan0 up && "
       "ip -n lanb link set lo up && ip -n lanb link set eth0 up && "
       "sysctl -qw net.ipv6.conf.all.disable_ipv6=0");

    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    UpdaterContext ctx = MakeContext(pool, "/dev/null");
    if (UpdaterCreateNaWakeFd(&ctx.naWakeFd) != 0) {
        Die("eventfd");
    }
    UpdComThread *thread = nullptr;
    if (UpdComThreadCreate(&thread, UpdaterRecvNA, &ctx, pool) != 0 ||
        UpdComThreadResume(thread) != 0) {
        Die("listener thread");
    }
    usleep(200000);
    std::vector<std::string> macs;
    for (unsigned i = 0; i < kMacs; ++i) {
        macs.push_back(Mac(i));
    }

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
        std::string rounds;
        double sendSeconds = 0;
        double cpu0 = Cpu(CLOCK_PROCESS_CPUTIME_ID) - Cpu(CLOCK_THREAD_CPUTIME_ID);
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
            rounds += (rounds.empty() ? "" : ",") + std::to_string(missing);
        }
        double listenerCpu = Cpu(CLOCK_PROCESS_CPUTIME_ID) - Cpu(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        waitpid(child, nullptr, 0);
        close(go[0]);
        close(go[1]);
        close(done[0]);
        close(done[1]);
        unsigned sent = kMacs * kRounds;
        printf("{\"rate_asked\": %.0f, \"rate_sent\": %.0f, \"sent\": %u, \"lost\": %u, "
               "\"listener_cpu_us_per_na\": %.2f, \"lost_per_round\": [%s]}\n",
               rate, sent / sendSeconds, sent, lost, listenerCpu * 1e6 / sent, rounds.c_str());
        fflush(stdout);
        round += kRounds;
    }
    uint64_t one = 1;
    if (write(ctx.naWakeFd, &one, sizeof one) < 0) {
        Die("wake");
    }
    UpdComThreadStop(thread);
    return 0;
}
