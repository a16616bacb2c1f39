// The merge of 256 listed devices against a neighbour table of 10,000 entries, and the
// update URL that names 256 changed devices.
#include "BenchContext.h"
#include "UpdaterUpdate.h"

#include <apr_strings.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

using namespace kivobench;

namespace {

constexpr int kDevices = 256;

std::string Address(unsigned i, unsigned round) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:1:0:aaaa:bbbb:%x:%x", round, i + 1);
    return text;
}

// The router's LAN address whose /64 holds every neighbour's.
UpdaterRouterAddresses Router() {
    UpdaterIfAddress lan{};
    inet_pton(AF_INET6, "2001:db8:1::1", &lan.address);
    lan.prefixLength = 64;
    lan.ifindex = 2;
    lan.lan = true;
    return {lan};
}

struct Setup {
    apr_pool_t *pool = nullptr;
    apr_pool_t *iteration = nullptr;
    UpdaterContext ctx{};
    UpdaterRouterAddresses router = Router();

    explicit Setup(int neighbours) {
        Start();
        apr_pool_create(&pool, nullptr);
        apr_pool_create(&iteration, pool);
        ctx = MakeContext(pool, "/dev/null");
        for (int i = 0; i < kDevices; ++i) {
            auto *e = static_cast<MacEntry *>(apr_array_push(ctx.modMacArray));
            *e = MacEntry{};
            UpdaterUtilsSetString(&e->mac, Mac(static_cast<unsigned>(i) * 37).c_str());
            UpdaterUtilsSetString(&e->ipv6, "none");
            UpdaterUtilsSetString(&e->ipv4, "none");
        }
        ctx.neighbourArray = apr_array_make(pool, neighbours, sizeof(MacEntry));
        // The listed devices are spread through the table among neighbours not listed.
        for (int i = 0; i < neighbours; ++i) {
            auto *n = static_cast<MacEntry *>(apr_array_push(ctx.neighbourArray));
            *n = MacEntry{};
            n->mac = apr_pstrdup(pool, Mac(static_cast<unsigned>(i)).c_str());
            n->ipv6 = apr_pstrdup(pool, Address(static_cast<unsigned>(i), 0).c_str());
        }
        // The first merge and its commit: the steady state that unchanged merges meet.
        ctx.devicesChanged = true;
        UpdaterUtilsSnapshotMacs(&ctx, iteration);
        UpdaterResolveMacAddressesWith(&ctx, &router);
        UpdaterUtilsCommitMacs(&ctx, iteration);
    }
    ~Setup() {
        UpdaterUtilsFreeMacArray(ctx.modMacArray);
        apr_pool_destroy(pool);
    }
};

void BM_MergeUnchanged(benchmark::State &state) {
    Setup s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        s.ctx.devicesChanged = true;
        UpdaterResolveMacAddressesWith(&s.ctx, &s.router);
        benchmark::DoNotOptimize(s.ctx.devicesChanged);
    }
    if (s.ctx.devicesChanged) {
        state.SkipWithError("an unchanged merge found a change");
    }
}
BENCHMARK(BM_MergeUnchanged)->Arg(10000)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_BuildUrl256(benchmark::State &state) {
    Setup s(10000);
    auto *entries = reinterpret_cast<MacEntry *>(s.ctx.modMacArray->elts);
    for (int i = 0; i < kDevices; ++i) {
        entries[i].ipv6Changed = 1;
    }
    s.ctx.hostChanged = false;
    s.ctx.devicesChanged = true;
    size_t length = 0;
    for (auto _ : state) {
        apr_pool_clear(s.iteration);
        char *url = nullptr;
        if (UpdaterBuildUpdateUrl(&s.ctx, &url, s.iteration) != 0) {
            state.SkipWithError("no URL");
            break;
        }
        length = strlen(url);
        benchmark::DoNotOptimize(url);
    }
    state.counters["url_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_BuildUrl256)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
