// The update as a value built from what was published and what was observed, and sequences of
// iterations against a fake world: a scripted service, scripted neighbours, real files in a
// temporary directory.
#include "TestUtil.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"

#include <apr_strings.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Sockets the process asked for: an iteration driven by the fake must ask for none.
int gSocketsAsked = 0;

} // namespace

// The fake sources stand for every talk with the service and the kernel. This definition takes
// the place of the C library's for the whole test binary, libcurl and APR included, so that an
// iteration that still reached the network would show up here, and fail, instead of waiting
// on a connection.
extern "C" int socket(int, int, int) noexcept {
    ++gSocketsAsked;
    errno = EACCES;
    return -1;
}

// Readable failures: the values as the files and the URL write them.
static void PrintTo(const PublishedDevice &d, std::ostream *os) {
    *os << "{" << d.mac << " " << d.ipv6 << " " << d.ipv4 << " accepted:";
    for (const UpdaterIpv6 &ip : d.accepted) {
        *os << " " << ip.Text();
    }
    *os << "}";
}

static void PrintTo(const Published &p, std::ostream *os) {
    *os << "{host " << p.hostIpv4 << " " << p.hostIpv6 << ";";
    for (const PublishedDevice &d : p.devices) {
        *os << " ";
        PrintTo(d, os);
    }
    *os << "}";
}

namespace {

using kivotest::ReadAll;
using kivotest::TempDir;
using kivotest::WriteAll;

const std::string kBase = std::string(KIVO_IPV4_URL) + "/ab12:user@example.com?";
constexpr const char *kHostId = "ab12";
constexpr const char *kHostName = "home";

constexpr const char *kV4 = "198.51.100.7";
constexpr const char *kV4b = "203.0.113.9";
constexpr const char *kV6 = "2001:db8:ff::7";
constexpr const char *kV6b = "2001:db8:ff::8";
constexpr const char *kNone = UPDATER_NO_ADDRESS;

constexpr const char *kMacA = "02:00:00:00:00:0a";
constexpr const char *kMacB = "02:00:00:00:00:0b";
constexpr const char *kMacC = "02:00:00:00:00:0c";
// Device addresses in the router's LAN prefix 2001:db8:1::/64, and one in another /64.
constexpr const char *kA1 = "2001:db8:1::a1";
constexpr const char *kA2 = "2001:db8:1::a2";
constexpr const char *kA3 = "2001:db8:1::a3";
constexpr const char *kAOther = "2001:db8:2::a1";
constexpr const char *kB1 = "2001:db8:1::b1";
constexpr const char *kC1 = "2001:db8:1::c1";

PublishedDevice Dev(const char *mac, const char *ipv6 = kNone, const char *ipv4 = kNone,
                    std::vector<UpdaterIpv6> accepted = {}) {
    PublishedDevice d;
    d.mac = mac;
    d.ipv6 = ipv6;
    d.ipv4 = ipv4;
    d.accepted = std::move(accepted);
    return d;
}

Published Pub(const char *ipv4, const char *ipv6, std::vector<PublishedDevice> devices = {}) {
    Published p;
    p.hostIpv4 = ipv4;
    p.hostIpv6 = ipv6;
    p.devices = std::move(devices);
    return p;
}

// A device as the merge left it: an empty ipv6 when it chose none.
ObservedDevice Seen(const char *mac, const char *ipv6 = "") {
    ObservedDevice d;
    d.mac = mac;
    d.ipv6 = ipv6;
    d.learned = d.ipv6.empty() ? UpdaterLearned::Nowhere : UpdaterLearned::NeighbourTable;
    return d;
}

// nullptr: the endpoint gave no public address.
Observed Obs(const char *ipv4, const char *ipv6, std::vector<ObservedDevice> devices = {},
             UpdaterListState list = UpdaterListState::Held) {
    Observed o;
    if (ipv4 != nullptr) {
        o.hostIpv4 = ipv4;
    }
    if (ipv6 != nullptr) {
        o.hostIpv6 = ipv6;
    }
    o.list = list;
    o.devices = std::move(devices);
    return o;
}

UpdaterUpdateOptions Options(bool aRecord) {
    UpdaterUpdateOptions options;
    options.hostId = kHostId;
    options.hostName = kHostName;
    options.aRecord = aRecord;
    return options;
}

struct UrlCase {
    const char *name;
    Published published;
    Observed observed;
    bool aRecord;
    std::string query; // what follows the base URL; empty: nothing to send
    Published committed;
};

std::vector<UrlCase> UrlCases() {
    using S = UpdaterListState;
    const Published host = Pub(kV4, kV6);
    return {
        {"first iteration: both host addresses", Published{}, Obs(kV4, kV6), false,
         "home=198.51.100.7;[2001:db8:ff::7]", host},
        {"first iteration: IPv4 only detected", Published{}, Obs(kV4, nullptr), false,
         "home=198.51.100.7", Pub(kV4, kNone)},
        {"first iteration: IPv6 only detected", Published{}, Obs(nullptr, kV6), false,
         "home=[2001:db8:ff::7]", Pub(kNone, kV6)},
        {"host IPv4 changed", host, Obs(kV4b, kV6), false, "home=203.0.113.9", Pub(kV4b, kV6)},
        {"host IPv6 changed", host, Obs(kV4, kV6b), false, "home=[2001:db8:ff::8]", Pub(kV4, kV6b)},
        {"host both changed", host, Obs(kV4b, kV6b), false, "home=203.0.113.9;[2001:db8:ff::8]",
         Pub(kV4b, kV6b)},
        {"host unchanged", host, Obs(kV4, kV6), false, "", host},
        {"IPv4 gone: the published one stands", host, Obs(nullptr, kV6), false, "", host},
        {"IPv4 gone, IPv6 changed: only IPv6 is sent", host, Obs(nullptr, kV6b), false,
         "home=[2001:db8:ff::8]", Pub(kV4, kV6b)},
        {"nothing detected: nothing erased", Pub(kV4, kV6, {Dev(kMacA, kA1)}),
         Obs(nullptr, nullptr, {Seen(kMacA)}), true, "", Pub(kV4, kV6, {Dev(kMacA, kA1)})},
        {"devices only: one new address", Pub(kV4, kV6, {Dev(kMacA), Dev(kMacB)}),
         Obs(kV4, kV6, {Seen(kMacA, kA1), Seen(kMacB)}), false,
         "(02:00:00:00:00:0a)=[2001:db8:1::a1]",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kNone, {kA1}), Dev(kMacB)})},
        {"devices only: the second device's part starts with &(",
         Pub(kV4, kV6, {Dev(kMacA), Dev(kMacB), Dev(kMacC)}),
         Obs(kV4, kV6, {Seen(kMacA, kA1), Seen(kMacB), Seen(kMacC, kC1)}), false,
         "(02:00:00:00:00:0a)=[2001:db8:1::a1]&(02:00:00:00:00:0c)=[2001:db8:1::c1]",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kNone, {kA1}), Dev(kMacB), Dev(kMacC, kC1, kNone, {kC1})})},
        {"host and devices", Pub(kV4, kV6, {Dev(kMacA), Dev(kMacB)}),
         Obs(kV4b, kV6, {Seen(kMacA, kA1), Seen(kMacB, kB1)}), false,
         "home=203.0.113.9&(02:00:00:00:00:0a)=[2001:db8:1::a1]&(02:00:00:00:00:0b)=[2001:db8:1::"
         "b1]",
         Pub(kV4b, kV6, {Dev(kMacA, kA1, kNone, {kA1}), Dev(kMacB, kB1, kNone, {kB1})})},
        {"a device the merge left alone keeps its address", Pub(kV4, kV6, {Dev(kMacA, kA1)}),
         Obs(kV4, kV6, {Seen(kMacA)}), false, "", Pub(kV4, kV6, {Dev(kMacA, kA1)})},
        {"the published device address seen again", Pub(kV4, kV6, {Dev(kMacA, kA1)}),
         Obs(kV4, kV6, {Seen(kMacA, kA1)}), false, "", Pub(kV4, kV6, {Dev(kMacA, kA1)})},
        {"an observation of another device is not taken", Pub(kV4, kV6, {Dev(kMacA)}),
         Obs(kV4, kV6, {Seen(kMacB, kB1)}), false, "", Pub(kV4, kV6, {Dev(kMacA)})},
        {"-a: new IPv6 and the host's IPv4", Pub(kV4, kV6, {Dev(kMacA)}),
         Obs(kV4, kV6, {Seen(kMacA, kA1)}), true,
         "(02:00:00:00:00:0a)=[2001:db8:1::a1];198.51.100.7",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kV4, {kA1})})},
        {"-a: the host's IPv4 alone", Pub(kV4, kV6, {Dev(kMacA, kA1)}),
         Obs(kV4, kV6, {Seen(kMacA)}), true, "(02:00:00:00:00:0a)=198.51.100.7",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kV4)})},
        {"-a: host IPv4 changed moves every device",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kV4), Dev(kMacB, kB1, kV4)}),
         Obs(kV4b, kV6, {Seen(kMacA), Seen(kMacB)}), true,
         "home=203.0.113.9&(02:00:00:00:00:0a)=203.0.113.9&(02:00:00:00:00:0b)=203.0.113.9",
         Pub(kV4b, kV6, {Dev(kMacA, kA1, kV4b), Dev(kMacB, kB1, kV4b)})},
        // Known fault: UpdaterBuildUpdateUrl (client/update/UpdaterRecord.cpp) binds
        // observed.devices[i].ipv6 for every device it names, also past the end of an
        // observation that has no devices yet; UBSan stops here until it takes the address
        // only where it sends one.
        {"-a: devices not yet observed still get the host's IPv4",
         Pub(kV4, kV6, {Dev(kMacA, kA1), Dev(kMacB)}), Obs(kV4, kV6), true,
         "(02:00:00:00:00:0a)=198.51.100.7&(02:00:00:00:00:0b)=198.51.100.7",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kV4), Dev(kMacB, kNone, kV4)})},
        {"-a: device IPv4 already the host's", Pub(kV4, kV6, {Dev(kMacA, kA1, kV4)}),
         Obs(kV4, kV6, {Seen(kMacA)}), true, "", Pub(kV4, kV6, {Dev(kMacA, kA1, kV4)})},
        {"-a: host IPv4 unknown leaves the device's IPv4", Pub(kV4, kV6, {Dev(kMacA, kA1, kV4)}),
         Obs(nullptr, kV6, {Seen(kMacA, kA2)}), true, "(02:00:00:00:00:0a)=[2001:db8:1::a2]",
         Pub(kV4, kV6, {Dev(kMacA, kA2, kV4, {kA2})})},
        {"/64: an accepted address of the /64 is nothing new",
         Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA1, kA2})}), Obs(kV4, kV6, {Seen(kMacA, kA1)}),
         false, "", Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA1, kA2})})},
        {"/64: a new address of the same /64 joins the record",
         Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA1, kA2})}), Obs(kV4, kV6, {Seen(kMacA, kA3)}),
         false, "(02:00:00:00:00:0a)=[2001:db8:1::a3]",
         Pub(kV4, kV6, {Dev(kMacA, kA3, kNone, {kA1, kA2, kA3})})},
        {"/64: another /64 starts the record over",
         Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA1, kA2})}), Obs(kV4, kV6, {Seen(kMacA, kAOther)}),
         false, "(02:00:00:00:00:0a)=[2001:db8:2::a1]",
         Pub(kV4, kV6, {Dev(kMacA, kAOther, kNone, {kAOther})})},
        {"/64: a loaded address has no record: another of its /64 is new",
         Pub(kV4, kV6, {Dev(kMacA, kA1)}), Obs(kV4, kV6, {Seen(kMacA, kA2)}), false,
         "(02:00:00:00:00:0a)=[2001:db8:1::a2]", Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA2})})},
        {"unknown list: the published list stands", Pub(kV4, kV6, {Dev(kMacA, kA1), Dev(kMacB)}),
         Obs(kV4, kV6, {Seen(kMacA, kA2), Seen(kMacB)}, S::Unknown), false,
         "(02:00:00:00:00:0a)=[2001:db8:1::a2]",
         Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA2}), Dev(kMacB)})},
        {"unknown list, nothing new: nothing to send", Pub(kV4, kV6, {Dev(kMacA, kA1)}),
         Obs(kV4, kV6, {Seen(kMacA)}, S::Unknown), false, "", Pub(kV4, kV6, {Dev(kMacA, kA1)})},
        {"fresh list: addresses start from none",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kV4, {kA1}), Dev(kMacB, kB1)}),
         Obs(kV4, kV6, {Seen(kMacA, kA1), Seen(kMacC)}, S::Fresh), false,
         "(02:00:00:00:00:0a)=[2001:db8:1::a1]",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kNone, {kA1}), Dev(kMacC)})},
        {"fresh list with -a: every device gets the host's IPv4",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kV4, {kA1})}),
         Obs(kV4, kV6, {Seen(kMacA, kA1), Seen(kMacB)}, S::Fresh), true,
         "(02:00:00:00:00:0a)=[2001:db8:1::a1];198.51.100.7&(02:00:00:00:00:0b)=198.51.100.7",
         Pub(kV4, kV6, {Dev(kMacA, kA1, kV4, {kA1}), Dev(kMacB, kNone, kV4)})},
        {"fresh list, nothing seen: nothing to send, the list replaced",
         Pub(kV4, kV6, {Dev(kMacA, kA1), Dev(kMacB, kB1)}), Obs(kV4, kV6, {Seen(kMacB)}, S::Fresh),
         false, "", Pub(kV4, kV6, {Dev(kMacB)})},
        {"fresh empty list", Pub(kV4, kV6, {Dev(kMacA, kA1)}), Obs(kV4, kV6, {}, S::Fresh), false,
         "", Pub(kV4, kV6)},
        {"a MAC goes out as listed", Pub(kV4, kV6, {Dev("02:00:00:00:00:AB")}),
         Obs(kV4, kV6, {Seen("02:00:00:00:00:AB", kA1)}), false,
         "(02:00:00:00:00:AB)=[2001:db8:1::a1]",
         Pub(kV4, kV6, {Dev("02:00:00:00:00:AB", kA1, kNone, {kA1})})},
    };
}

TEST(UpdateUrlTest, RequestAndCommitFollowFromPublishedAndObserved) {
    for (const UrlCase &c : UrlCases()) {
        SCOPED_TRACE(c.name);
        UpdaterRequest request;
        request.url = "stale";
        int rv = UpdaterBuildUpdateUrl(c.published, c.observed, Options(c.aRecord), &request);
        if (c.query.empty()) {
            EXPECT_EQ(rv, UPDATER_NOTHING_TO_UPDATE);
            EXPECT_EQ(request.url, "");
            EXPECT_FALSE(request.hostIpv4 || request.hostIpv6);
            for (const UpdaterRequest::Device &d : request.devices) {
                EXPECT_FALSE(d.ipv6 || d.ipv4);
            }
        } else {
            EXPECT_EQ(rv, 0);
            EXPECT_EQ(request.url, kBase + c.query);
        }
        // One entry per device of the list in effect, which the commit walks.
        EXPECT_EQ(request.devices.size(), c.committed.devices.size());
        const Published committed = UpdaterCommitAccepted(c.published, c.observed, request);
        EXPECT_EQ(committed, c.committed);

        // The next iteration holds the list it committed: seeing the same again is nothing new.
        Observed again = c.observed;
        again.list = UpdaterListState::Held;
        UpdaterRequest next;
        EXPECT_EQ(UpdaterBuildUpdateUrl(committed, again, Options(c.aRecord), &next),
                  UPDATER_NOTHING_TO_UPDATE)
            << next.url;
        EXPECT_EQ(UpdaterCommitAccepted(committed, again, next), committed);
    }
}

TEST(UpdateUrlTest, NothingObservedCommitsNothing) {
    // The iteration commits after "nothing to send" too: it must leave Published as it was.
    const Published before = Pub(kV4, kV6, {Dev(kMacA, kA1, kV4, {kA1})});
    UpdaterRequest request;
    ASSERT_EQ(UpdaterBuildUpdateUrl(before, Obs(nullptr, nullptr), Options(true), &request),
              UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(UpdaterCommitAccepted(before, Obs(nullptr, nullptr), request), before);
}

// A scripted world: the service's answers and the LAN's neighbours, as a test sets them before
// each iteration, and a record of what the iteration asked.
class FakeSources final : public UpdaterSources {
  public:
    FakeSources() {
        // The router's LAN address: devices in 2001:db8:1::/64 are plausible.
        UpdaterIfAddress own{};
        EXPECT_EQ(inet_pton(AF_INET6, "2001:db8:1::1", &own.address), 1);
        own.prefixLength = 64;
        own.ifindex = 2;
        own.lan = true;
        lan.router = UpdaterRouterAddresses{own};
    }

    int HostAddresses(Observed *observed) override {
        ++hostAsks;
        observed->hostIpv4 = ipv4;
        observed->hostIpv6 = ipv6;
        return 0;
    }

    // The DNS check answers "changed" once per change of the service's list.
    int DeviceListChanged(bool *changed) override {
        ++changeChecks;
        *changed = listChanged;
        listChanged = false;
        return 0;
    }

    int DeviceList(std::vector<std::string> *macs) override {
        ++listQueries;
        if (listStatus != 0) {
            return listStatus;
        }
        *macs = list;
        return 0;
    }

    // As the daemon's own: the whole LAN table, advertisements of the asked MACs only.
    int Neighbours(const std::vector<std::string> &macs, UpdaterNeighbours *seen) override {
        neighbourAsks.push_back(macs);
        UpdaterNeighbours out = lan;
        out.advertised.clear();
        for (const UpdaterNeighbour &n : lan.advertised) {
            for (const std::string &mac : macs) {
                if (Lower(mac) == n.mac) {
                    out.advertised.push_back(n);
                }
            }
        }
        *seen = std::move(out);
        return 0;
    }

    int SendUpdate(const std::string &url) override {
        sent.push_back(url);
        if (answers.empty()) {
            return 0;
        }
        int rv = answers.front();
        answers.pop_front();
        return rv;
    }

    // The world.
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    bool listChanged = false;
    int listStatus = 0;
    std::vector<std::string> list;
    UpdaterNeighbours lan;
    std::deque<int> answers; // the service's answers to the next updates; 0 once used up

    // What was asked.
    int hostAsks = 0;
    int changeChecks = 0;
    int listQueries = 0;
    std::vector<std::vector<std::string>> neighbourAsks;
    std::vector<std::string> sent;

  private:
    static std::string Lower(std::string text) {
        for (char &c : text) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }
};

// One daemon's handle over the files of dir, as UpdaterInit leaves it without a listener.
class Daemon {
  public:
    explicit Daemon(const TempDir &dir) {
        EXPECT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
        UpdaterContext &ctx = handle.context;
        ctx.pool = pool_;
        ctx.hostId = kHostId;
        ctx.hostName = kHostName;
        ctx.passwordDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69";
        ctx.dataDir = apr_pstrdup(pool_, dir.path().c_str());
        ctx.cfgFilePath = apr_pstrdup(pool_, dir.file("kivo.cfg").c_str());
        ctx.cacheFilePath = apr_pstrdup(pool_, dir.file("kivo.cache").c_str());
        ctx.macFilePath = apr_pstrdup(pool_, dir.file("kivo.mac").c_str());
        ctx.logFilePath = apr_pstrdup(pool_, dir.file("kivo.log").c_str());
        ctx.listener.naWakeFd = -1;
        ctx.listener.naEventFd = -1;
        EXPECT_EQ(UpdComLogCreate(&ctx.log, ctx.logFilePath, pool_, UPDATER_LOG_SIZE_LIMIT, 0,
                                  UPDCOM_LOG_DEBUG),
                  0);
    }
    ~Daemon() {
        if (handle.context.log != nullptr) {
            UpdComLogClose(handle.context.log);
        }
        apr_pool_destroy(pool_);
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // One iteration as the main loop runs it, against sources.
    int Run(FakeSources *sources) {
        int rv = UpdaterResetIteration(&handle, &handle.iterationPool);
        if (rv != 0) {
            return rv;
        }
        return UpdaterRunIterationWith(&handle, sources);
    }

    UpdaterHandle handle{};

  private:
    apr_pool_t *pool_ = nullptr;
};

class IterationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        socketsBefore_ = gSocketsAsked;
        started_ = std::chrono::steady_clock::now();
        WriteAll(dir_.file("kivo.cfg"), "ab12;home;5ebe2294ecd0e0f08eab7690d2a6ee69\n");
        daemon_ = std::make_unique<Daemon>(dir_);
        world_.ipv4 = kV4;
        world_.ipv6 = kV6;
        world_.list = {kMacA, kMacB};
        world_.lan.table = {{kMacA, kA1}};
    }
    void TearDown() override {
        daemon_.reset();
        EXPECT_EQ(gSocketsAsked, socketsBefore_) << "an iteration went past the fake sources";
        // No waiting anywhere: a whole sequence takes milliseconds, fsyncs included. The bound
        // leaves room for an emulated ARM machine and sanitizers, and none for a timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started_, std::chrono::seconds(5));
    }

    // A new process over the same files: start-up loads what was published.
    void Restart() {
        daemon_ = std::make_unique<Daemon>(dir_);
        ASSERT_EQ(UpdaterLoadPublished(&daemon_->handle), 0);
    }

    UpdaterHandle &handle() { return daemon_->handle; }
    int Run() { return daemon_->Run(&world_); }
    bool Exists(const char *name) const { return access(dir_.file(name).c_str(), F_OK) == 0; }
    std::string File(const char *name) const { return ReadAll(dir_.file(name)); }
    std::string Log() const { return ReadAll(dir_.file("kivo.log")); }
    // The URLs sent so far, each after the base.
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        for (const std::string &url : world_.sent) {
            EXPECT_EQ(url.compare(0, kBase.size(), kBase), 0) << url;
            out.push_back(url.substr(std::min(url.size(), kBase.size())));
        }
        return out;
    }

    TempDir dir_;
    FakeSources world_;
    std::unique_ptr<Daemon> daemon_;

  private:
    int socketsBefore_ = 0;
    std::chrono::steady_clock::time_point started_;
};

using Urls = std::vector<std::string>;

TEST_F(IterationTest, AChangeIsSentOnceThenNothing) {
    // First iteration: no kivo.mac, so the list is asked for; A is in the neighbour table.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(world_.listQueries, 1);
    ASSERT_EQ(world_.neighbourAsks.size(), 1u);
    EXPECT_EQ(world_.neighbourAsks[0], (std::vector<std::string>{kMacA, kMacB}));
    EXPECT_EQ(Sent(),
              Urls{"home=198.51.100.7;[2001:db8:ff::7]&(02:00:00:00:00:0a)=[2001:db8:1::a1]"});
    EXPECT_EQ(handle().published, Pub(kV4, kV6, {Dev(kMacA, kA1, kNone, {kA1}), Dev(kMacB)}));
    EXPECT_EQ(File("kivo.cache"), "198.51.100.7;2001:db8:ff::7");
    EXPECT_EQ(File("kivo.mac"), "02:00:00:00:00:0a;2001:db8:1::a1;none\n"
                                "02:00:00:00:00:0b;none;none\n");

    // The same world: nothing to send, nothing asked of the service but the change check.
    const Published published = handle().published;
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(world_.sent.size(), 1u);
    EXPECT_EQ(world_.listQueries, 1);
    EXPECT_EQ(world_.changeChecks, 3);
    EXPECT_EQ(handle().published, published);
    EXPECT_EQ(handle().request, (UpdaterRequest{"", false, false, {{}, {}}}));

    // The host's IPv4 moves; B advertises an address; A's stays where it was.
    world_.ipv4 = kV4b;
    world_.lan.advertised = {{kMacB, kB1}};
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(handle().observed.devices[1].learned, UpdaterLearned::Advertisement);
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(Sent(),
              (Urls{"home=198.51.100.7;[2001:db8:ff::7]&(02:00:00:00:00:0a)=[2001:db8:1::a1]",
                    "home=203.0.113.9&(02:00:00:00:00:0b)=[2001:db8:1::b1]"}));
    EXPECT_EQ(File("kivo.cache"), "203.0.113.9;2001:db8:ff::7");
    EXPECT_EQ(File("kivo.mac"), "02:00:00:00:00:0a;2001:db8:1::a1;none\n"
                                "02:00:00:00:00:0b;2001:db8:1::b1;none\n");

    // A's temporary address joins the table ahead of the published one, which the kernel still
    // holds: the published one stands. Once the kernel lets it go, the other /64 address is sent,
    // and the first one seen again later is nothing new.
    world_.lan.table = {{kMacA, kA2}, {kMacA, kA1}};
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    world_.lan.table = {{kMacA, kA2}};
    EXPECT_EQ(Run(), 0);
    world_.lan.table = {{kMacA, kA1}};
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(Sent().back(), "(02:00:00:00:00:0a)=[2001:db8:1::a2]");
    EXPECT_EQ(world_.sent.size(), 3u);
    EXPECT_EQ(handle().published.devices[0], Dev(kMacA, kA2, kNone, {kA1, kA2}));
}

TEST_F(IterationTest, AFailedUpdateIsSentAgainUnchanged) {
    // The first update fails: nothing is published, no file written; the list is asked again.
    world_.answers = {UPDCOM_ERR_TRANSFER};
    EXPECT_EQ(Run(), UPDCOM_ERR_TRANSFER);
    EXPECT_EQ(handle().published, Published{});
    EXPECT_FALSE(Exists("kivo.cache"));
    EXPECT_FALSE(Exists("kivo.mac"));
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(world_.listQueries, 2);
    ASSERT_EQ(world_.sent.size(), 2u);
    EXPECT_EQ(world_.sent[1], world_.sent[0]);
    const Published first = handle().published;
    EXPECT_EQ(first, Pub(kV4, kV6, {Dev(kMacA, kA1, kNone, {kA1}), Dev(kMacB)}));
    const std::string cache = File("kivo.cache");
    const std::string macs = File("kivo.mac");

    // A later change fails twice: Published and the files stay as they were, and the same
    // request goes out each time until the service takes it.
    world_.ipv6 = kV6b;
    world_.lan.table = {{kMacA, kA1}, {kMacB, kB1}};
    world_.answers = {UPDCOM_ERR_TRANSFER, UPDCOM_ERR_CONNECT};
    EXPECT_EQ(Run(), UPDCOM_ERR_TRANSFER);
    EXPECT_EQ(handle().published, first);
    EXPECT_EQ(Run(), UPDCOM_ERR_CONNECT);
    EXPECT_EQ(handle().published, first);
    EXPECT_EQ(File("kivo.cache"), cache);
    EXPECT_EQ(File("kivo.mac"), macs);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(Sent(),
              (Urls{"home=198.51.100.7;[2001:db8:ff::7]&(02:00:00:00:00:0a)=[2001:db8:1::a1]",
                    "home=198.51.100.7;[2001:db8:ff::7]&(02:00:00:00:00:0a)=[2001:db8:1::a1]",
                    "home=[2001:db8:ff::8]&(02:00:00:00:00:0b)=[2001:db8:1::b1]",
                    "home=[2001:db8:ff::8]&(02:00:00:00:00:0b)=[2001:db8:1::b1]",
                    "home=[2001:db8:ff::8]&(02:00:00:00:00:0b)=[2001:db8:1::b1]"}));
    EXPECT_EQ(File("kivo.cache"), "198.51.100.7;2001:db8:ff::8");
    EXPECT_EQ(File("kivo.mac"), "02:00:00:00:00:0a;2001:db8:1::a1;none\n"
                                "02:00:00:00:00:0b;2001:db8:1::b1;none\n");
}

TEST_F(IterationTest, AFailedListQueryKeepsThePublishedListUntilOneComesWhole) {
    for (int status : {UPDCOM_ERR_TRANSFER, UPDATER_EINVAL}) {
        SCOPED_TRACE(status);
        TempDir dir;
        Daemon daemon(dir);
        FakeSources world;
        world.ipv4 = kV4;
        world.ipv6 = kV6;
        world.list = {kMacA, kMacB};
        world.lan.table = {{kMacA, kA1}, {kMacB, kB1}};
        ASSERT_EQ(daemon.Run(&world), 0);
        const std::string macs = "02:00:00:00:00:0a;2001:db8:1::a1;none\n"
                                 "02:00:00:00:00:0b;2001:db8:1::b1;none\n";
        EXPECT_EQ(ReadAll(dir.file("kivo.mac")), macs);

        // The service's list changes to A and C, but the query fails: the published list
        // stands in, A's new address is still sent and recorded, kivo.mac stays away.
        world.listChanged = true;
        world.list = {kMacA, kMacC};
        world.listStatus = status;
        world.lan.table = {{kMacA, kA2}, {kMacB, kB1}, {kMacC, kC1}};
        EXPECT_EQ(daemon.Run(&world), 0);
        EXPECT_EQ(daemon.handle.observed.list, UpdaterListState::Unknown);
        EXPECT_EQ(world.neighbourAsks.back(), (std::vector<std::string>{kMacA, kMacB}));
        EXPECT_EQ(
            daemon.handle.published,
            Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA1, kA2}), Dev(kMacB, kB1, kNone, {kB1})}));
        EXPECT_NE(access(dir.file("kivo.mac").c_str(), F_OK), 0);

        // Still failing: asked again at every iteration, nothing new to send.
        EXPECT_EQ(daemon.Run(&world), UPDATER_NOTHING_TO_UPDATE);
        EXPECT_EQ(world.listQueries, 3);
        EXPECT_NE(access(dir.file("kivo.mac").c_str(), F_OK), 0);

        // The list comes whole: it replaces the published one and its addresses start from
        // none, so A's is sent again and B is gone.
        world.listStatus = 0;
        EXPECT_EQ(daemon.Run(&world), 0);
        EXPECT_EQ(world.listQueries, 4);
        EXPECT_EQ(daemon.handle.observed.list, UpdaterListState::Fresh);
        EXPECT_EQ(daemon.handle.published,
                  Pub(kV4, kV6, {Dev(kMacA, kA2, kNone, {kA2}), Dev(kMacC, kC1, kNone, {kC1})}));
        EXPECT_EQ(ReadAll(dir.file("kivo.mac")), "02:00:00:00:00:0a;2001:db8:1::a2;none\n"
                                                 "02:00:00:00:00:0c;2001:db8:1::c1;none\n");
        EXPECT_EQ(daemon.Run(&world), UPDATER_NOTHING_TO_UPDATE);
        EXPECT_EQ(world.listQueries, 4);

        std::vector<std::string> sent;
        for (const std::string &url : world.sent) {
            sent.push_back(url.substr(kBase.size()));
        }
        EXPECT_EQ(sent, (Urls{"home=198.51.100.7;[2001:db8:ff::7]&(02:00:00:00:00:0a)="
                              "[2001:db8:1::a1]&(02:00:00:00:00:0b)=[2001:db8:1::b1]",
                              "(02:00:00:00:00:0a)=[2001:db8:1::a2]",
                              "(02:00:00:00:00:0a)=[2001:db8:1::a2]&(02:00:00:00:00:0c)="
                              "[2001:db8:1::c1]"}));
    }
}

TEST_F(IterationTest, APartialListPublishesWhatItNames) {
    // The service lists A only, and later adds B; a device with no address stays "none".
    world_.list = {kMacA};
    world_.lan.table = {{kMacA, kA1}, {kMacB, kB1}};
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Sent(),
              Urls{"home=198.51.100.7;[2001:db8:ff::7]&(02:00:00:00:00:0a)=[2001:db8:1::a1]"});
    EXPECT_EQ(File("kivo.mac"), "02:00:00:00:00:0a;2001:db8:1::a1;none\n");

    world_.listChanged = true;
    world_.list = {kMacA, kMacB, kMacC};
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Sent().back(),
              "(02:00:00:00:00:0a)=[2001:db8:1::a1]&(02:00:00:00:00:0b)=[2001:db8:1::b1]");
    EXPECT_EQ(File("kivo.mac"), "02:00:00:00:00:0a;2001:db8:1::a1;none\n"
                                "02:00:00:00:00:0b;2001:db8:1::b1;none\n"
                                "02:00:00:00:00:0c;none;none\n");
    EXPECT_EQ(File("kivo.cache"), "198.51.100.7;2001:db8:ff::7");

    // An empty list is still the account's list: written, and not asked again.
    world_.listChanged = true;
    world_.list = {};
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(handle().published, Pub(kV4, kV6));
    EXPECT_EQ(File("kivo.mac"), " ");
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(world_.listQueries, 3);
}

TEST_F(IterationTest, ARestartLoadsWhatWasPublishedAndSendsNothingNew) {
    // The IPv6 endpoint is silent: only the IPv4 address is published, "none" stands for the
    // IPv6 one in kivo.cache.
    world_.ipv6.reset();
    world_.lan.advertised = {{kMacB, kB1}};
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(File("kivo.cache"), "198.51.100.7;none");
    world_.ipv6 = kV6;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(File("kivo.cache"), "198.51.100.7;2001:db8:ff::7");
    // An endpoint silent later: kivo.cache keeps what was published, not what was detected.
    world_.ipv4.reset();
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(File("kivo.cache"), "198.51.100.7;2001:db8:ff::7");
    world_.ipv4 = kV4;
    EXPECT_EQ(Sent(), (Urls{"home=198.51.100.7&(02:00:00:00:00:0a)=[2001:db8:1::a1]&("
                            "02:00:00:00:00:0b)=[2001:db8:1::b1]",
                            "home=[2001:db8:ff::7]"}));

    // A new process over the same files: the same record, less the /64 records kept in memory.
    Published expected = handle().published;
    for (PublishedDevice &d : expected.devices) {
        d.accepted.clear();
    }
    const std::string macs = File("kivo.mac");
    Restart();
    EXPECT_EQ(handle().published, expected);

    // The same world after the restart: nothing is sent, the list is not asked for, no file
    // changes.
    FakeSources after;
    after.ipv4 = kV4;
    after.ipv6 = kV6;
    after.list = world_.list;
    after.lan = world_.lan;
    world_ = std::move(after);
    EXPECT_EQ(Run(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_TRUE(world_.sent.empty());
    EXPECT_EQ(world_.listQueries, 0);
    EXPECT_EQ(File("kivo.cache"), "198.51.100.7;2001:db8:ff::7");
    EXPECT_EQ(File("kivo.mac"), macs);

    // A change after the restart goes out against the loaded record.
    world_.ipv4 = kV4b;
    world_.lan.advertised = {{kMacB, kC1}};
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Sent(), Urls{"home=203.0.113.9&(02:00:00:00:00:0b)=[2001:db8:1::c1]"});
    EXPECT_EQ(File("kivo.cache"), "203.0.113.9;2001:db8:ff::7");
}

TEST_F(IterationTest, ARestartBeforeAnythingWasAcceptedStartsFromNothing) {
    world_.answers = {UPDCOM_ERR_TRANSFER};
    EXPECT_EQ(Run(), UPDCOM_ERR_TRANSFER);
    Restart();
    EXPECT_EQ(handle().published, Published{});
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(world_.sent.size(), 2u);
    EXPECT_EQ(world_.sent[1], world_.sent[0]);
    EXPECT_EQ(world_.listQueries, 2);
}

TEST_F(IterationTest, ARefusedAccountRemovesItsFilesAndChangesNothingElse) {
    for (int refusal : {UPDCOM_ERR_HTTP_401, UPDCOM_ERR_HTTP_404}) {
        SCOPED_TRACE(refusal);
        TempDir dir;
        WriteAll(dir.file("kivo.cfg"), "ab12;home;5ebe2294ecd0e0f08eab7690d2a6ee69\n");
        Daemon daemon(dir);
        FakeSources world;
        world.ipv4 = kV4;
        world.ipv6 = kV6;
        world.list = {kMacA};
        world.lan.table = {{kMacA, kA1}};
        ASSERT_EQ(daemon.Run(&world), 0);
        const Published published = daemon.handle.published;
        const std::string macs = ReadAll(dir.file("kivo.mac"));

        world.ipv4 = kV4b;
        world.lan.table = {{kMacA, kA2}};
        world.answers = {refusal};
        EXPECT_EQ(daemon.Run(&world), refusal);
        EXPECT_EQ(world.sent.size(), 2u);
        EXPECT_EQ(daemon.handle.published, published);
        EXPECT_NE(access(dir.file("kivo.cfg").c_str(), F_OK), 0);
        EXPECT_NE(access(dir.file("kivo.cache").c_str(), F_OK), 0);
        EXPECT_EQ(ReadAll(dir.file("kivo.mac")), macs);
        EXPECT_NE(ReadAll(dir.file("kivo.log")).find("Invalid user or password. Removing "),
                  std::string::npos);
    }
}

TEST_F(IterationTest, NoAddressAndNoRecordStopsBeforeTheDeviceStep) {
    world_.ipv4.reset();
    world_.ipv6.reset();
    EXPECT_EQ(Run(), UPDATER_EINVAL);
    EXPECT_EQ(world_.changeChecks, 0);
    EXPECT_EQ(world_.listQueries, 0);
    EXPECT_TRUE(world_.sent.empty());
    EXPECT_FALSE(Exists("kivo.cache"));
    EXPECT_FALSE(Exists("kivo.mac"));
    EXPECT_NE(Log().find("No public address was detected"), std::string::npos);
}

} // namespace
