#include "TestUtil.h"
#include "UpdaterLan.h"

#include <apr_hash.h>
#include <apr_strings.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using kivotest::ReadAll;
using kivotest::TempDir;
using kivotest::WriteAll;

constexpr const char *kMac = "02:00:5e:10:00:01";
constexpr const char *kMac2 = "02:00:5e:10:00:02";

// A device as the tests describe it; null fields stay null.
struct Device {
    const char *mac;
    const char *ipv6;
    const char *ipv4 = nullptr;
};

// One of the router's addresses as getifaddrs would give it.
UpdaterIfAddress Own(const char *text, unsigned prefixLength, bool lan = true, int ifindex = 2) {
    UpdaterIfAddress own{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &own.address), 1) << text;
    own.prefixLength = prefixLength;
    own.ifindex = ifindex;
    own.lan = lan;
    return own;
}

std::string Show(const char *text) {
    return text != nullptr ? text : "(null)";
}

// "9:05:03 24/12/2012 ERROR abc" becomes "ERROR abc"; raw lines stay as they are.
std::string Unstamped(const std::string &line) {
    int h = 0, m = 0, sec = 0, day = 0, month = 0, year = 0, end = -1;
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        std::sscanf(line.c_str(), "%d:%d:%d %d/%d/%d %n", &h, &m, &sec, &day, &month, &year,
                    &end) != 6 ||
        end < 0) {
        return line;
    }
    return line.substr(static_cast<size_t>(end));
}

class MacCacheTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        ctx_.pool = pool_;
        ctx_.modMacArray = apr_array_make(pool_, 4, sizeof(MacEntry));
        ctx_.neighbourArray = apr_array_make(pool_, 4, sizeof(MacEntry));
        ctx_.naTable = apr_hash_make(pool_);
        ASSERT_EQ(UpdComRWLockCreate(&ctx_.naLock, pool_), 0);
        ctx_.macCache = apr_hash_make(pool_);
        logPath_ = dir_.file("kivo.log");
        ASSERT_EQ(UpdComLogCreate(&ctx_.log, logPath_.c_str(), pool_, UPDATER_LOG_SIZE_LIMIT, 0,
                                  UPDCOM_LOG_TRACE),
                  0);
        ctx_.macFilePath = apr_pstrdup(pool_, dir_.file("kivo.mac").c_str());
        ctx_.devicesChanged = true;
        ctx_.naWakeFd = -1;
        ctx_.naEventFd = -1;
    }

    void TearDown() override {
        UpdaterUtilsFreeMacArray(ctx_.modMacArray);
        UpdaterUtilsClearAllMacCaches(&ctx_);
        PoolTest::TearDown();
    }

    void AddDevice(const char *mac, const char *ipv6 = "none", const char *ipv4 = "none") {
        auto *e = static_cast<MacEntry *>(apr_array_push(ctx_.modMacArray));
        *e = MacEntry{};
        e->mac = mac != nullptr ? strdup(mac) : nullptr;
        e->ipv6 = ipv6 != nullptr ? strdup(ipv6) : nullptr;
        e->ipv4 = ipv4 != nullptr ? strdup(ipv4) : nullptr;
    }

    void AddNeighbour(const char *mac, const char *ipv6) {
        auto *e = static_cast<MacEntry *>(apr_array_push(ctx_.neighbourArray));
        *e = MacEntry{};
        e->mac = mac != nullptr ? apr_pstrdup(pool_, mac) : nullptr;
        e->ipv6 = ipv6 != nullptr ? apr_pstrdup(pool_, ipv6) : nullptr;
    }

    void SetNeighbours(const std::vector<Device> &neighbours) {
        ctx_.neighbourArray->nelts = 0;
        for (const Device &n : neighbours) {
            AddNeighbour(n.mac, n.ipv6);
        }
    }

    void Advertise(const char *mac, const char *ipv6) {
        apr_hash_set(ctx_.naTable, apr_pstrdup(pool_, mac), APR_HASH_KEY_STRING,
                     apr_pstrdup(pool_, ipv6));
    }

    // The merge as an iteration runs it, with the router's addresses of router_.
    int Resolve() { return UpdaterResolveMacAddressesWith(&ctx_, &router_); }

    MacEntry &At(int i) { return reinterpret_cast<MacEntry *>(ctx_.modMacArray->elts)[i]; }

    void ExpectDevices(const std::vector<Device> &expected) {
        ASSERT_EQ(ctx_.modMacArray->nelts, static_cast<int>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            const MacEntry &e = At(static_cast<int>(i));
            EXPECT_EQ(Show(e.mac), Show(expected[i].mac)) << "entry " << i;
            EXPECT_EQ(Show(e.ipv6), Show(expected[i].ipv6)) << "entry " << i;
            EXPECT_EQ(Show(e.ipv4), Show(expected[i].ipv4)) << "entry " << i;
        }
    }

    MacCacheEntry *CacheOf(const char *mac) {
        return static_cast<MacCacheEntry *>(apr_hash_get(ctx_.macCache, mac, APR_HASH_KEY_STRING));
    }

    // Log lines written since the last call: a stamped line as "LEVEL message", a raw one
    // unchanged.
    std::vector<std::string> NewLogLines() {
        std::string all = ReadAll(logPath_);
        std::string fresh = all.substr(std::min(logSeen_, all.size()));
        logSeen_ = all.size();
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < fresh.size()) {
            size_t end = fresh.find('\n', start);
            if (end == std::string::npos) {
                end = fresh.size();
            }
            std::string line = fresh.substr(start, end - start);
            line = Unstamped(line);
            lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }

    // The LAN prefixes that the tests' device addresses lie in, and a WAN interface (3).
    UpdaterRouterAddresses router_ = {
        Own("2001:db8:0:ffff::1", 32),
        Own("2003:e1:df17::1", 48),
        Own("2601:19b:4380::1", 48),
        Own("2a01:e0a:1b3::1", 48),
        Own("2a02:8108:1a40::1", 48),
        Own("2a00:1450:1::1", 64, false, 3),
        Own("2a00:1450:1:0:1:2:3:4", 128, false, 3),
    };
    TempDir dir_;
    std::string logPath_;
    size_t logSeen_ = 0;
    UpdaterContext ctx_{};
};

using Lines = std::vector<std::string>;

// --- The per-device address cache -------------------------------------------------------------

struct AddStep {
    const char *ip;
    int answer;
    const char *line; // the one log line the step writes
};

TEST_F(MacCacheTest, AddMacIpFollowsThePrefixRule) {
    struct Case {
        const char *name;
        std::vector<AddStep> steps;
        int finalIps;
    };
    const Case cases[] = {
        {"same prefix grows the entry, a known address is no change",
         {{"2001:db8:1:2:3:4:5:6", 1,
           "DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: 2001:db8:1:2:3:4:5:6"},
          {"2001:db8:1:2:3:4:5:7", 1,
           "DEBUG The ip: 2001:db8:1:2:3:4:5:7 was not found in cache for mac: 02:00:5e:10:00:01 "
           "and it was added"},
          {"2001:db8:1:2:3:4:5:6", 0,
           "DEBUG The ip: 2001:db8:1:2:3:4:5:6 was already present in the cache for mac: "
           "02:00:5e:10:00:01"}},
         2},
        {"same 64 bits, different text from the fifth group on: one entry",
         {{"2001:db8:1:2:3:4:5:6", 1,
           "DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: 2001:db8:1:2:3:4:5:6"},
          {"2001:db8:1:2:a:b:c:d", 1,
           "DEBUG The ip: 2001:db8:1:2:a:b:c:d was not found in cache for mac: 02:00:5e:10:00:01 "
           "and it was added"},
          {"2001:db8:1:2:3:4:5:6", 0,
           "DEBUG The ip: 2001:db8:1:2:3:4:5:6 was already present in the cache for mac: "
           "02:00:5e:10:00:01"}},
         2},
        {"compressed texts in one /64 share the entry",
         {{"2001:db8::1", 1,
           "DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: 2001:db8::1"},
          {"2001:db8::2", 1,
           "DEBUG The ip: 2001:db8::2 was not found in cache for mac: 02:00:5e:10:00:01 and it "
           "was added"},
          {"2001:db8::2", 0,
           "DEBUG The ip: 2001:db8::2 was already present in the cache for mac: "
           "02:00:5e:10:00:01"}},
         2},
        {"a short prefix text: stable and temporary address in one entry",
         {{"2003:e1:df17:a500:1c2d:3e4f:5a6b:7c8d", 1,
           "DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: "
           "2003:e1:df17:a500:1c2d:3e4f:5a6b:7c8d"},
          {"2003:e1:df17:a500:9876:5432:10fe:dcba", 1,
           "DEBUG The ip: 2003:e1:df17:a500:9876:5432:10fe:dcba was not found in cache for mac: "
           "02:00:5e:10:00:01 and it was added"}},
         2},
        {"a move to another /64 restarts at once",
         {{"2601:19b:4380:7d0::10", 1,
           "DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: 2601:19b:4380:7d0::10"},
          {"2601:19b:4380:7d1::10", 1,
           "DEBUG The ip: 2601:19b:4380:7d1::10 has different prefix. The cache for mac "
           "02:00:5e:10:00:01 was cleared"},
          {"2601:19b:4380:7d0::10", 1,
           "DEBUG The ip: 2601:19b:4380:7d0::10 has different prefix. The cache for mac "
           "02:00:5e:10:00:01 was cleared"}},
         1},
        {"full-length texts: the first four groups are the /64",
         {{"2a02:8108:1a40:3f00:aaaa:bbbb:cccc:dddd", 1,
           "DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: "
           "2a02:8108:1a40:3f00:aaaa:bbbb:cccc:dddd"},
          {"2a02:8108:1a40:3f00:1111:2222:3333:4444", 1,
           "DEBUG The ip: 2a02:8108:1a40:3f00:1111:2222:3333:4444 was not found in cache for mac: "
           "02:00:5e:10:00:01 and it was added"},
          {"2a02:8108:1a40:3f01:1111:2222:3333:4444", 1,
           "DEBUG The ip: 2a02:8108:1a40:3f01:1111:2222:3333:4444 has different prefix. The "
           "cache for mac 02:00:5e:10:00:01 was cleared"}},
         1},
        {"an address that is no IPv6 text shares no prefix",
         {{"not-an-address", 1,
           "DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: not-an-address"},
          {"not-an-address", 1,
           "DEBUG The ip: not-an-address has different prefix. The cache for mac "
           "02:00:5e:10:00:01 was cleared"},
          {"2001:db8::1", 1,
           "DEBUG The ip: 2001:db8::1 has different prefix. The cache for mac "
           "02:00:5e:10:00:01 was cleared"}},
         1},
        {"no address", {{nullptr, 0, "DEBUG Invalid mac or ip"}}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsClearAllMacCaches(&ctx_);
        NewLogLines();
        for (const AddStep &s : c.steps) {
            SCOPED_TRACE(Show(s.ip));
            EXPECT_EQ(UpdaterUtilsMacIpIsNew(&ctx_, kMac, s.ip), s.answer);
            EXPECT_EQ(NewLogLines(), Lines{}) << "the question alone logs nothing";
            EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, s.ip), s.answer);
            EXPECT_EQ(NewLogLines(), Lines{s.line});
        }
        MacCacheEntry *entry = CacheOf(kMac);
        if (c.finalIps < 0) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->ips->nelts, c.finalIps);
            // The entry's prefix is the /64 of the address that created it.
            const char *first =
                static_cast<const char **>(static_cast<void *>(entry->ips->elts))[0];
            in6_addr address{};
            ASSERT_EQ(inet_pton(AF_INET6, first, &address), 1) << first;
            EXPECT_TRUE(entry->prefixKnown);
            EXPECT_EQ(std::memcmp(entry->prefix, address.s6_addr, 8), 0);
        }
    }
    EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, nullptr, "2001:db8::1"), 0);
    EXPECT_EQ(NewLogLines(), Lines{"DEBUG Invalid mac or ip"});
}

TEST_F(MacCacheTest, AddMacIpRestartsOnlyAfterMoreThanOneHundredAddresses) {
    // Full-length texts, and a short prefix text whose addresses differ in their 19th
    // character: both are one /64.
    const std::pair<const char *, const char *> spellings[] = {{"2001:db8:1:2:3:4:5:", ""},
                                                               {"2003:e1:df17:a500:", "::1"}};
    for (const auto &[head, tail] : spellings) {
        SCOPED_TRACE(head);
        UpdaterUtilsClearAllMacCaches(&ctx_);
        std::vector<std::string> ips;
        for (int i = 0; i < 101; ++i) {
            char group[8];
            std::snprintf(group, sizeof group, "%x", i + 0x100);
            ips.push_back(std::string(head) + group + tail);
        }
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, ips[i].c_str()), 1) << i;
        }
        // A full hundred still answers from the list.
        EXPECT_EQ(UpdaterUtilsMacIpIsNew(&ctx_, kMac, ips[0].c_str()), 0);
        EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, ips[0].c_str()), 0);
        EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, ips[100].c_str()), 1);
        ASSERT_EQ(CacheOf(kMac)->ips->nelts, 101);
        NewLogLines();

        // With 101 held, even a known address restarts the entry.
        EXPECT_EQ(UpdaterUtilsMacIpIsNew(&ctx_, kMac, ips[5].c_str()), 1);
        EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, ips[5].c_str()), 1);
        EXPECT_EQ(NewLogLines(),
                  Lines{"WARNING The cache for mac 02:00:5e:10:00:01 reached max limit (100) and "
                        "it was cleared. Created new cache with the ip: " +
                        ips[5]});
        MacCacheEntry *entry = CacheOf(kMac);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->ips->nelts, 1);
        EXPECT_STREQ(static_cast<const char **>(static_cast<void *>(entry->ips->elts))[0],
                     ips[5].c_str());
        EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, ips[6].c_str()), 1);
        EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, ips[5].c_str()), 0);
    }
}

TEST_F(MacCacheTest, ClearAllDropsEveryEntry) {
    EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, "2001:db8::1"), 1);
    EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac2, "2001:db8::2"), 1);
    EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, "02:00:5e:10:00:03", "2001:db8::3"), 1);
    UpdaterUtilsClearAllMacCaches(&ctx_);
    EXPECT_EQ(apr_hash_count(ctx_.macCache), 0u);
    NewLogLines();
    EXPECT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, "2001:db8::1"), 1);
    EXPECT_EQ(NewLogLines(),
              Lines{"DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the ip: 2001:db8::1"});
}

// --- The merge ----------------------------------------------------------------------------------

TEST_F(MacCacheTest, MergeChoosesEachDevicesAddress) {
    struct Case {
        const char *name;
        Device device;
        std::vector<Device> neighbours;
        const char *advertised;
        const char *ipv6;
        int changed;
        Lines lines;
    };
    const Case cases[] = {
        {"first neighbour entry of the MAC is taken while the address is none",
         {kMac, "none", "none"},
         {{kMac2, "2001:db8::99"}, {kMac, nullptr}, {kMac, "2001:db8::a"}, {kMac, "2001:db8::b"}},
         nullptr,
         "2001:db8::a",
         1,
         {}},
        {"a neighbour address equal to the current one is no candidate",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::a"}},
         nullptr,
         "2001:db8::a",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"a published address still reachable stays although the table holds another",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::b"}, {kMac, "2001:db8::a"}},
         nullptr,
         "2001:db8::a",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"a published address no longer reachable gives way to the table's",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::b"}, {kMac, "2001:db8::c"}},
         nullptr,
         "2001:db8::b",
         1,
         {}},
        {"the advertisement wins over the neighbour table",
         {kMac, "none", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8::c",
         "2001:db8::c",
         1,
         {"INFO Received neighbours advertisements for:", "    02:00:5e:10:00:01  2001:db8::c"}},
        {"the device's latest advertisement keeps its published address",
         {kMac, "2001:db8::c", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8::c",
         "2001:db8::c",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"a new advertisement moves a published address that is still reachable",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8:0:1::c",
         "2001:db8:0:1::c",
         1,
         {"INFO Received neighbours advertisements for:",
          "    02:00:5e:10:00:01  2001:db8:0:1::c"}},
        {"an advertised address the table holds beside the reachable published one moves nothing",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::a"}, {kMac, "2001:db8:0:1::c"}},
         "2001:db8:0:1::c",
         "2001:db8::a",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"an advertisement alone is enough",
         {kMac, "none", "none"},
         {},
         "2001:db8::c",
         "2001:db8::c",
         1,
         {"INFO Received neighbours advertisements for:", "    02:00:5e:10:00:01  2001:db8::c"}},
        {"the loopback address from the neighbour table is never published",
         {kMac, "none", "none"},
         {{kMac, "::1"}, {kMac, "2001:db8::a"}},
         nullptr,
         "2001:db8::a",
         1,
         {}},
        {"an advertised unspecified address does not beat the neighbour table",
         {kMac, "none", "none"},
         {{kMac, "2001:db8::a"}},
         "::",
         "2001:db8::a",
         1,
         {}},
        {"nothing but :: and ::1 gives no candidate",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "::"}},
         "::1",
         "2001:db8::a",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"an upper-case MAC matches both sources and stays as listed",
         {"02:00:5E:10:00:01", "none", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8::c",
         "2001:db8::c",
         1,
         {"INFO Received neighbours advertisements for:", "    02:00:5E:10:00:01  2001:db8::c"}},
        // Addresses no device can have: the advertised one is ignored, the table's next taken.
        {"an IPv4-mapped advertisement",
         {kMac, "none", "none"},
         {{kMac, "::ffff:192.0.2.1"}, {kMac, "2001:db8::a"}},
         "::ffff:192.0.2.1",
         "2001:db8::a",
         1,
         {}},
        {"loopback forms",
         {kMac, "none", "none"},
         {{kMac, "::127.0.0.1"}},
         "::ffff:127.0.0.1",
         "none",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"special-purpose ranges",
         {kMac, "none", "none"},
         {{kMac, "100::1"}, {kMac, "fec0::1"}, {kMac, "2002:a00:1::1"}, {kMac, "64:ff9b:1::1"}},
         "::2",
         "none",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"an address outside every LAN prefix",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db9::a"}},
         "2a03:2880::1",
         "2001:db8::a",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"an address in the WAN interface's prefix",
         {kMac, "none", "none"},
         {{kMac, "2a00:1450:1::5"}},
         "2a00:1450:1::6",
         "none",
         0,
         {"DEBUG Invalid mac or ip"}},
        {"the router's own addresses",
         {kMac, "none", "none"},
         {{kMac, "2001:db8:0:ffff::1"}, {kMac, "2001:db8::b"}},
         "2a00:1450:1:0:1:2:3:4",
         "2001:db8::b",
         1,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsFreeMacArray(ctx_.modMacArray);
        ctx_.naTable = apr_hash_make(pool_);
        AddDevice(c.device.mac, c.device.ipv6, c.device.ipv4);
        SetNeighbours(c.neighbours);
        if (c.advertised != nullptr) {
            Advertise(kMac, c.advertised);
        }
        ctx_.devicesChanged = true;
        NewLogLines();
        EXPECT_EQ(Resolve(), 0);
        EXPECT_EQ(Show(At(0).ipv6), c.ipv6);
        EXPECT_EQ(At(0).ipv6Changed, c.changed);
        EXPECT_EQ(At(0).ipv4Changed, 0);
        EXPECT_EQ(ctx_.devicesChanged, c.changed == 1);
        EXPECT_EQ(NewLogLines(), c.lines);
        EXPECT_EQ(apr_hash_count(ctx_.macCache), 0u) << "the merge leaves macCache alone";
    }
}

TEST_F(MacCacheTest, MergeLogsTheAdvertisementHeadingOnce) {
    AddDevice(kMac);
    AddDevice("02:00:5e:10:00:03");
    AddDevice(kMac2);
    Advertise(kMac, "2001:db8::1");
    Advertise(kMac2, "2001:db8::2");
    EXPECT_EQ(Resolve(), 0);
    EXPECT_EQ(NewLogLines(), (Lines{"INFO Received neighbours advertisements for:",
                                    "    02:00:5e:10:00:01  2001:db8::1", "DEBUG Invalid mac or ip",
                                    "    02:00:5e:10:00:02  2001:db8::2"}));
    ExpectDevices({{kMac, "2001:db8::1", "none"},
                   {"02:00:5e:10:00:03", "none", "none"},
                   {kMac2, "2001:db8::2", "none"}});
    EXPECT_TRUE(ctx_.devicesChanged);
}

TEST_F(MacCacheTest, MergeSetsIpv4FromThePublicAddressWithARecord) {
    struct Case {
        const char *name;
        bool aRecord;
        const char *hostIpv4;
        const char *deviceIpv4;
        const char *ipv4;
        int changed;
    };
    const Case cases[] = {
        {"none becomes the public address", true, "192.0.2.10", "none", "192.0.2.10", 1},
        {"an older public address is replaced", true, "192.0.2.10", "192.0.2.9", "192.0.2.10", 1},
        {"the same public address is no change", true, "192.0.2.10", "192.0.2.10", "192.0.2.10", 0},
        {"no public address this time", true, nullptr, "192.0.2.9", "192.0.2.9", 0},
        {"without a-record", false, "192.0.2.10", "none", "none", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsFreeMacArray(ctx_.modMacArray);
        AddDevice(kMac, "2001:db8::a", c.deviceIpv4);
        AddDevice(kMac2, "none", c.deviceIpv4);
        ctx_.aRecord = c.aRecord;
        ctx_.hostIpv4 = c.hostIpv4;
        ctx_.devicesChanged = true;
        EXPECT_EQ(Resolve(), 0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Show(At(i).ipv4), c.ipv4);
            EXPECT_EQ(At(i).ipv4Changed, c.changed);
            EXPECT_EQ(At(i).ipv6Changed, 0);
        }
        EXPECT_EQ(ctx_.devicesChanged, c.changed == 1);
    }
}

TEST_F(MacCacheTest, MergeOfAnEmptyListClearsDevicesChanged) {
    AddNeighbour(kMac, "2001:db8::a");
    EXPECT_EQ(Resolve(), 0);
    EXPECT_FALSE(ctx_.devicesChanged);
}

// --- Snapshot, rollback and commit ---------------------------------------------------------

TEST_F(MacCacheTest, RollbackRestoresTheAddressesAndTheChangeIsFoundAgain) {
    AddDevice(kMac, "2001:db8::a", "192.0.2.9");
    AddDevice(kMac2, nullptr, nullptr);
    AddNeighbour(kMac, "2001:db8::b");
    AddNeighbour(kMac2, "2001:db8::c");
    ctx_.aRecord = true;
    ctx_.hostIpv4 = "192.0.2.10";
    ASSERT_EQ(UpdaterUtilsAddMacIp(&ctx_, kMac, "2001:db8::a"), 1);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ctx_.devicesChanged = true;
        UpdaterUtilsSnapshotMacs(&ctx_, pool_);
        ASSERT_NE(ctx_.macSnapshot, nullptr);
        ASSERT_EQ(Resolve(), 0);
        ExpectDevices({{kMac, "2001:db8::b", "192.0.2.10"}, {kMac2, "2001:db8::c", nullptr}});
        EXPECT_EQ(At(0).ipv6Changed, 1);
        EXPECT_EQ(At(0).ipv4Changed, 1);
        EXPECT_EQ(At(1).ipv6Changed, 1);
        EXPECT_TRUE(ctx_.devicesChanged);

        UpdaterUtilsRollbackMacs(&ctx_);
        EXPECT_EQ(ctx_.macSnapshot, nullptr);
        ExpectDevices({{kMac, "2001:db8::a", "192.0.2.9"}, {kMac2, nullptr, nullptr}});
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(At(i).ipv6Changed, 0);
            EXPECT_EQ(At(i).ipv4Changed, 0);
        }
        EXPECT_EQ(apr_hash_count(ctx_.macCache), 1u);
        EXPECT_EQ(CacheOf(kMac)->ips->nelts, 1);
    }
    // Without a snapshot there is nothing to restore.
    UpdaterUtilsRollbackMacs(&ctx_);
    ExpectDevices({{kMac, "2001:db8::a", "192.0.2.9"}, {kMac2, nullptr, nullptr}});
}

TEST_F(MacCacheTest, CommitRecordsTheSentAddresses) {
    constexpr const char *a = "2001:db8:1:2:3:4:5:a";
    constexpr const char *b = "2001:db8:1:2:3:4:5:b";
    AddDevice(kMac);
    AddDevice(kMac2, "none", "none");
    AddNeighbour(kMac, a);
    UpdaterUtilsSnapshotMacs(&ctx_, pool_);
    ASSERT_EQ(Resolve(), 0);
    ASSERT_EQ(At(0).ipv6Changed, 1);
    NewLogLines();

    ctx_.macFileDue = false;
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, pool_), 0);
    EXPECT_EQ(NewLogLines(), Lines{"DEBUG Created new cache for mac: 02:00:5e:10:00:01 with the "
                                   "ip: 2001:db8:1:2:3:4:5:a"});
    EXPECT_EQ(ctx_.macSnapshot, nullptr);
    EXPECT_EQ(CacheOf(kMac2), nullptr) << "an unchanged device is not recorded";
    struct stat st;
    EXPECT_NE(stat(ctx_.macFilePath, &st), 0) << "kivo.mac is written only when due";

    // The device alternates between a and b: each is sent once, then never again.
    struct Move {
        const char *neighbour;
        int changed;
    };
    const Move moves[] = {{b, 1}, {a, 0}, {b, 0}, {a, 0}};
    for (const Move &m : moves) {
        SCOPED_TRACE(m.neighbour);
        SetNeighbours({{kMac, m.neighbour}});
        ctx_.devicesChanged = true;
        UpdaterUtilsSnapshotMacs(&ctx_, pool_);
        ASSERT_EQ(Resolve(), 0);
        EXPECT_EQ(At(0).ipv6Changed, m.changed);
        EXPECT_EQ(ctx_.devicesChanged, m.changed == 1);
        EXPECT_STREQ(At(0).ipv6, b);
        EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, pool_), 0);
    }
    EXPECT_EQ(CacheOf(kMac)->ips->nelts, 2);
}

// A phone or laptop uses a stable and a temporary address in one /64, both in the neighbour
// table: the first is published and kept while it stays reachable, whatever its prefix's text
// looks like. A move to another /64 is published at once.
TEST_F(MacCacheTest, TwoAddressesInOneSlash64SettleAfterOneUpdate) {
    struct Case {
        const char *name;
        const char *stable;
        const char *temporary;
        const char *moved; // an address of the device's next /64
    };
    const Case cases[] = {
        {"2003:e1:df17:a500::/64", "2003:e1:df17:a500:1c2d:3e4f:5a6b:7c8d",
         "2003:e1:df17:a500:9e8f:17ff:fe01:2345", "2003:e1:df17:a600:1c2d:3e4f:5a6b:7c8d"},
        {"2601:19b:4380:7d0::/64", "2601:19b:4380:7d0:a1b2:c3d4:e5f6:1234", "2601:19b:4380:7d0::5",
         "2601:19b:4380:7d1::5"},
        {"2a01:e0a:1b3:5d90::/64", "2a01:e0a:1b3:5d90:21e:6ff:fe45:6789",
         "2a01:e0a:1b3:5d90:5d3a:9c2e:1f0b:aa01", "2a01:e0a:1b3:5d91:21e:6ff:fe45:6789"},
        {"full-length prefix", "2a02:8108:1a40:3f00:aaaa:bbbb:cccc:dddd",
         "2a02:8108:1a40:3f00:1111:2222:3333:4444", "2a02:8108:1a40:3f01:1111:2222:3333:4444"},
        {"compressed short texts", "2001:db8::1", "2001:db8::2", "2001:db8:0:1::1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsFreeMacArray(ctx_.modMacArray);
        UpdaterUtilsClearAllMacCaches(&ctx_);
        AddDevice(kMac);
        // The kernel lists both addresses in every dump.
        auto iterate = [this](const std::vector<Device> &neighbours) {
            SetNeighbours(neighbours);
            ctx_.devicesChanged = true;
            UpdaterUtilsSnapshotMacs(&ctx_, pool_);
            EXPECT_EQ(Resolve(), 0);
            const int sent = At(0).ipv6Changed;
            EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, pool_), 0);
            return sent;
        };
        int updates = 0;
        for (int i = 0; i < 10; ++i) {
            updates += iterate({{kMac, c.stable}, {kMac, c.temporary}});
        }
        EXPECT_EQ(updates, 1);
        EXPECT_STREQ(At(0).ipv6, c.stable);
        EXPECT_EQ(CacheOf(kMac)->ips->nelts, 1);

        EXPECT_EQ(iterate({{kMac, c.moved}}), 1) << "a move is published at once";
        EXPECT_STREQ(At(0).ipv6, c.moved);
        EXPECT_EQ(CacheOf(kMac)->ips->nelts, 1);
        EXPECT_EQ(iterate({{kMac, c.moved}}), 0);
    }
}

// A LAN with two prefixes (or one being renumbered) gives a device an address in each, both
// reachable: one update, not one per iteration. A spoofed advertisement of an address outside
// the LAN's prefixes moves nothing; the device's own advertisement of a new address does.
TEST_F(MacCacheTest, ADeviceInTwoPrefixesIsPublishedOnce) {
    constexpr const char *first = "2001:db8:1:0:aaaa:bbbb:cccc:11";
    constexpr const char *second = "2001:db8:2:0:aaaa:bbbb:cccc:11";
    AddDevice(kMac);
    auto iterate = [this](const std::vector<Device> &neighbours) {
        SetNeighbours(neighbours);
        ctx_.devicesChanged = true;
        UpdaterUtilsSnapshotMacs(&ctx_, pool_);
        EXPECT_EQ(Resolve(), 0);
        const int sent = At(0).ipv6Changed;
        EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, pool_), 0);
        return sent;
    };
    int updates = 0;
    for (int i = 0; i < 20; ++i) {
        // The kernel's order of the two entries is not fixed.
        updates += i % 2 == 0 ? iterate({{kMac, first}, {kMac, second}})
                              : iterate({{kMac, second}, {kMac, first}});
    }
    EXPECT_EQ(updates, 1);
    EXPECT_STREQ(At(0).ipv6, first);

    Advertise(kMac, "2001:db9:ff::66");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(iterate({{kMac, first}, {kMac, second}}), 0) << "spoofed, iteration " << i;
    }
    EXPECT_STREQ(At(0).ipv6, first);

    // The listener's table answers with either address as the device answers the router's
    // solicitations: neither moves a device whose published address is reachable.
    for (const char *answer : {second, first, second}) {
        Advertise(kMac, answer);
        EXPECT_EQ(iterate({{kMac, first}, {kMac, second}}), 0) << answer;
    }

    // Renumbering: the device announces its new address; the old one stays reachable a while.
    constexpr const char *renumbered = "2001:db8:3:0:aaaa:bbbb:cccc:11";
    Advertise(kMac, renumbered);
    EXPECT_EQ(iterate({{kMac, first}}), 1);
    EXPECT_STREQ(At(0).ipv6, renumbered);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(iterate({{kMac, first}, {kMac, renumbered}}), 0) << "iteration " << i;
    }
    EXPECT_STREQ(At(0).ipv6, renumbered);
}

TEST(DeviceAddressTest, OnALanPrefixAndNotTheRoutersOwn) {
    const UpdaterRouterAddresses router = {
        Own("2001:db8:1::1", 64, true, 2),  Own("2001:db8:2::1", 56, true, 4),
        Own("2001:db8:a::1", 64, false, 3), // the WAN interface's
        Own("2001:db8:b::7", 128, true, 5), // a /128 names only itself
        Own("fe80::1", 64, true, 2),
    };
    struct Case {
        const char *text;
        int ifindex;
        bool device;
    };
    const Case cases[] = {
        {"2001:db8:1::55", 0, true},
        {"2001:db8:1:0:ffff:ffff:ffff:ffff", 0, true},
        {"2001:db8:1:1::55", 0, false},
        {"2001:db8:2:ff::55", 0, true},
        {"2001:db8:2:100::55", 0, false},
        {"2001:db8:1::1", 0, false},
        {"2001:db8:2::1", 0, false},
        {"2001:db8:a::55", 0, false},
        {"2001:db8:a::1", 0, false},
        {"2001:db8:b::7", 0, false},
        {"2001:db8:b::8", 0, false},
        {"2001:db9::55", 0, false},
        {"fe80::55", 0, false},
        {"::ffff:192.0.2.1", 0, false},
        // Given the interface it was seen on, only that interface's prefixes count.
        {"2001:db8:1::55", 2, true},
        {"2001:db8:1::55", 4, false},
        {"2001:db8:2::55", 4, true},
        {"2001:db8:a::55", 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " on " + std::to_string(c.ifindex));
        in6_addr address{};
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &address), 1);
        EXPECT_EQ(UpdaterIsDeviceAddress(address, router, c.ifindex), c.device);
    }
    EXPECT_FALSE(UpdaterIsDeviceAddress(in6_addr{}, {}, 0));
}

TEST_F(MacCacheTest, CommitWritesKivoMacWhenDue) {
    AddDevice("00:11:22:33:44:55");
    AddDevice("66:77:88:99:aa:bb");
    AddNeighbour("00:11:22:33:44:55", "2001:db8::55");
    UpdaterUtilsSnapshotMacs(&ctx_, pool_);
    ASSERT_EQ(Resolve(), 0);
    ctx_.macFileDue = true;
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, pool_), 0);
    EXPECT_EQ(ReadAll(ctx_.macFilePath),
              "00:11:22:33:44:55;2001:db8::55;none\n66:77:88:99:aa:bb;none;none\n");
    EXPECT_FALSE(ctx_.macFileDue);
    EXPECT_EQ(ctx_.macSnapshot, nullptr);
    EXPECT_NE(CacheOf("00:11:22:33:44:55"), nullptr);

    UpdaterUtilsFreeMacArray(ctx_.modMacArray);
    ctx_.macFileDue = true;
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, pool_), 0);
    EXPECT_EQ(ReadAll(ctx_.macFilePath), " ");

    // A file that can't be written is reported; the due flag is still spent.
    ctx_.macFilePath = apr_pstrdup(pool_, dir_.file("missing/kivo.mac").c_str());
    ctx_.macFileDue = true;
    EXPECT_NE(UpdaterUtilsCommitMacs(&ctx_, pool_), 0);
    EXPECT_FALSE(ctx_.macFileDue);
}

// --- kivo.mac ----------------------------------------------------------------------------------

TEST_F(MacCacheTest, ParseMacFile) {
    struct Case {
        const char *name;
        std::string text;
        int status;
        std::vector<Device> devices;
        size_t errors; // ERROR lines, one per dropped record
    };
    constexpr const char *kGood = "02:00:5e:10:00:01;2001:db8::55;192.0.2.10\n";
    const Case cases[] = {
        {"two records",
         "00:11:22:33:44:55;2001:db8::55;none\n66:77:88:99:aa:bb;none;none\n",
         0,
         {{"00:11:22:33:44:55", "2001:db8::55", "none"}, {"66:77:88:99:aa:bb", "none", "none"}},
         0},
        {"runs of record separators",
         "\r\n 00:11:22:33:44:55;none;none\r\n\r\n\t 66:77:88:99:aa:bb;none;none",
         0,
         {{"00:11:22:33:44:55", "none", "none"}, {"66:77:88:99:aa:bb", "none", "none"}},
         0},
        {"runs of semicolons and further fields",
         ";00:11:22:33:44:55;;2001:db8::1;;;none;d;e",
         0,
         {{"00:11:22:33:44:55", "2001:db8::1", "none"}},
         0},
        {"a MAC in upper case stays as written",
         "02:00:5E:10:00:0A;none;none\n",
         0,
         {{"02:00:5E:10:00:0A", "none", "none"}},
         0},
        {"a single blank is an empty list", " ", 0, {}, 0},
        {"an empty file is an empty list", "", 0, {}, 0},
        // Dropped records; the good ones around them stay.
        {"a MAC carrying URL syntax",
         std::string(kGood) + "02:00:00:00:00:01&myhost=203.0.113.66;none;none\n" + kGood,
         22,
         {{"02:00:5e:10:00:01", "2001:db8::55", "192.0.2.10"},
          {"02:00:5e:10:00:01", "2001:db8::55", "192.0.2.10"}},
         1},
        {"no MAC at all", "a;b;c\n", 22, {}, 1},
        {"a MAC with a group too many", "02:00:5e:10:00:01:02;none;none\n", 22, {}, 1},
        {"an IPv4 address in the IPv6 field", "02:00:5e:10:00:01;192.0.2.1;none\n", 22, {}, 1},
        {"an IPv6 address in the IPv4 field", "02:00:5e:10:00:01;none;2001:db8::1\n", 22, {}, 1},
        {"an IPv6 address with a zone", "02:00:5e:10:00:01;fe80::1%eth0;none\n", 22, {}, 1},
        {"brackets around the address", "02:00:5e:10:00:01;[2001:db8::1];none\n", 22, {}, 1},
        {"a doubled semicolon leaves two fields", "02:00:5e:10:00:01;;none\n", 22, {}, 1},
        {"a short record after a good one",
         std::string(kGood) + "d\n",
         22,
         {{"02:00:5e:10:00:01", "2001:db8::55", "192.0.2.10"}},
         1},
        {"a blank splits a record", "02:00:5e:10:00:01 ; none;none\n", 22, {}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsFreeMacArray(ctx_.modMacArray);
        NewLogLines();
        std::string text = c.text;
        EXPECT_EQ(UpdaterUtilsParseMacFile(&ctx_, text.data()), c.status);
        ExpectDevices(c.devices);
        Lines lines = NewLogLines();
        EXPECT_EQ(lines.size(), c.errors);
        for (const std::string &line : lines) {
            EXPECT_EQ(line.rfind("ERROR " + std::string(ctx_.macFilePath) +
                                     " holds a record that is no device: \"",
                                 0),
                      0u)
                << line;
        }
    }

    // What the log shows of a record: escaped and shortened.
    UpdaterUtilsFreeMacArray(ctx_.modMacArray);
    NewLogLines();
    std::string text = "02:00:5e:10:00:01;\x01\"\\" + std::string(200, 'x') + ";none";
    EXPECT_EQ(UpdaterUtilsParseMacFile(&ctx_, text.data()), 22);
    EXPECT_EQ(NewLogLines(),
              Lines{"ERROR " + std::string(ctx_.macFilePath) +
                    " holds a record that is no device: \"02:00:5e:10:00:01;\\x01\\\"\\\\" +
                    std::string(64 - 21, 'x') + "...\""});
}

TEST_F(MacCacheTest, BuildMacFileTextRoundTrips) {
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(UpdaterUtilsBuildMacFileText(&ctx_, &text, pool_), 0);
    EXPECT_EQ(text, nullptr) << "an empty list has no text";

    const std::vector<Device> devices = {
        {"00:11:22:33:44:55", "2001:db8::55", "none"},
        {"66:77:88:99:aa:bb", "none", "none"},
        {"02:00:5e:10:00:01", "2001:db8:1:2:3:4:5:6", "192.0.2.10"}};
    for (const Device &d : devices) {
        AddDevice(d.mac, d.ipv6, d.ipv4);
    }
    ASSERT_EQ(UpdaterUtilsBuildMacFileText(&ctx_, &text, pool_), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "00:11:22:33:44:55;2001:db8::55;none\n"
                       "66:77:88:99:aa:bb;none;none\n"
                       "02:00:5e:10:00:01;2001:db8:1:2:3:4:5:6;192.0.2.10\n");
    UpdaterUtilsFreeMacArray(ctx_.modMacArray);
    EXPECT_EQ(UpdaterUtilsParseMacFile(&ctx_, text), 0);
    ExpectDevices(devices);

    // A field that lost its text is written as none.
    UpdaterUtilsFreeString(&At(1).ipv4);
    UpdaterUtilsFreeString(&At(2).ipv6);
    ASSERT_EQ(UpdaterUtilsBuildMacFileText(&ctx_, &text, pool_), 0);
    EXPECT_STREQ(text, "00:11:22:33:44:55;2001:db8::55;none\n"
                       "66:77:88:99:aa:bb;none;none\n"
                       "02:00:5e:10:00:01;none;192.0.2.10\n");
}

TEST_F(MacCacheTest, ReadMacFile) {
    const std::string path = ctx_.macFilePath;
    struct stat st;

    // Missing: the stat status, nothing logged.
    int rv = UpdaterUtilsReadMacFile(&ctx_, pool_);
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(rv)) << rv;
    EXPECT_EQ(ctx_.modMacArray->nelts, 0);
    EXPECT_EQ(NewLogLines(), Lines{});

    WriteAll(path, "00:11:22:33:44:55;2001:db8::55;none\n66:77:88:99:aa:bb;none;none\n");
    EXPECT_EQ(UpdaterUtilsReadMacFile(&ctx_, pool_), 0);
    ExpectDevices(
        {{"00:11:22:33:44:55", "2001:db8::55", "none"}, {"66:77:88:99:aa:bb", "none", "none"}});
    EXPECT_EQ(NewLogLines(), Lines{});
    UpdaterUtilsFreeMacArray(ctx_.modMacArray);

    WriteAll(path, " ");
    EXPECT_EQ(UpdaterUtilsReadMacFile(&ctx_, pool_), 0);
    EXPECT_EQ(ctx_.modMacArray->nelts, 0);
    EXPECT_EQ(stat(path.c_str(), &st), 0);

    // A dropped record: the rest is kept, and the file goes so that the list is asked again.
    WriteAll(path, "00:11:22:33:44:55;;none\n66:77:88:99:aa:bb;none;none\n");
    EXPECT_EQ(UpdaterUtilsReadMacFile(&ctx_, pool_), 22);
    EXPECT_EQ(
        NewLogLines(),
        (Lines{"ERROR " + path + " holds a record that is no device: \"00:11:22:33:44:55;;none\"",
               "ERROR Parsing error. Removing " + path, ""}));
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the broken file is removed";
    ExpectDevices({{"66:77:88:99:aa:bb", "none", "none"}});
    UpdaterUtilsFreeMacArray(ctx_.modMacArray);

    // A directory in its place passes the stat but can't be read.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    rv = UpdaterUtilsReadMacFile(&ctx_, pool_);
    EXPECT_NE(rv, 0);
    EXPECT_NE(rv, 12);
    EXPECT_EQ(NewLogLines(), (Lines{"ERROR Reading error. Removing " + path, ""}));
    EXPECT_EQ(ctx_.modMacArray->nelts, 0);
}

TEST_F(MacCacheTest, LogCachedMacs) {
    UpdaterUtilsLogCachedMacs(&ctx_);
    EXPECT_EQ(NewLogLines(), Lines{});
    AddDevice(kMac, "2001:db8::a", "none");
    AddDevice(kMac2, "none", "192.0.2.10");
    UpdaterUtilsLogCachedMacs(&ctx_);
    EXPECT_EQ(NewLogLines(),
              (Lines{"INFO Cached macs and ips:", "    02:00:5e:10:00:01  2001:db8::a  none",
                     "    02:00:5e:10:00:02  none  192.0.2.10"}));
}

// The dump appends to what the array holds; the namespace's own table adds little or nothing.
TEST_F(MacCacheTest, DiscoverNeighboursListsTheDump) {
    if (kivotest::UnderUserEmulation()) {
        GTEST_SKIP() << "user-mode emulation translates no neighbour messages";
    }
    EXPECT_EQ(UpdaterUtilsDiscoverNeighbours(&ctx_), 0);
    Lines lines = NewLogLines();
    // The LAN rule names the WAN interfaces once, at its first dump.
    std::erase_if(lines, [](const std::string &line) {
        return line.find("WAN interfaces") != std::string::npos;
    });
    if (ctx_.neighbourArray->nelts == 0) {
        EXPECT_EQ(lines, Lines{});
    }
    ctx_.neighbourArray->nelts = 0;
    AddNeighbour(kMac, "2001:db8::a");
    AddNeighbour(kMac2, nullptr);
    EXPECT_EQ(UpdaterUtilsDiscoverNeighbours(&ctx_), 0);
    lines = NewLogLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + ctx_.neighbourArray->nelts));
    EXPECT_EQ(lines[0], "INFO Discovered the following macs and ips neighbours:");
    EXPECT_EQ(lines[1], "    02:00:5e:10:00:01  2001:db8::a");
    EXPECT_EQ(lines[2], "    02:00:5e:10:00:02   ");
}

} // namespace
