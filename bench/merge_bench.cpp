// The merge of 256 listed devices against a neighbour table of 10,000 entries, and the
// update URL that names 256 changed devices.
#include "BenchContext.h"
#include "UpdaterUpdate.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace kivobench;

namespace {

constexpr int kDevices = 256;

// Only the seventh group follows round, so a device keeps its /64 and host part between rounds: i
// = 0, round 0 gives 2001:db8:1:0:aaaa:bbbb:0:1, and round 1 gives ...:1:1.
std::string Address(unsigned i, unsigned round) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:1:0:aaaa:bbbb:%x:%x", round, i + 1);
    return text;
}

// The router's LAN address whose /64 holds every neighbour's.
UpdaterRouterAddresses Router() {
    // The prefix length and the lan flag make 2001:db8:1::/64 the LAN prefix. Every Address()
    // falls inside it.
    UpdaterIfAddress lan{};
    inet_pton(AF_INET6, "2001:db8:1::1", &lan.address);
    lan.prefixLength = 64;
    lan.ifindex = 2;
    lan.lan = true;
    return {lan};
}

// Each benchmark builds one of these, so it starts from a merge already made and committed. ctx
// and its pools hang off pool.
struct Setup {
    apr_pool_t *pool = nullptr;
    UpdaterContext ctx{};
    UpdaterUpdateOptions options;
    Published published;
    Observed observed;

    explicit Setup(int neighbours) {
        Start();
        apr_pool_create(&pool, nullptr);
        ctx = MakeContext(pool, "/dev/null");
        options.hostId = ctx.hostId;
        options.hostName = ctx.hostName;
        for (int i = 0; i < kDevices; ++i) {
            PublishedDevice device;
            // Device i gets MAC index i*37, up to 255*37 = 9435. With 10,000 neighbours every
            // listed device is in the table. With 1,000 only i up to 27 is (27*37 = 999), so 28 of
            // them are.
            device.mac = Mac(static_cast<unsigned>(i) * 37);
            published.devices.push_back(device);
        }
        // The listed devices are spread through the table among neighbours not listed.
        observed.lan.table.reserve(static_cast<size_t>(neighbours));
        // Neighbour i has MAC index i and Address(i, 0), so a listed device at index i*37 has host
        // part i*37+1.
        for (int i = 0; i < neighbours; ++i) {
            observed.lan.table.push_back(
                {Mac(static_cast<unsigned>(i)), Address(static_cast<unsigned>(i), 0)});
        }
        observed.lan.router = Router();
        // The first merge and its commit: the steady state that unchanged merges meet.
        UpdaterRequest request;
        // Both calls must return 0: the first merge has changes, so a URL that names nothing means
        // the setup is wrong.
        if (UpdaterUtilsResolveMacAddresses(ctx.log, published.devices, observed.lan,
                                            &observed.devices) != 0 ||
            UpdaterBuildUpdateUrl(published, observed, options, &request) != 0) {
            Die("the first merge named no device");
        }
        // After the commit, published matches observed, so a second merge against the same table
        // finds nothing to send.
        published = UpdaterCommitAccepted(published, observed, request);
    }
    // Destroying pool also frees the child pools made from it, naPool among them.
    ~Setup() { apr_pool_destroy(pool); }
};

// Only the resolve step is timed. Afterwards the URL build must return UPDATER_NOTHING_TO_UPDATE,
// or the result is marked as an error.
void BM_MergeUnchanged(benchmark::State &state) {
    Setup s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        UpdaterUtilsResolveMacAddresses(s.ctx.log, s.published.devices, s.observed.lan,
                                        &s.observed.devices);
        benchmark::DoNotOptimize(s.observed.devices.data());
    }
    UpdaterRequest request;
    if (UpdaterBuildUpdateUrl(s.published, s.observed, s.options, &request) !=
        UPDATER_NOTHING_TO_UPDATE) {
        state.SkipWithError("an unchanged merge found a change");
    }
}
// Runs with 10,000 and 1,000 neighbours in the table.
BENCHMARK(BM_MergeUnchanged)->Arg(10000)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_BuildUrl256(benchmark::State &state) {
    Setup s(10000);
    // Every device moved to another address of its /64; the host stayed.
    for (int i = 0; i < kDevices; ++i) {
        // Each device keeps its host part (i*37+1) but takes round 1, so its address changes while
        // staying in the same /64.
        ObservedDevice &seen = s.observed.devices[static_cast<size_t>(i)];
        seen.ipv6 = Address(static_cast<unsigned>(i) * 37, 1);
        seen.learned = UpdaterLearned::NeighbourTable;
    }
    UpdaterRequest request;
    for (auto _ : state) {
        // Each iteration rebuilds into the same request, so the checks after the loop see the last
        // build.
        if (UpdaterBuildUpdateUrl(s.published, s.observed, s.options, &request) != 0) {
            state.SkipWithError("no URL");
            break;
        }
        benchmark::DoNotOptimize(request.url.data());
    }
    // All 256 devices must carry an IPv6 address and neither host address may be set, so the URL
    // names the devices alone.
    const auto named = std::count_if(request.devices.begin(), request.devices.end(),
                                     [](const UpdaterRequest::Device &d) { return d.ipv6; });
    if (named != kDevices || request.hostIpv4 || request.hostIpv6) {
        state.SkipWithError("the URL does not name every device alone");
    }
    // The URL's length is reported beside the time.
    state.counters["url_bytes"] = static_cast<double>(request.url.size());
}
BENCHMARK(BM_BuildUrl256)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
