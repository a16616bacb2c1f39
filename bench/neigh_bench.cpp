// The neighbour dump against the kernel: N permanent IPv6 entries, UpdaterUtilsGetNeighbours
// into an array beside `ip -6 neigh show`, alternating, median of the runs. Run it in a
// private network namespace (bench/run.sh does).
//   neigh_bench N [runs]
#include "BenchContext.h"
#include "UpdaterNetlink.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kivobench;
using Clock = std::chrono::steady_clock;

namespace {

void Sh(const std::string &command) {
    if (system(command.c_str()) != 0) {
        Die(command.c_str());
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        Die("usage: neigh_bench N [runs]");
    }
    int n = atoi(argv[1]);
    int runs = argc > 2 ? atoi(argv[2]) : 7;
    Start();
    std::string thresh = std::to_string(n * 2 + 1024);
    Sh("ip link set lo up && ip link add lan0 type veth peer name lan1 && "
       "ip link set lan0 up && ip link set lan1 up");
    // Where the namespace has its own thresholds, raise them; newer kernels keep them for
    // the first namespace only, and do not count permanent entries against them anyway.
    if (system(
            ("sysctl -qw net.ipv6.neigh.default.gc_thresh3=" + thresh + " 2>/dev/null").c_str()) !=
        0) {
        fprintf(stderr, "bench: gc_thresh3 not settable here (permanent entries need not)\n");
    }
    // Not in /tmp/kivonet: that tmpfs is too small for 100,000 lines.
    char batch[] = "/tmp/neigh_bench.XXXXXX";
    int fd = mkstemp(batch);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        Die("batch file");
    }
    for (int i = 0; i < n; ++i) {
        unsigned u = static_cast<unsigned>(i);
        fprintf(f, "neigh add 2001:db8:1::%x:%x lladdr %s dev lan0 nud permanent\n", u >> 16,
                u & 0xffff, Mac(u).c_str());
    }
    fclose(f);
    Sh(std::string("ip -6 -batch ") + batch);
    unlink(batch);

    std::vector<double> kivo, ip;
    size_t found = 0;
    for (int r = 0; r < runs; ++r) {
        apr_pool_t *pool = nullptr;
        apr_pool_create(&pool, nullptr);
        apr_array_header_t *array = apr_array_make(pool, 16, sizeof(MacEntry));
        auto t0 = Clock::now();
        UpdaterUtilsGetNeighbours(array);
        auto t1 = Clock::now();
        found = static_cast<size_t>(array->nelts);
        apr_pool_destroy(pool);
        Sh("ip -6 neigh show dev lan0 > /dev/null"); // warm, as the other one is
        auto t2 = Clock::now();
        Sh("ip -6 neigh show > /dev/null");
        auto t3 = Clock::now();
        kivo.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        ip.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    double k = Median(kivo), i = Median(ip);
    printf("{\"entries\": %d, \"found\": %zu, \"kivo_ms\": %.3f, \"ip_ms\": %.3f, "
           "\"ratio\": %.3f}\n",
           n, found, k, i, k / i);
    return found == static_cast<size_t>(n) ? 0 : 1;
}
