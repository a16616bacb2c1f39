/*
 * Tests the device step of the updater. This covers three things: reading and writing kivo.mac,
 * the per-device record of accepted IPv6 addresses, and the merge that picks each listed device's
 * address from the listener's advertisements and the kernel's neighbour table. The MacCacheTest
 * fixture rebuilds one iteration from its parts. Merge builds observed_ from published_, the
 * advertisement table and lan_; Decide builds request_ from published_ and observed_; Commit folds
 * request_ into published_ as if the service had accepted it. The calls must run in that order,
 * since each reads what the one before wrote. Log output is checked through NewLogLines, which
 * returns only the lines written since its last call, with their time stamps removed.
 */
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

// The expected log lines and URLs spell these MACs in lower case exactly as here, so changing
// their case changes the expectations.
constexpr const char *kMac = "02:00:5e:10:00:01";
constexpr const char *kMac2 = "02:00:5e:10:00:02";

// A device or a neighbour as the tests describe it.
struct Device {
    const char *mac;
    const char *ipv6;
    // Neighbour entries leave this null, because SetNeighbours only reads mac and ipv6. If a
    // parsed or published device were checked against a null here, ExpectDevices would compare it
    // with the text (null).
    const char *ipv4 = nullptr;
};

// One of the router's addresses as getifaddrs would give it.
UpdaterIfAddress Own(const char *text, unsigned prefixLength, bool lan = true, int ifindex = 2) {
    // Zero-initialised, so that any field the helper does not set stays zero. A text inet_pton
    // rejects fails the running test, and the text is shown in the message.
    UpdaterIfAddress own{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &own.address), 1) << text;
    own.prefixLength = prefixLength;
    // Defaults to interface 2 as the LAN. The fixture's WAN entries pass 3 together with lan
    // false, and UpdaterIsDeviceAddress is asked about interfaces by this number.
    own.ifindex = ifindex;
    own.lan = lan;
    return own;
}

std::string Show(const char *text) {
    // Lets an expectation hold a null pointer: it becomes the text (null), so it can be compared
    // with a std::string field and printed in a failure.
    return text != nullptr ? text : "(null)";
}

// A device as the published list holds it before any update, with an empty accepted record. The
// text none is what kivo.mac and the published list use for no address.
PublishedDevice Listed(const char *mac, const char *ipv6 = "none", const char *ipv4 = "none") {
    PublishedDevice device;
    device.mac = mac;
    device.ipv6 = ipv6;
    device.ipv4 = ipv4;
    return device;
}

void ExpectDevices(const std::vector<PublishedDevice> &devices,
                   const std::vector<Device> &expected) {
    // Checked with ASSERT, so the loop never indexes past the shorter vector. The comparison is by
    // position, so the order of records matters.
    ASSERT_EQ(devices.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(devices[i].mac, Show(expected[i].mac)) << "entry " << i;
        EXPECT_EQ(devices[i].ipv6, Show(expected[i].ipv6)) << "entry " << i;
        EXPECT_EQ(devices[i].ipv4, Show(expected[i].ipv4)) << "entry " << i;
        // Neither parsing nor a fresh listing fills the record of accepted addresses; it is only
        // built in memory by commits.
        EXPECT_TRUE(devices[i].accepted.empty()) << "entry " << i;
    }
}

// "9:05:03 24/12/2012 ERROR abc" becomes "ERROR abc"; raw lines stay as they are.
std::string Unstamped(const std::string &line) {
    // %n does not count toward sscanf's return value. end therefore starts at -1, so a scan that
    // stopped before the blank after the year can still be told apart. For the comment's example,
    // six numbers are read, the blank is skipped and end is 19, so substr keeps the text from the
    // level word on.
    int h = 0, m = 0, sec = 0, day = 0, month = 0, year = 0, end = -1;
    // A raw line, such as an indented device line that starts with blanks, fails the leading-digit
    // test and is returned untouched.
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        std::sscanf(line.c_str(), "%d:%d:%d %d/%d/%d %n", &h, &m, &sec, &day, &month, &year,
                    &end) != 6 ||
        end < 0) {
        return line;
    }
    return line.substr(static_cast<size_t>(end));
}

using Lines = std::vector<std::string>;
using Ips = std::vector<UpdaterIpv6>;

// Fixture for one updater context with its own temporary directory, log file and kivo.mac path.
// Every test starts from an empty published list, an empty advertisement table and the router
// addresses of router_.
class MacCacheTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        // The base set-up runs before anything here uses pool_.
        PoolTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        ctx_.pool = pool_;
        // The advertisement table is keyed by MAC text. Advertise writes into it, and
        // UpdaterUtilsAdvertisements reads it in Merge.
        ctx_.listener.naTable = apr_hash_make(pool_);
        ASSERT_EQ(UpdComRWLockCreate(&ctx_.listener.naLock, pool_), 0);
        logPath_ = dir_.file("kivo.log");
        // At the TRACE level, the DEBUG lines that several tests expect reach the file that
        // NewLogLines reads.
        ASSERT_EQ(UpdComLogCreate(&ctx_.log, logPath_.c_str(), pool_, UPDATER_LOG_SIZE_LIMIT, 0,
                                  UPDCOM_LOG_TRACE),
                  0);
        // Copied into the pool because the context keeps a C string, while dir_.file returns a
        // temporary std::string.
        ctx_.macFilePath = apr_pstrdup(pool_, dir_.file("kivo.mac").c_str());
        // Both descriptors start at -1, the usual value for no open descriptor.
        ctx_.listener.naWakeFd = -1;
        ctx_.listener.naEventFd = -1;
        // lan_.router can be reset, as the unreadable-addresses test does, so it holds its own
        // copy of router_.
        lan_.router = router_;
        // These options appear in every expected URL, where hostid is the first part of the path.
        options_.hostId = "hostid";
        options_.hostName = "myhost";
    }

    void AddDevice(const char *mac, const char *ipv6 = "none", const char *ipv4 = "none") {
        // Devices keep the order they were added in. Observed devices, request entries and URL
        // parameters follow that order.
        published_.devices.push_back(Listed(mac, ipv6, ipv4));
    }

    // The kernel's neighbour table as the device step reads it.
    void SetNeighbours(const std::vector<Device> &neighbours) {
        // Each call replaces the whole table, so one iteration never sees the entries of the one
        // before.
        lan_.table.clear();
        for (const Device &n : neighbours) {
            lan_.table.push_back({n.mac, n.ipv6});
        }
    }

    // The listener's latest advertisement of mac, stored as the listener stores it.
    void Advertise(const char *mac, const char *ipv6) {
        // Key and value are both copied into the pool, so they outlive the caller's strings.
        // Setting the same MAC again replaces its earlier advertisement, which the two-prefix test
        // relies on.
        apr_hash_set(ctx_.listener.naTable, apr_pstrdup(pool_, mac), APR_HASH_KEY_STRING,
                     apr_pstrdup(pool_, ipv6));
    }

    // The device step as an iteration runs it on the published list (or on fresh, a list the
    // service just answered): the listener's advertisements of the listed devices, then the
    // merge over the neighbour table and the router's addresses of router_.
    int Merge(const std::vector<std::string> *fresh = nullptr) {
        // Starts from an empty Observed, so no device or list state is left from an earlier Merge.
        observed_ = Observed{};
        observed_.hostIpv4 = hostIpv4_;
        // With a fresh list, the observed devices carry only the service's MACs, with no address
        // and Nowhere. UpdaterDevicesInEffect then works from these MACs in their order, as the
        // fresh-list test shows.
        if (fresh != nullptr) {
            observed_.list = UpdaterListState::Fresh;
            for (const std::string &mac : *fresh) {
                observed_.devices.push_back({mac, {}, UpdaterLearned::Nowhere});
            }
        }
        // Either the published list or the fresh one. The advertisement lookup and the merge both
        // use this same list.
        const std::vector<PublishedDevice> devices = UpdaterDevicesInEffect(published_, observed_);
        std::vector<std::string> macs;
        for (const PublishedDevice &d : devices) {
            macs.push_back(d.mac);
        }
        // Only the MACs in effect are asked for. A failing lookup returns its status before the
        // merge runs, and observed_.lan stays unset.
        int rv = UpdaterUtilsAdvertisements(&ctx_, macs, &lan_.advertised);
        if (rv != 0) {
            return rv;
        }
        // Copied after the advertisements were read, so the Observed that Decide and Commit use
        // holds them too.
        observed_.lan = lan_;
        // Fills observed_.devices with one entry per device in effect, in the same order. An entry
        // learned Nowhere carries an empty address.
        return UpdaterUtilsResolveMacAddresses(ctx_.log, devices, lan_, &observed_.devices);
    }

    // The update that the merge's choice calls for: 0 or 2, as UpdaterBuildUpdateUrl answers.
    int Decide() { return UpdaterBuildUpdateUrl(published_, observed_, options_, &request_); }

    // The service accepted the request.
    void Commit() { published_ = UpdaterCommitAccepted(published_, observed_, request_); }

    // One iteration whose update the service accepts: whether device 0's IPv6 address was
    // sent.
    bool Iterate(const std::vector<Device> &neighbours) {
        SetNeighbours(neighbours);
        EXPECT_EQ(Merge(), 0);
        const int rv = Decide();
        EXPECT_TRUE(rv == 0 || rv == UPDATER_NOTHING_TO_UPDATE) << rv;
        // request_ holds one entry per published device, whether or not anything of it is sent.
        EXPECT_EQ(request_.devices.size(), published_.devices.size());
        // Each entry is a pair of flags, IPv6 first and IPv4 second. Only the first device is
        // looked at, so tests that use Iterate watch device 0.
        const bool sent = !request_.devices.empty() && request_.devices[0].ipv6;
        // Commits even when Decide found nothing to update. The tests that follow expect this to
        // leave the published addresses as they were.
        Commit();
        return sent;
    }

    // Log lines written since the last call: a stamped line as "LEVEL message", a raw one
    // unchanged.
    std::vector<std::string> NewLogLines() {
        std::string all = ReadAll(logPath_);
        // std::min keeps substr in range if the log became shorter than the part already seen.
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
            // end + 1 steps over the newline. A final line without a newline is still kept, and an
            // empty line between two newlines becomes an empty string, which the read-error tests
            // expect.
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
    // Holds kivo.log and kivo.mac for the test.
    TempDir dir_;
    std::string logPath_;
    // Byte offset into the log up to which lines were already returned.
    size_t logSeen_ = 0;
    // Value-initialised, so every context field the set-up does not set stays zero.
    UpdaterContext ctx_{};
    // What the service last accepted. Only Commit and the tests themselves write it.
    Published published_;
    std::optional<std::string> hostIpv4_; // what the address step detected
    // The neighbour table, the advertisements that Merge reads, and the router addresses.
    UpdaterNeighbours lan_;
    // Rebuilt by every Merge. Decide and Commit read it.
    Observed observed_;
    UpdaterUpdateOptions options_;
    // Rebuilt by every Decide. Commit reads it.
    UpdaterRequest request_;
};

// --- The per-device record of accepted addresses ------------------------------------------------

struct AddStep {
    const char *ip;
    // Expected from both UpdaterUtilsMacIpIsNew and UpdaterUtilsAddMacIp: 1 for an address that is
    // new to the record, 0 for one already in it.
    int answer;
    Ips record; // the device's record after the step
};

TEST_F(MacCacheTest, AddMacIpFollowsThePrefixRule) {
    struct Case {
        const char *name;
        std::vector<AddStep> steps;
    };
    // The record holds addresses of one /64 at a time. An address in the same first 64 bits is
    // appended, however its text is spelled, and a known one answers 0. An address of another /64
    // replaces the record with itself alone. A text that is not IPv6 shares a prefix with nothing,
    // not even itself, so it answers 1 every time.
    const Case cases[] = {
        {"same prefix grows the record, a known address is nothing new",
         {{"2001:db8:1:2:3:4:5:6", 1, {"2001:db8:1:2:3:4:5:6"}},
          {"2001:db8:1:2:3:4:5:7", 1, {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:7"}},
          {"2001:db8:1:2:3:4:5:6", 0, {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:7"}}}},
        {"same 64 bits, different text from the fifth group on: one record",
         {{"2001:db8:1:2:3:4:5:6", 1, {"2001:db8:1:2:3:4:5:6"}},
          {"2001:db8:1:2:a:b:c:d", 1, {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:a:b:c:d"}},
          {"2001:db8:1:2:3:4:5:6", 0, {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:a:b:c:d"}}}},
        {"compressed texts in one /64 share the record",
         {{"2001:db8::1", 1, {"2001:db8::1"}},
          {"2001:db8::2", 1, {"2001:db8::1", "2001:db8::2"}},
          {"2001:db8::2", 0, {"2001:db8::1", "2001:db8::2"}}}},
        {"a short prefix text: stable and temporary address in one record",
         {{"2003:e1:df17:a500:1c2d:3e4f:5a6b:7c8d", 1, {"2003:e1:df17:a500:1c2d:3e4f:5a6b:7c8d"}},
          {"2003:e1:df17:a500:9876:5432:10fe:dcba",
           1,
           {"2003:e1:df17:a500:1c2d:3e4f:5a6b:7c8d", "2003:e1:df17:a500:9876:5432:10fe:dcba"}}}},
        {"a move to another /64 restarts at once",
         {{"2601:19b:4380:7d0::10", 1, {"2601:19b:4380:7d0::10"}},
          {"2601:19b:4380:7d1::10", 1, {"2601:19b:4380:7d1::10"}},
          {"2601:19b:4380:7d0::10", 1, {"2601:19b:4380:7d0::10"}}}},
        {"full-length texts: the first four groups are the /64",
         {{"2a02:8108:1a40:3f00:aaaa:bbbb:cccc:dddd",
           1,
           {"2a02:8108:1a40:3f00:aaaa:bbbb:cccc:dddd"}},
          {"2a02:8108:1a40:3f00:1111:2222:3333:4444",
           1,
           {"2a02:8108:1a40:3f00:aaaa:bbbb:cccc:dddd", "2a02:8108:1a40:3f00:1111:2222:3333:4444"}},
          {"2a02:8108:1a40:3f01:1111:2222:3333:4444",
           1,
           {"2a02:8108:1a40:3f01:1111:2222:3333:4444"}}}},
        {"an address that is no IPv6 text shares no prefix",
         {{"not-an-address", 1, {"not-an-address"}},
          {"not-an-address", 1, {"not-an-address"}},
          {"2001:db8::1", 1, {"2001:db8::1"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PublishedDevice device = Listed(kMac);
        for (const AddStep &s : c.steps) {
            SCOPED_TRACE(s.ip);
            // The copy lets the next checks show that asking alone leaves the device exactly as it
            // was.
            const PublishedDevice before = device;
            EXPECT_EQ(UpdaterUtilsMacIpIsNew(device, s.ip), s.answer);
            EXPECT_EQ(device, before) << "the question alone changes nothing";
            EXPECT_EQ(UpdaterUtilsAddMacIp(&device, s.ip), s.answer);
            EXPECT_EQ(device.accepted, s.record);
            // Adding to the record never touches the published address, which stays none
            // throughout.
            EXPECT_EQ(device.ipv6, "none") << "the record is not the published address";
        }
    }
}

TEST_F(MacCacheTest, AddMacIpRestartsOnlyAfterMoreThanOneHundredAddresses) {
    // Full-length texts, and a short prefix text whose addresses differ in their 19th
    // character: both are one /64.
    const std::pair<const char *, const char *> spellings[] = {{"2001:db8:1:2:3:4:5:", ""},
                                                               {"2003:e1:df17:a500:", "::1"}};
    for (const auto &[head, tail] : spellings) {
        SCOPED_TRACE(head);
        PublishedDevice device = Listed(kMac);
        std::vector<std::string> ips;
        // %x of i + 0x100 gives three hex digits, from 100 to 164, so all 101 texts differ only in
        // that group. For example, i = 5 gives 2001:db8:1:2:3:4:5:105, or 2003:e1:df17:a500:105::1
        // in the short spelling.
        for (int i = 0; i < 101; ++i) {
            char group[8];
            std::snprintf(group, sizeof group, "%x", i + 0x100);
            ips.push_back(std::string(head) + group + tail);
        }
        // Each of the first hundred is new to the record and appended.
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(UpdaterUtilsAddMacIp(&device, ips[i]), 1) << i;
        }
        // A full hundred still answers from the record.
        EXPECT_EQ(UpdaterUtilsMacIpIsNew(device, ips[0]), 0);
        EXPECT_EQ(UpdaterUtilsAddMacIp(&device, ips[0]), 0);
        // A record of exactly one hundred still grows, so the 101st address is appended and the
        // record ends up holding all 101 texts.
        EXPECT_EQ(UpdaterUtilsAddMacIp(&device, ips[100]), 1);
        ASSERT_EQ(device.accepted, Ips(ips.begin(), ips.end()));

        // With 101 held, even a known address starts the record over.
        EXPECT_EQ(UpdaterUtilsMacIpIsNew(device, ips[5]), 1);
        EXPECT_EQ(UpdaterUtilsAddMacIp(&device, ips[5]), 1);
        EXPECT_EQ(device.accepted, Ips{ips[5]});
        EXPECT_EQ(UpdaterUtilsAddMacIp(&device, ips[6]), 1);
        // After the restart, ips[5] is in the fresh record again, so adding it a second time
        // answers 0.
        EXPECT_EQ(UpdaterUtilsAddMacIp(&device, ips[5]), 0);
        EXPECT_EQ(device.accepted, (Ips{ips[5], ips[6]}));
    }
}

// A device list the service answered afresh replaces the published one: every record starts
// over, and an address sent before is sent again.
TEST_F(MacCacheTest, AFreshDeviceListStartsEveryRecordOver) {
    AddDevice(kMac);
    AddDevice(kMac2, "none", "192.0.2.9");
    // The first iteration sends both devices' IPv6 addresses and records them. The second finds
    // each of them in its record and sends nothing.
    ASSERT_TRUE(Iterate({{kMac, "2001:db8::1"}, {kMac2, "2001:db8::2"}}));
    ASSERT_EQ(published_.devices[1].accepted, Ips{"2001:db8::2"});
    ASSERT_FALSE(Iterate({{kMac, "2001:db8::1"}, {kMac2, "2001:db8::2"}}));

    // The fresh list puts a new MAC between the two known ones.
    const std::vector<std::string> fresh = {kMac, "02:00:5e:10:00:03", kMac2};
    ASSERT_EQ(Merge(&fresh), 0);
    ASSERT_EQ(Decide(), 0);
    // The known devices send their addresses again, even though the same addresses were accepted
    // before. The new MAC has no neighbour entry, so nothing is sent for it. No IPv4 address is
    // sent, because the fresh list carries none.
    EXPECT_EQ(request_.devices,
              (std::vector<UpdaterRequest::Device>{{true, false}, {false, false}, {true, false}}));
    // A device with nothing to send is left out of the query. An IPv6 address is written in
    // brackets.
    EXPECT_EQ(request_.url, std::string(KIVO_IPV4_URL) +
                                "/hostid:user@example.com?(02:00:5e:10:00:01)=[2001:db8::1]&"
                                "(02:00:5e:10:00:02)=[2001:db8::2]");
    Commit();
    ASSERT_EQ(published_.devices.size(), 3u);
    EXPECT_EQ(published_.devices[0].accepted, Ips{"2001:db8::1"});
    // The new device is published as a bare listing: none for both addresses and an empty record.
    EXPECT_EQ(published_.devices[1], Listed("02:00:5e:10:00:03"));
    EXPECT_EQ(published_.devices[2].mac, kMac2);
    EXPECT_EQ(published_.devices[2].ipv4, "none") << "the old list's addresses are gone";
    // After the commit, the record holds only the address just sent again.
    EXPECT_EQ(published_.devices[2].accepted, Ips{"2001:db8::2"});
}

// --- The merge ----------------------------------------------------------------------------------

// What the merge chooses, and with nothing accepted yet, that it is sent and becomes the
// published address.
TEST_F(MacCacheTest, MergeChoosesEachDevicesAddress) {
    struct Case {
        const char *name;
        Device device;
        std::vector<Device> neighbours;
        const char *advertised;
        const char *ipv6;       // the published address after the update
        UpdaterLearned learned; // where the merge's choice came from; Nowhere: none, not sent
        Lines lines;
    };
    // Together the cases fix the order of the merge's rules. An advertisement wins over the table,
    // unless it is the published address or the table also lists it while the published one is
    // still reachable. A published address the table still lists stays. Otherwise the table's
    // first usable entry for the MAC is taken. Loopback, unspecified, IPv4-mapped and
    // special-range addresses, and addresses outside the LAN prefixes or owned by the router, are
    // never chosen.
    const Case cases[] = {
        {"first neighbour entry of the MAC is taken while the address is none",
         {kMac, "none", "none"},
         {{kMac2, "2001:db8::99"}, {kMac, "2001:db8::a"}, {kMac, "2001:db8::b"}},
         nullptr,
         "2001:db8::a",
         UpdaterLearned::NeighbourTable,
         {}},
        {"a neighbour address equal to the current one is no candidate",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::a"}},
         nullptr,
         "2001:db8::a",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"a published address still reachable stays although the table holds another",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::b"}, {kMac, "2001:db8::a"}},
         nullptr,
         "2001:db8::a",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"a published address no longer reachable gives way to the table's",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::b"}, {kMac, "2001:db8::c"}},
         nullptr,
         "2001:db8::b",
         UpdaterLearned::NeighbourTable,
         {}},
        {"the advertisement wins over the neighbour table",
         {kMac, "none", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8::c",
         "2001:db8::c",
         UpdaterLearned::Advertisement,
         {"INFO Received neighbours advertisements for:", "    02:00:5e:10:00:01  2001:db8::c"}},
        {"the device's latest advertisement keeps its published address",
         {kMac, "2001:db8::c", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8::c",
         "2001:db8::c",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"a new advertisement moves a published address that is still reachable",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8:0:1::c",
         "2001:db8:0:1::c",
         UpdaterLearned::Advertisement,
         {"INFO Received neighbours advertisements for:",
          "    02:00:5e:10:00:01  2001:db8:0:1::c"}},
        {"an advertised address the table holds beside the reachable published one moves nothing",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db8::a"}, {kMac, "2001:db8:0:1::c"}},
         "2001:db8:0:1::c",
         "2001:db8::a",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"an advertisement alone is enough",
         {kMac, "none", "none"},
         {},
         "2001:db8::c",
         "2001:db8::c",
         UpdaterLearned::Advertisement,
         {"INFO Received neighbours advertisements for:", "    02:00:5e:10:00:01  2001:db8::c"}},
        {"the loopback address from the neighbour table is never published",
         {kMac, "none", "none"},
         {{kMac, "::1"}, {kMac, "2001:db8::a"}},
         nullptr,
         "2001:db8::a",
         UpdaterLearned::NeighbourTable,
         {}},
        {"an advertised unspecified address does not beat the neighbour table",
         {kMac, "none", "none"},
         {{kMac, "2001:db8::a"}},
         "::",
         "2001:db8::a",
         UpdaterLearned::NeighbourTable,
         {}},
        {"nothing but :: and ::1 gives no candidate",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "::"}},
         "::1",
         "2001:db8::a",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"an upper-case MAC matches both sources and stays as listed",
         {"02:00:5E:10:00:01", "none", "none"},
         {{kMac, "2001:db8::a"}},
         "2001:db8::c",
         "2001:db8::c",
         UpdaterLearned::Advertisement,
         {"INFO Received neighbours advertisements for:", "    02:00:5E:10:00:01  2001:db8::c"}},
        // Addresses no device can have: the advertised one is ignored, the table's next taken.
        {"an IPv4-mapped advertisement",
         {kMac, "none", "none"},
         {{kMac, "::ffff:192.0.2.1"}, {kMac, "2001:db8::a"}},
         "::ffff:192.0.2.1",
         "2001:db8::a",
         UpdaterLearned::NeighbourTable,
         {}},
        {"loopback forms",
         {kMac, "none", "none"},
         {{kMac, "::127.0.0.1"}},
         "::ffff:127.0.0.1",
         "none",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"special-purpose ranges",
         {kMac, "none", "none"},
         {{kMac, "100::1"}, {kMac, "fec0::1"}, {kMac, "2002:a00:1::1"}, {kMac, "64:ff9b:1::1"}},
         "::2",
         "none",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"an address outside every LAN prefix",
         {kMac, "2001:db8::a", "none"},
         {{kMac, "2001:db9::a"}},
         "2a03:2880::1",
         "2001:db8::a",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"an address in the WAN interface's prefix",
         {kMac, "none", "none"},
         {{kMac, "2a00:1450:1::5"}},
         "2a00:1450:1::6",
         "none",
         UpdaterLearned::Nowhere,
         {"DEBUG No new address for mac 02:00:5e:10:00:01"}},
        {"the router's own addresses",
         {kMac, "none", "none"},
         {{kMac, "2001:db8:0:ffff::1"}, {kMac, "2001:db8::b"}},
         "2a00:1450:1:0:1:2:3:4",
         "2001:db8::b",
         UpdaterLearned::NeighbourTable,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty list and a new advertisement table, because entries from
        // the previous case would otherwise still be there.
        published_ = Published{};
        ctx_.listener.naTable = apr_hash_make(pool_);
        AddDevice(c.device.mac, c.device.ipv6, c.device.ipv4);
        const Published before = published_;
        SetNeighbours(c.neighbours);
        if (c.advertised != nullptr) {
            // Always advertised under the lower-case kMac. The upper-case case therefore shows
            // that the lookup ignores the MAC's case while the listed spelling is kept.
            Advertise(kMac, c.advertised);
        }
        // Discards the log written so far, so that only the lines of this Merge are compared.
        NewLogLines();
        ASSERT_EQ(Merge(), 0);
        EXPECT_EQ(NewLogLines(), c.lines);
        ASSERT_EQ(observed_.devices.size(), 1u);
        const bool chosen = c.learned != UpdaterLearned::Nowhere;
        // An observed device learned Nowhere carries an empty address, not the published one.
        EXPECT_EQ(observed_.devices[0],
                  (ObservedDevice{c.device.mac, chosen ? c.ipv6 : "", c.learned}));

        // Decide answers UPDATER_NOTHING_TO_UPDATE exactly when no address was chosen, and then
        // leaves the URL empty.
        EXPECT_EQ(Decide(), chosen ? 0 : UPDATER_NOTHING_TO_UPDATE);
        EXPECT_EQ(request_.devices, (std::vector<UpdaterRequest::Device>{{chosen, false}}));
        EXPECT_EQ(request_.url.empty(), !chosen);
        EXPECT_EQ(published_, before) << "deciding leaves what was published alone";
        Commit();
        EXPECT_EQ(published_.devices[0].ipv6, c.ipv6);
        EXPECT_EQ(published_.devices[0].ipv4, "none");
        // The record receives only the sent address. A case where nothing was chosen leaves the
        // record empty.
        EXPECT_EQ(published_.devices[0].accepted, chosen ? Ips{c.ipv6} : Ips{});
    }
}

TEST_F(MacCacheTest, MergeLogsTheAdvertisementHeadingOnce) {
    AddDevice(kMac);
    AddDevice("02:00:5e:10:00:03");
    AddDevice(kMac2);
    Advertise(kMac, "2001:db8::1");
    Advertise(kMac2, "2001:db8::2");
    ASSERT_EQ(Merge(), 0);
    // The heading is written once, before the first advertised device. The DEBUG line of the
    // device without any address falls between the two device lines, because the log follows the
    // list's order.
    EXPECT_EQ(
        NewLogLines(),
        (Lines{"INFO Received neighbours advertisements for:", "    02:00:5e:10:00:01  2001:db8::1",
               "DEBUG No new address for mac 02:00:5e:10:00:03",
               "    02:00:5e:10:00:02  2001:db8::2"}));
    EXPECT_EQ(observed_.devices,
              (std::vector<ObservedDevice>{{kMac, "2001:db8::1", UpdaterLearned::Advertisement},
                                           {"02:00:5e:10:00:03", "", UpdaterLearned::Nowhere},
                                           {kMac2, "2001:db8::2", UpdaterLearned::Advertisement}}));
    ASSERT_EQ(Decide(), 0);
    EXPECT_EQ(request_.devices,
              (std::vector<UpdaterRequest::Device>{{true, false}, {false, false}, {true, false}}));
}

// With -a each device also gets the host's IPv4 address, when it is not the one published.
TEST_F(MacCacheTest, ARecordSendsThePublicAddressForEachDevice) {
    struct Case {
        const char *name;
        bool aRecord;
        const char *hostIpv4; // detected; null: none
        const char *deviceIpv4;
        const char *ipv4; // published after the update
        bool sent;
    };
    const Case cases[] = {
        {"none becomes the public address", true, "192.0.2.10", "none", "192.0.2.10", true},
        {"an older public address is replaced", true, "192.0.2.10", "192.0.2.9", "192.0.2.10",
         true},
        {"the same public address is no change", true, "192.0.2.10", "192.0.2.10", "192.0.2.10",
         false},
        {"no public address this time", true, nullptr, "192.0.2.9", "192.0.2.9", false},
        {"without a-record", false, "192.0.2.10", "none", "none", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        published_ = Published{};
        // Both devices get the same IPv4 address, so the rule is checked on each. Neither has a
        // neighbour entry or an advertisement, so no IPv6 address is sent.
        AddDevice(kMac, "2001:db8::a", c.deviceIpv4);
        AddDevice(kMac2, "none", c.deviceIpv4);
        options_.aRecord = c.aRecord;
        hostIpv4_.reset();
        if (c.hostIpv4 != nullptr) {
            hostIpv4_ = c.hostIpv4;
            published_.hostIpv4 = c.hostIpv4; // the host itself is not due
        }
        ASSERT_EQ(Merge(), 0);
        EXPECT_EQ(Decide(), c.sent ? 0 : UPDATER_NOTHING_TO_UPDATE);
        EXPECT_EQ(request_.devices,
                  (std::vector<UpdaterRequest::Device>{{false, c.sent}, {false, c.sent}}));
        if (c.sent) {
            // An IPv4 address is written without brackets.
            EXPECT_EQ(request_.url, std::string(KIVO_IPV4_URL) +
                                        "/hostid:user@example.com?(02:00:5e:10:00:01)=" +
                                        c.hostIpv4 + "&(02:00:5e:10:00:02)=" + c.hostIpv4);
        } else {
            EXPECT_EQ(request_.url, "");
        }
        Commit();
        for (const PublishedDevice &d : published_.devices) {
            EXPECT_EQ(d.ipv4, c.ipv4);
        }
        EXPECT_EQ(published_.devices[0].ipv6, "2001:db8::a");
        EXPECT_EQ(published_.devices[1].ipv6, "none");
    }
}

TEST_F(MacCacheTest, AnEmptyListHasNothingToSend) {
    // Neighbours and advertisements exist but no device is listed, so nothing can be observed.
    SetNeighbours({{kMac, "2001:db8::a"}});
    Advertise(kMac, "2001:db8::b");
    ASSERT_EQ(Merge(), 0);
    EXPECT_TRUE(observed_.devices.empty());
    EXPECT_EQ(Decide(), UPDATER_NOTHING_TO_UPDATE);
    // The request compares equal to a default-constructed one: no URL and no device entries.
    EXPECT_EQ(request_, UpdaterRequest{});
}

// Without the router's addresses no address can be judged a device's: nothing moves.
TEST_F(MacCacheTest, UnreadableRouterAddressesMoveNoDevice) {
    AddDevice(kMac, "2001:db8::a");
    AddDevice(kMac2);
    Advertise(kMac, "2001:db8::b");
    SetNeighbours({{kMac, "2001:db8::c"}, {kMac2, "2001:db8::d"}});
    // With no router addresses, no candidate passes UpdaterIsDeviceAddress. This holds even for
    // the advertisement, which otherwise wins.
    lan_.router.reset();
    ASSERT_EQ(Merge(), 0);
    EXPECT_EQ(observed_.devices,
              (std::vector<ObservedDevice>{{kMac, "", UpdaterLearned::Nowhere},
                                           {kMac2, "", UpdaterLearned::Nowhere}}));
    EXPECT_EQ(Decide(), UPDATER_NOTHING_TO_UPDATE);
}

// --- What is sent, what fails and what the service accepted ------------------------------------

// A failed update leaves the published record as it was: the next iteration finds the same
// change and sends the same request; once accepted, the sent addresses are the published ones.
TEST_F(MacCacheTest, AFailedUpdateIsFoundAgainAndTheAcceptedOneRecorded) {
    AddDevice(kMac, "2001:db8::a", "192.0.2.9");
    // The device's record already holds its published address, so the commit below shows that it
    // appends.
    published_.devices[0].accepted = {"2001:db8::a"};
    AddDevice(kMac2);
    published_.hostIpv4 = "192.0.2.10";
    SetNeighbours({{kMac, "2001:db8::b"}, {kMac2, "2001:db8::c"}});
    options_.aRecord = true;
    hostIpv4_ = "192.0.2.10";
    const Published before = published_;
    // When both addresses are due, the IPv6 and IPv4 addresses of a device are joined by a
    // semicolon.
    const std::string url = std::string(KIVO_IPV4_URL) +
                            "/hostid:user@example.com?(02:00:5e:10:00:01)=[2001:db8::b];192.0.2.10"
                            "&(02:00:5e:10:00:02)=[2001:db8::c];192.0.2.10";

    // Two rounds without a commit must build the identical request, because nothing that Merge or
    // Decide reads has changed.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Merge(), 0);
        ASSERT_EQ(Decide(), 0);
        EXPECT_EQ(request_.url, url);
        EXPECT_EQ(request_.devices,
                  (std::vector<UpdaterRequest::Device>{{true, true}, {true, true}}));
        // The host's own IPv4 flag stays unset, because published_.hostIpv4 already equals the
        // detected address.
        EXPECT_FALSE(request_.hostIpv4);
        // The service did not accept it: nothing is committed.
        EXPECT_EQ(published_, before);
    }

    Commit();
    ASSERT_EQ(published_.devices.size(), 2u);
    EXPECT_EQ(published_.devices[0].ipv6, "2001:db8::b");
    EXPECT_EQ(published_.devices[0].ipv4, "192.0.2.10");
    // 2001:db8::b lies in the same /64 as 2001:db8::a, so it is appended to the record rather than
    // replacing it.
    EXPECT_EQ(published_.devices[0].accepted, (Ips{"2001:db8::a", "2001:db8::b"}));
    EXPECT_EQ(published_.devices[1].ipv6, "2001:db8::c");
    EXPECT_EQ(published_.devices[1].ipv4, "192.0.2.10");
    EXPECT_EQ(published_.devices[1].accepted, Ips{"2001:db8::c"});
    EXPECT_EQ(published_.hostIpv4, "192.0.2.10");
    EXPECT_EQ(published_.hostIpv6, "none");
    // Right after the commit, the same neighbours and addresses give nothing to update.
    ASSERT_EQ(Merge(), 0);
    EXPECT_EQ(Decide(), UPDATER_NOTHING_TO_UPDATE);
}

TEST_F(MacCacheTest, CommitRecordsTheSentAddresses) {
    // a and b share one /64, so both stay in one record.
    constexpr const char *a = "2001:db8:1:2:3:4:5:a";
    constexpr const char *b = "2001:db8:1:2:3:4:5:b";
    AddDevice(kMac);
    AddDevice(kMac2);
    EXPECT_TRUE(Iterate({{kMac, a}}));
    EXPECT_EQ(published_.devices[0].ipv6, a);
    EXPECT_EQ(published_.devices[0].accepted, Ips{a});
    // The second device has no neighbour entry, so it keeps its bare listing and its record stays
    // empty.
    EXPECT_EQ(published_.devices[1], Listed(kMac2)) << "an unchanged device is not recorded";

    // The device alternates between a and b: each is sent once, then never again.
    struct Move {
        const char *neighbour;
        bool sent;
    };
    // b is new to the record, so it is sent once. After that, a and b are both in the record, so
    // neither is sent, and the published address stays b.
    const Move moves[] = {{b, true}, {a, false}, {b, false}, {a, false}};
    for (const Move &m : moves) {
        SCOPED_TRACE(m.neighbour);
        EXPECT_EQ(Iterate({{kMac, m.neighbour}}), m.sent);
        EXPECT_EQ(request_.url.empty(), !m.sent);
        EXPECT_EQ(published_.devices[0].ipv6, b);
    }
    EXPECT_EQ(published_.devices[0].accepted, (Ips{a, b}));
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
        published_ = Published{};
        AddDevice(kMac);
        // The kernel lists both addresses in every dump.
        int updates = 0;
        // The first iteration publishes the stable address, which is the table's first entry.
        // Every later one finds it still reachable and sends nothing.
        for (int i = 0; i < 10; ++i) {
            updates += Iterate({{kMac, c.stable}, {kMac, c.temporary}}) ? 1 : 0;
        }
        EXPECT_EQ(updates, 1);
        EXPECT_EQ(published_.devices[0].ipv6, c.stable);
        EXPECT_EQ(published_.devices[0].accepted, Ips{c.stable});

        // An address of another /64 replaces the record with itself alone, so the move is sent.
        EXPECT_TRUE(Iterate({{kMac, c.moved}})) << "a move is published at once";
        EXPECT_EQ(published_.devices[0].ipv6, c.moved);
        EXPECT_EQ(published_.devices[0].accepted, Ips{c.moved});
        // The next iteration with the same table finds the moved address published and reachable,
        // and sends nothing.
        EXPECT_FALSE(Iterate({{kMac, c.moved}}));
    }
}

// A LAN with two prefixes (or one being renumbered) gives a device an address in each, both
// reachable: one update, not one per iteration. A spoofed advertisement of an address outside
// the LAN's prefixes moves nothing; the device's own advertisement of a new address does.
TEST_F(MacCacheTest, ADeviceInTwoPrefixesIsPublishedOnce) {
    // Both addresses lie in router_'s 2001:db8::/32 LAN prefix, in different /64s.
    constexpr const char *first = "2001:db8:1:0:aaaa:bbbb:cccc:11";
    constexpr const char *second = "2001:db8:2:0:aaaa:bbbb:cccc:11";
    AddDevice(kMac);
    int updates = 0;
    for (int i = 0; i < 20; ++i) {
        // The kernel's order of the two entries is not fixed.
        const bool sent = i % 2 == 0 ? Iterate({{kMac, first}, {kMac, second}})
                                     : Iterate({{kMac, second}, {kMac, first}});
        updates += sent ? 1 : 0;
    }
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(published_.devices[0].ipv6, first);

    // 2001:db9:ff::66 lies outside every LAN prefix of router_, so the merge ignores it.
    Advertise(kMac, "2001:db9:ff::66");
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(Iterate({{kMac, first}, {kMac, second}})) << "spoofed, iteration " << i;
    }
    EXPECT_EQ(published_.devices[0].ipv6, first);

    // The listener's table answers with either address as the device answers the router's
    // solicitations: neither moves a device whose published address is reachable.
    for (const char *answer : {second, first, second}) {
        // Each advertised address is one the table already lists, beside the reachable published
        // one, so none of them moves the device.
        Advertise(kMac, answer);
        EXPECT_FALSE(Iterate({{kMac, first}, {kMac, second}})) << answer;
    }

    // Renumbering: the device announces its new address; the old one stays reachable a while.
    constexpr const char *renumbered = "2001:db8:3:0:aaaa:bbbb:cccc:11";
    // The renumbered address is not in the table, so this advertisement moves the device even
    // though the first address is still reachable.
    Advertise(kMac, renumbered);
    EXPECT_TRUE(Iterate({{kMac, first}}));
    EXPECT_EQ(published_.devices[0].ipv6, renumbered);
    for (int i = 0; i < 5; ++i) {
        // The published renumbered address is still reachable, so the old one listed beside it
        // changes nothing.
        EXPECT_FALSE(Iterate({{kMac, first}, {kMac, renumbered}})) << "iteration " << i;
    }
    EXPECT_EQ(published_.devices[0].ipv6, renumbered);
}

TEST(DeviceAddressTest, OnALanPrefixAndNotTheRoutersOwn) {
    // The /56 covers 2001:db8:2:0:: to 2001:db8:2:ff::, so the case with 2001:db8:2:100:: falls
    // outside it. fe80::/64 is listed as LAN, yet a link-local device address is still refused.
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
    // An interface index of 0 accepts a LAN prefix on any interface. A nonzero index limits the
    // check to the prefixes of that interface. The router's own addresses, WAN prefixes and the
    // /128 entry never make a device address.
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
    // With no router addresses at all, even the all-zero address is refused.
    EXPECT_FALSE(UpdaterIsDeviceAddress(in6_addr{}, {}, 0));
}

// kivo.mac follows what was published: written when its text changed or the file is gone, never
// for a list that stood in for a failed query.
TEST_F(MacCacheTest, CommitMacsWritesKivoMacFromPublished) {
    const std::string path = ctx_.macFilePath;
    AddDevice("00:11:22:33:44:55");
    AddDevice("66:77:88:99:aa:bb");
    ASSERT_TRUE(Iterate({{"00:11:22:33:44:55", "2001:db8::55"}}));
    // One record per line: MAC, IPv6 and IPv4, separated by semicolons, with none for an address
    // not set.
    const std::string text = "00:11:22:33:44:55;2001:db8::55;none\n66:77:88:99:aa:bb;none;none\n";
    std::string written;
    // The text that reached the file is kept in written, and later commits compare against it.
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, published_, UpdaterListState::Held, &written, pool_),
              0);
    EXPECT_EQ(ReadAll(path), text);
    EXPECT_EQ(written, text);

    // The same text is not written again; the file read back is not compared.
    WriteAll(path, "by hand\n");
    // The text is equal to written, so nothing is written, although the file now holds something
    // else.
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, published_, UpdaterListState::Held, &written, pool_),
              0);
    EXPECT_EQ(ReadAll(path), "by hand\n");
    // A missing file is written again.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // The file is gone, so the unchanged text is written again. The Fresh state leads to the same
    // write as Held.
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, published_, UpdaterListState::Fresh, &written, pool_),
              0);
    EXPECT_EQ(ReadAll(path), text);

    // A list that stood in for a failed query is not the account's: no file, so that the
    // next iteration asks again.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // With Unknown, nothing is written. The stat below finds no file.
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, published_, UpdaterListState::Unknown, &written, pool_),
              0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);

    published_.devices.clear();
    // An empty list is written as a single blank, matching what UpdaterUtilsBuildMacFileText
    // returns for it.
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, published_, UpdaterListState::Fresh, &written, pool_),
              0);
    EXPECT_EQ(ReadAll(path), " ");
    EXPECT_EQ(written, " ");

    // A file that can't be written is reported, and written at the next commit.
    AddDevice(kMac);
    ctx_.macFilePath = apr_pstrdup(pool_, dir_.file("missing/kivo.mac").c_str());
    // The directory does not exist, so the write fails. written keeps the last text that reached
    // the file, so the next commit still sees a change.
    EXPECT_NE(UpdaterUtilsCommitMacs(&ctx_, published_, UpdaterListState::Held, &written, pool_),
              0);
    EXPECT_EQ(written, " ");
    ctx_.macFilePath = apr_pstrdup(pool_, path.c_str());
    EXPECT_EQ(UpdaterUtilsCommitMacs(&ctx_, published_, UpdaterListState::Held, &written, pool_),
              0);
    EXPECT_EQ(ReadAll(path), "02:00:5e:10:00:01;none;none\n");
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
    // Newlines, carriage returns, blanks and tabs all separate records. Runs of semicolons count
    // as one separator, and fields after the third are ignored. A record with fewer than three
    // fields, or with a field that is not a plain MAC, IPv6 or IPv4 address, is dropped and
    // logged, while the good records around it are kept. Any drop makes the parse return 22.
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
        NewLogLines();
        std::vector<PublishedDevice> devices;
        EXPECT_EQ(UpdaterUtilsParseMacFile(&ctx_, c.text.c_str(), &devices), c.status);
        ExpectDevices(devices, c.devices);
        Lines lines = NewLogLines();
        EXPECT_EQ(lines.size(), c.errors);
        // rfind with a start position of 0 can only match at the start, so this checks that every
        // log line begins with the error prefix.
        for (const std::string &line : lines) {
            EXPECT_EQ(line.rfind("ERROR " + std::string(ctx_.macFilePath) +
                                     " holds a record that is no device: \"",
                                 0),
                      0u)
                << line;
        }
    }

    // What the log shows of a record: escaped and shortened.
    NewLogLines();
    std::vector<PublishedDevice> devices;
    // A control byte, a quote and a backslash, followed by 200 x characters.
    const std::string text = "02:00:5e:10:00:01;\x01\"\\" + std::string(200, 'x') + ";none";
    EXPECT_EQ(UpdaterUtilsParseMacFile(&ctx_, text.c_str(), &devices), 22);
    EXPECT_EQ(devices.size(), 0u);
    // The cut counts characters of the raw record, not of its escaped form. The 18 characters up
    // to the first semicolon, plus the 3 special ones, leave 64 − 21 = 43 x characters before the
    // three dots.
    EXPECT_EQ(NewLogLines(),
              Lines{"ERROR " + std::string(ctx_.macFilePath) +
                    " holds a record that is no device: \"02:00:5e:10:00:01;\\x01\\\"\\\\" +
                    std::string(64 - 21, 'x') + "...\""});
}

TEST_F(MacCacheTest, BuildMacFileTextRoundTrips) {
    // A single blank is also what ParseMacFile reads back as an empty list, so the empty list
    // round-trips too.
    EXPECT_EQ(UpdaterUtilsBuildMacFileText({}), " ") << "an empty list is a blank";

    const std::vector<Device> devices = {
        {"00:11:22:33:44:55", "2001:db8::55", "none"},
        {"66:77:88:99:aa:bb", "none", "none"},
        {"02:00:5e:10:00:01", "2001:db8:1:2:3:4:5:6", "192.0.2.10"}};
    for (const Device &d : devices) {
        AddDevice(d.mac, d.ipv6, d.ipv4);
    }
    // The record of accepted addresses stays in memory.
    published_.devices[2].accepted = {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:7"};
    const std::string text = UpdaterUtilsBuildMacFileText(published_.devices);
    EXPECT_EQ(text, "00:11:22:33:44:55;2001:db8::55;none\n"
                    "66:77:88:99:aa:bb;none;none\n"
                    "02:00:5e:10:00:01;2001:db8:1:2:3:4:5:6;192.0.2.10\n");
    std::vector<PublishedDevice> read;
    // Reading the built text gives back the same three devices in the same order, each with an
    // empty record.
    EXPECT_EQ(UpdaterUtilsParseMacFile(&ctx_, text.c_str(), &read), 0);
    ExpectDevices(read, devices);

    // A device nothing was published for is written with none.
    PublishedDevice listed;
    listed.mac = kMac2;
    EXPECT_EQ(UpdaterUtilsBuildMacFileText({listed}), "02:00:5e:10:00:02;none;none\n");
}

TEST_F(MacCacheTest, ReadMacFile) {
    const std::string path = ctx_.macFilePath;
    struct stat st;
    std::vector<PublishedDevice> devices;

    // Missing: the stat status, nothing logged.
    int rv = UpdaterUtilsReadMacFile(&ctx_, &devices, pool_);
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(rv)) << rv;
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(NewLogLines(), Lines{});

    WriteAll(path, "00:11:22:33:44:55;2001:db8::55;none\n66:77:88:99:aa:bb;none;none\n");
    EXPECT_EQ(UpdaterUtilsReadMacFile(&ctx_, &devices, pool_), 0);
    ExpectDevices(devices, {{"00:11:22:33:44:55", "2001:db8::55", "none"},
                            {"66:77:88:99:aa:bb", "none", "none"}});
    EXPECT_EQ(NewLogLines(), Lines{});
    devices.clear();

    WriteAll(path, " ");
    // A single blank reads as an empty list. The stat below shows the file is kept.
    EXPECT_EQ(UpdaterUtilsReadMacFile(&ctx_, &devices, pool_), 0);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(stat(path.c_str(), &st), 0);

    // A dropped record: the rest is kept, and the file goes so that the list is asked again.
    WriteAll(path, "00:11:22:33:44:55;;none\n66:77:88:99:aa:bb;none;none\n");
    // The record with a doubled semicolon is dropped, and the read returns the parse status. The
    // last expected line is empty: an empty line follows the removal message in the log.
    EXPECT_EQ(UpdaterUtilsReadMacFile(&ctx_, &devices, pool_), 22);
    EXPECT_EQ(
        NewLogLines(),
        (Lines{"ERROR " + path + " holds a record that is no device: \"00:11:22:33:44:55;;none\"",
               "ERROR Parsing error. Removing " + path, ""}));
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the broken file is removed";
    ExpectDevices(devices, {{"66:77:88:99:aa:bb", "none", "none"}});
    devices.clear();

    // A directory in its place passes the stat but can't be read.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    rv = UpdaterUtilsReadMacFile(&ctx_, &devices, pool_);
    EXPECT_NE(rv, 0);
    EXPECT_NE(rv, 12);
    EXPECT_EQ(NewLogLines(), (Lines{"ERROR Reading error. Removing " + path, ""}));
    EXPECT_TRUE(devices.empty());
}

TEST_F(MacCacheTest, LogCachedMacs) {
    // With an empty list, nothing is logged at all, not even the heading.
    UpdaterUtilsLogCachedMacs(&ctx_, published_.devices);
    EXPECT_EQ(NewLogLines(), Lines{});
    AddDevice(kMac, "2001:db8::a", "none");
    AddDevice(kMac2, "none", "192.0.2.10");
    UpdaterUtilsLogCachedMacs(&ctx_, published_.devices);
    // Each device line is indented by four blanks, with two blanks between the MAC, the IPv6
    // address and the IPv4 address.
    EXPECT_EQ(NewLogLines(),
              (Lines{"INFO Cached macs and ips:", "    02:00:5e:10:00:01  2001:db8::a  none",
                     "    02:00:5e:10:00:02  none  192.0.2.10"}));
}

// The dump appends to what the array holds; the namespace's own table adds little or nothing.
TEST_F(MacCacheTest, DiscoverNeighboursListsTheDump) {
    // The dump depends on netlink neighbour messages, which user-mode emulation does not
    // translate, so the test is skipped there.
    if (kivotest::UnderUserEmulation()) {
        GTEST_SKIP() << "user-mode emulation translates no neighbour messages";
    }
    apr_array_header_t *neighbours = apr_array_make(pool_, 4, sizeof(MacEntry));
    EXPECT_EQ(UpdaterUtilsDiscoverNeighbours(&ctx_, neighbours), 0);
    Lines lines = NewLogLines();
    // The LAN rule names the WAN interfaces once, at its first dump.
    std::erase_if(lines, [](const std::string &line) {
        return line.find("WAN interfaces") != std::string::npos;
    });
    // An empty log can only be expected when the dump found nothing. A namespace with neighbours
    // logs them.
    if (neighbours->nelts == 0) {
        EXPECT_EQ(lines, Lines{});
    }
    // Sets the count back to zero and reuses the array's storage. The two entries pushed next come
    // before whatever the dump appends.
    neighbours->nelts = 0;
    // The strings are copied into the pool so that they live as long as the array.
    APR_ARRAY_PUSH(neighbours, MacEntry) =
        MacEntry{apr_pstrdup(pool_, kMac), apr_pstrdup(pool_, "2001:db8::a")};
    APR_ARRAY_PUSH(neighbours, MacEntry) = MacEntry{apr_pstrdup(pool_, kMac2), nullptr};
    EXPECT_EQ(UpdaterUtilsDiscoverNeighbours(&ctx_, neighbours), 0);
    lines = NewLogLines();
    // One heading plus one line per entry. This includes the two pushed entries and any the dump
    // appended.
    ASSERT_EQ(lines.size(), static_cast<size_t>(1 + neighbours->nelts));
    EXPECT_EQ(lines[0], "INFO Discovered the following macs and ips neighbours:");
    EXPECT_EQ(lines[1], "    02:00:5e:10:00:01  2001:db8::a");
    // An entry with a null address is logged with only blanks after its MAC.
    EXPECT_EQ(lines[2], "    02:00:5e:10:00:02   ");
}

} // namespace
