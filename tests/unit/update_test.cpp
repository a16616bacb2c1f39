#include "TestUtil.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"
#include "UpdaterUpdateInternal.h"

#include <apr_hash.h>
#include <apr_network_io.h>
#include <apr_strings.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kivotest::ReadAll;
using kivotest::StandIn;
using kivotest::TempDir;
using kivotest::WriteAll;

constexpr const char *kDigest = "5eb65d433a752f20d1da4eb86c784c8a"; // md5("secret")
// The start of every update URL the builder is expected to produce for host identifier h7. Cases
// compare only the query text that follows the question mark.
constexpr const char *kPrefix = "http://ipv4.kivo.example/h7:user@example.com?";
// Device MACs used as list entries and as neighbour-table keys across the tests.
constexpr const char *kMac1 = "02:00:00:00:00:01";
constexpr const char *kMac2 = "02:00:00:00:00:02";
// Where a request cannot connect: the download manager follows the redirect and fails.
constexpr const char *kUnreachable = R"({"redirect": "http://127.0.0.1:9/"})";

// Maps a null C string to "(null)" so EXPECT_EQ compares std::strings and a missing value prints
// readably. The optional overload further down uses the same marker, so either side of a
// comparison can be absent.
std::string Show(const char *text) {
    return text != nullptr ? text : "(null)";
}

std::string Json(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        // Widened through unsigned char so that bytes from 0x80 upward stay large and are copied
        // as they are, instead of turning negative and passing the c < 0x20 test.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            // Six characters plus the terminator fit in esc. c is below 0x20 here, so the output
            // always has exactly four hex digits.
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The stand-in's answers: an address endpoint with nullopt answers 404.
std::string ServiceConfig(std::optional<std::string> ipv4, std::optional<std::string> ipv6,
                          const std::string &faults = "{}",
                          const std::string &macs = R"(["02:00:00:00:00:01"])") {
    // Each address key is written only when its optional is set, and it always ends in ", "
    // because the accounts key follows. The object therefore stays valid JSON whichever keys are
    // left out.
    std::string json = "{";
    if (ipv4) {
        json += "\"ipv4\": " + Json(*ipv4) + ", ";
    }
    if (ipv6) {
        json += "\"ipv6\": " + Json(*ipv6) + ", ";
    }
    // One account: host myhost, the digest and host identifier h7. macs is pasted in verbatim, so
    // callers must pass JSON array text.
    json += R"("accounts": [{"host": "myhost", "digest": ")" + std::string(kDigest) +
            R"(", "host_id": "h7", "macs": )" + macs + "}], ";
    // faults is pasted in verbatim as a JSON object. The tests key it by ipv4, ipv6, mac or
    // update, with a status, body, redirect, hang, garbage or big entry.
    json += "\"update_status\": 200, \"faults\": " + faults + "}";
    return json;
}

// "9:05:03 24/12/2012 ERROR abc" -> "ERROR abc".
std::string Unstamped(const std::string &line) {
    // end starts at -1 so the code can tell whether %n was reached. sscanf does not count %n, so a
    // result of 6 means all six stamp fields parsed. The space before %n skips the blanks after
    // the stamp, so end points at the level word. A line without a stamp comes back unchanged.
    int h = 0, m = 0, s = 0, day = 0, month = 0, year = 0, end = -1;
    if (std::sscanf(line.c_str(), "%d:%d:%d %d/%d/%d %n", &h, &m, &s, &day, &month, &year, &end) !=
            6 ||
        end < 0) {
        return line;
    }
    return line.substr(static_cast<size_t>(end));
}

// A file's observable state. The inode is part of equality, so a file rewritten through rename
// with the same text still compares unequal, and "not rewritten" checks mean the very same file.
struct FileState {
    bool exists = false;
    std::string content;
    ino_t inode = 0;
    bool operator==(const FileState &o) const {
        return exists == o.exists && content == o.content && inode == o.inode;
    }
};

// A missing file yields exists false, empty content and inode 0, so two missing files compare
// equal. ReadAll runs only after stat succeeded.
FileState StateOf(const std::string &path) {
    FileState s;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        s.exists = true;
        s.inode = st.st_ino;
        s.content = ReadAll(path);
    }
    return s;
}

// The world of an iteration as a test sets it: the addresses are the live endpoints' (the
// stand-in) when hosts is set, else the given ones; no DNS change; a device list and
// neighbours as given; every update request recorded and accepted.
class FakeSources final : public UpdaterSources {
  public:
    int HostAddresses(Observed *observed) override {
        if (hosts != nullptr) {
            return hosts->HostAddresses(observed);
        }
        observed->hostIpv4 = ipv4;
        observed->hostIpv6 = ipv6;
        return 0;
    }
    // Always reports the device list as unchanged, so an iteration run with these sources never
    // queries the device list.
    int DeviceListChanged(bool *changed) override {
        *changed = false;
        return 0;
    }
    int DeviceList(std::vector<std::string> *macs) override {
        *macs = list;
        return 0;
    }
    // Ignores the MAC list it is given and hands back lan exactly as the test filled it.
    int Neighbours(const std::vector<std::string> &, UpdaterNeighbours *seen) override {
        *seen = lan;
        return 0;
    }
    // Records the URL and returns 0, which the iteration takes as the service accepting the
    // update. The tests then check that sent holds exactly the expected URLs, or none.
    int SendUpdate(const std::string &url) override {
        sent.push_back(url);
        return 0;
    }

    // Not owned. It points at sources that must outlive every HostAddresses call; in
    // NoDetectedAddressIsSaidSo that is the fixture's live_.
    UpdaterSources *hosts = nullptr;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    std::vector<std::string> list;
    UpdaterNeighbours lan;
    std::vector<std::string> sent;
};

std::string Show(const std::optional<std::string> &text) {
    return text.value_or("(null)");
}

// An UpdaterHandle as start-up leaves it, with its files in a temporary directory and an
// update session to the stand-in service, which listens where the program's URLs lead.
class UpdateTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        // These tests need the private namespace the test runner provides. Under CI its absence is
        // a failure rather than a silent skip.
        if (!kivotest::InTestNamespace()) {
            if (kivotest::InCi()) {
                FAIL() << "needs the test namespace (run through ctest)";
            }
            GTEST_SKIP() << "needs the test namespace (run through ctest)";
        }
        // An empty hosts file, so no name left from an earlier test resolves for the DNS-check
        // cases.
        ASSERT_TRUE(kivotest::WriteHosts(""));
        standin_ = std::make_unique<StandIn>(StandIn::Listen::ServicePorts);
        ASSERT_TRUE(standin_->ok());
        // The default answers, both addresses and the h7 account, which most cases then replace
        // through configure.
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10"));

        handle_ = UpdaterHandle{};
        UpdaterContext &c = ctx();
        c.pool = pool_;
        // -1 marks the listener's wake and event descriptors as absent, so TearDown closes nothing
        // here.
        c.listener.naWakeFd = -1;
        c.listener.naEventFd = -1;
        // The neighbour-advertisement table gets its own subpool and lock; tests read it under
        // ReadGuard and write it under WriteGuard.
        ASSERT_EQ(apr_pool_create(&c.listener.naPool, pool_), APR_SUCCESS);
        c.listener.naTable = apr_hash_make(c.listener.naPool);
        ASSERT_EQ(UpdComRWLockCreate(&c.listener.naLock, pool_), 0);
        c.hostId = "h7";
        c.hostName = "myhost";
        c.passwordDigest = kDigest;
        // The paths are copied into pool_ because the context keeps raw char pointers, and
        // dir_.file returns a temporary string whose c_str would not outlive the statement.
        c.cfgFilePath = apr_pstrdup(pool_, dir_.file("kivo.cfg").c_str());
        c.cacheFilePath = apr_pstrdup(pool_, dir_.file("kivo.cache").c_str());
        c.macFilePath = apr_pstrdup(pool_, dir_.file("kivo.mac").c_str());
        c.logLevel = UPDCOM_LOG_TRACE;
        logPath_ = dir_.file("kivo.log");
        // Logs at trace level into logPath_ with the program's size limit, so the DEBUG lines of
        // the DNS check reach NewLogLines.
        ASSERT_EQ(UpdComLogCreate(&c.log, logPath_.c_str(), pool_, UPDATER_LOG_SIZE_LIMIT, 0,
                                  UPDCOM_LOG_TRACE),
                  0);
        ASSERT_EQ(UpdComSetDefaultUpdateData(&handle_.updateData), 0);
        handle_.updateData.userAgent = "kivo.r.tomato.k26.arm-2.1.0.1";
        // The session's callbacks receive the context through callbackContext, which is how their
        // log lines reach this test's log.
        handle_.updateData.callbackContext = &c;
        ASSERT_EQ(UpdaterSetCallbacks(&handle_.logCallback), 0);
        ASSERT_EQ(UpdComSessionCreate(&handle_.session, &handle_.logCallback, &handle_.updateData),
                  0);
        // Creates the iteration pool as start-up does; NewIteration resets it for each step after
        // this.
        ASSERT_EQ(UpdaterResetIteration(&handle_, &handle_.iterationPool), 0);
    }

    // Teardown runs in reverse dependency order. The live sources go first, then the session they
    // were built on, the listener table, the log and the iteration pool. The hosts file is emptied
    // last so the next test starts clean.
    void TearDown() override {
        UpdaterContext &c = ctx();
        live_.reset();
        if (handle_.session != nullptr) {
            UpdComSessionDestroy(&handle_.session);
        }
        UpdaterFreeNaTable(&c);
        if (c.log != nullptr) {
            UpdComLogClose(c.log);
            c.log = nullptr;
        }
        if (handle_.iterationPool != nullptr) {
            apr_pool_destroy(handle_.iterationPool);
            handle_.iterationPool = nullptr;
        }
        // pool_ itself is destroyed by PoolTest::TearDown, so the context only forgets the pointer
        // here.
        c.pool = nullptr;
        standin_.reset();
        kivotest::WriteHosts("");
        PoolTest::TearDown();
    }

    UpdaterContext &ctx() { return handle_.context; }
    Published &published() { return handle_.published; }
    Observed &observed() { return handle_.observed; }

    // A fresh iteration as UpdaterRunIterationWith starts one, and the daemon's own sources
    // for it.
    UpdaterSources *NewIteration() {
        // The previous live sources are released before the iteration pool they were built with is
        // reset, so they are never left referring to a reset pool.
        live_.reset();
        EXPECT_EQ(UpdaterResetIteration(&handle_, &handle_.iterationPool), 0);
        // The observation and the request are cleared, so a value from the previous case cannot
        // leak into this step's decision.
        observed() = Observed{};
        handle_.request = UpdaterRequest{};
        live_ = UpdaterMakeLiveSources(&ctx(), handle_.session, handle_.iterationPool);
        EXPECT_NE(live_, nullptr);
        return live_.get();
    }

    // The address step of one iteration, on a fresh iteration.
    int AddressStep() {
        UpdaterSources *sources = NewIteration();
        // The step's own return code is handed on. The tests expect 0 when an address or a cache
        // file is present, and 22 when nothing was detected and there is no file.
        return UpdaterUtilsCheckHostAddresses(&ctx(), sources, &observed(), handle_.iterationPool);
    }

    // The update the iteration's observation asks for: 0, or 2 when there is nothing to send.
    int Decide() {
        // Reads published() and observed() and writes only handle_.request; tests check that
        // published() is unchanged afterwards.
        return UpdaterBuildUpdateUrl(published(), observed(), UpdaterOptionsOf(&ctx()),
                                     &handle_.request);
    }

    // The commit once the service accepted the update: the record, then kivo.cache.
    int Commit() {
        // published() is first replaced by the accepted merge of the request into it, and only
        // then is the cache written from it. The held cacheFileText is passed in so the write can
        // be measured against the current text, and the tests expect the file left untouched when
        // neither address changed.
        published() = UpdaterCommitAccepted(published(), observed(), handle_.request);
        return UpdaterUtilsCommitHostAddresses(&ctx(), published(), &handle_.cacheFileText,
                                               handle_.iterationPool);
    }

    // kivo.cache as at start-up, into what was published.
    void LoadCache() {
        // Cleared first so a field from the previous case cannot survive a short or missing file.
        // The load's return value is not checked; its effect is judged through published() and
        // cacheFileText.
        published() = Published{};
        UpdaterUtilsLoadUpdateCache(&ctx(), &published(), &handle_.cacheFileText, pool_);
    }

    FileState CacheFile() const { return StateOf(dir_.file("kivo.cache")); }

    // nullopt deletes the file; removing a file that is already absent only fails quietly.
    void SetCacheFile(const std::optional<std::string> &content) {
        if (content) {
            WriteAll(dir_.file("kivo.cache"), *content);
        } else {
            std::remove(dir_.file("kivo.cache").c_str());
        }
    }

    // Log lines written since the last call, without their stamps.
    std::vector<std::string> NewLogLines() {
        // logSeen_ is the byte offset already read. std::min guards against a log that became
        // shorter than that offset, which would otherwise make substr throw.
        std::string all = ReadAll(logPath_);
        std::string fresh = all.substr(std::min(logSeen_, all.size()));
        logSeen_ = all.size();
        std::vector<std::string> lines;
        std::istringstream in(fresh);
        std::string line;
        // Each line is stripped of its stamp. A blank log line stays an empty string, which
        // NothingChangedBuildsNoUrl expects as the iteration's last line.
        while (std::getline(in, line)) {
            lines.push_back(Unstamped(line));
        }
        return lines;
    }

    // The URL of the newest request the stand-in received.
    std::string LastRequestUrl() const {
        std::string all = standin_->requests();
        size_t end = all.rfind('\n', all.size() >= 2 ? all.size() - 2 : 0);
        std::string last = all.substr(end == std::string::npos ? 0 : end + 1);
        size_t at = last.find("\"url\": \"");
        if (at == std::string::npos) {
            return "";
        }
        // Eight is the length of the "url": " marker. The URL runs to the next quote, and an empty
        // string means the newest record names no URL.
        at += 8;
        return last.substr(at, last.find('"', at) - at);
    }

    TempDir dir_;
    std::unique_ptr<StandIn> standin_;
    UpdaterHandle handle_{};
    std::unique_ptr<UpdaterSources> live_;
    std::string logPath_;
    size_t logSeen_ = 0;
};

// ---------------------------------------------------------------------------------------
// The address step and kivo.cache.

TEST_F(UpdateTest, LoadUpdateCacheTakesUpToTwoTokens) {
    struct Case {
        const char *name;
        std::string content;
        const char *ipv4;
        const char *ipv6;
        const char *text; // what the process holds as the file's text
    };
    // The held text is the normalised "IPv4;IPv6" pair, and it is empty when both are none, as in
    // "both none" and "empty file". So a file of none;none is held as if no file existed.
    const Case cases[] = {
        {"two addresses", "192.0.2.10;2001:db8::10", "192.0.2.10", "2001:db8::10",
         "192.0.2.10;2001:db8::10"},
        {"both none", "none;none", "none", "none", ""},
        {"one token: only the IPv4 address", "192.0.2.10", "192.0.2.10", "none", "192.0.2.10;none"},
        {"runs of separators and a line end", ";;192.0.2.10 \t;\n2001:db8::10\n", "192.0.2.10",
         "2001:db8::10", "192.0.2.10;2001:db8::10"},
        {"third token ignored", "192.0.2.10;2001:db8::10;junk", "192.0.2.10", "2001:db8::10",
         "192.0.2.10;2001:db8::10"},
        {"empty file", "", "none", "none", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetCacheFile(c.content);
        // A stale value first, so every case proves the load overwrites the held text rather than
        // leaving it.
        handle_.cacheFileText = "stale";
        LoadCache();
        EXPECT_EQ(published().hostIpv4, c.ipv4);
        EXPECT_EQ(published().hostIpv6, c.ipv6);
        EXPECT_EQ(handle_.cacheFileText, c.text);
    }
}

TEST_F(UpdateTest, AddressStepDetectsChangesAndTheCommitRecordsThem) {
    struct Case {
        const char *name;
        std::optional<std::string> cacheFile; // loaded as at start-up; nullopt: no file
        const char *prevIpv4;                 // published instead when there is no file
        const char *prevIpv6;
        std::string service;
        int rv;
        const char *hostIpv4; // detected
        const char *hostIpv6;
        bool ipv4Changed; // in the update request
        bool ipv6Changed;
        bool update;                            // a request is to be sent
        std::optional<std::string> afterCommit; // kivo.cache after the commit; nullopt: none
        const char *committedIpv4;
        const char *committedIpv6;
    };
    // v6Down makes only the IPv6 endpoint redirect to port 9, where the transfer fails. bothDown
    // also answers the IPv6 endpoint with status 500, so neither family is detected.
    const std::string bothOld = "192.0.2.10;2001:db8::10";
    const std::string v6Down = std::string(R"({"ipv6": )") + kUnreachable + "}";
    const std::string bothDown =
        std::string(R"({"ipv4": )") + kUnreachable + R"(, "ipv6": {"status": 500}})";
    // rv is 22 only when nothing was detected and there is no file to fall back on. In that case
    // the step ends before deciding, and published stays none;none.
    const Case cases[] = {
        {"first start without cache file", std::nullopt, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10"), 0, "192.0.2.10", "2001:db8::10", true, true,
         true, "192.0.2.10;2001:db8::10", "192.0.2.10", "2001:db8::10"},
        {"IPv6 unreachable, IPv4 unchanged, file present", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10", v6Down), 0, "192.0.2.10", nullptr, false,
         false, false, bothOld, "192.0.2.10", "2001:db8::10"},
        // The file holds what was published: an address not detected is not erased from it.
        {"IPv6 unreachable, IPv4 changed: the published IPv6 stays in the file", bothOld, nullptr,
         nullptr, ServiceConfig("192.0.2.11", "2001:db8::10", v6Down), 0, "192.0.2.11", nullptr,
         true, false, true, "192.0.2.11;2001:db8::10", "192.0.2.11", "2001:db8::10"},
        {"both unreachable, file present", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10", bothDown), 0, nullptr, nullptr, false, false,
         false, bothOld, "192.0.2.10", "2001:db8::10"},
        {"both unreachable, no file", std::nullopt, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10", bothDown), 22, nullptr, nullptr, false, false,
         false, std::nullopt, "none", "none"},
        {"both not found (404), no file", std::nullopt, nullptr, nullptr,
         ServiceConfig(std::nullopt, std::nullopt), 22, nullptr, nullptr, false, false, false,
         std::nullopt, "none", "none"},
        {"only IPv6 changed", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::11"), 0, "192.0.2.10", "2001:db8::11", false, true,
         true, "192.0.2.10;2001:db8::11", "192.0.2.10", "2001:db8::11"},
        {"answers ending in CR LF are trimmed", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.10\r", "2001:db8::11\r\n"), 0, "192.0.2.10", "2001:db8::11", false,
         true, true, "192.0.2.10;2001:db8::11", "192.0.2.10", "2001:db8::11"},
        {"cache file none;none: both count as changed", std::string("none;none"), nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10"), 0, "192.0.2.10", "2001:db8::10", true, true,
         true, bothOld, "192.0.2.10", "2001:db8::10"},
        {"one-token cache file: IPv6 counts as changed", std::string("192.0.2.10"), nullptr,
         nullptr, ServiceConfig("192.0.2.10", "2001:db8::10"), 0, "192.0.2.10", "2001:db8::10",
         false, true, true, bothOld, "192.0.2.10", "2001:db8::10"},
        {"file removed while running: written again", std::nullopt, "192.0.2.10", "2001:db8::10",
         ServiceConfig("192.0.2.10", "2001:db8::10"), 0, "192.0.2.10", "2001:db8::10", false, false,
         false, bothOld, "192.0.2.10", "2001:db8::10"},
        {"comparison is exact text", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8:0::10"), 0, "192.0.2.10", "2001:db8:0::10", false,
         true, true, "192.0.2.10;2001:db8:0::10", "192.0.2.10", "2001:db8:0::10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetCacheFile(c.cacheFile);
        // With a file, published comes from it as at start-up. Without one, the published values
        // and the held text are set as this process would have them, so the commit can tell
        // whether to write the file again.
        if (c.cacheFile) {
            LoadCache();
        } else {
            // As this process published and wrote it before the file went away.
            published() = Published{};
            published().hostIpv4 = c.prevIpv4 != nullptr ? c.prevIpv4 : UPDATER_NO_ADDRESS;
            published().hostIpv6 = c.prevIpv6 != nullptr ? c.prevIpv6 : UPDATER_NO_ADDRESS;
            handle_.cacheFileText = UpdaterUpdateCacheText(published());
        }
        // Snapshots for the rule that neither the address step nor the decision publishes anything
        // or touches kivo.cache.
        const Published before = published();
        standin_->configure(c.service);
        FileState beforeFile = CacheFile();

        EXPECT_EQ(AddressStep(), c.rv);
        EXPECT_EQ(Show(observed().hostIpv4), Show(c.hostIpv4));
        EXPECT_EQ(Show(observed().hostIpv6), Show(c.hostIpv6));
        // Nothing counts as published before the service accepted it.
        EXPECT_EQ(CacheFile(), beforeFile);
        EXPECT_EQ(published(), before);
        // A failing step ends the iteration before the decision, so nothing after it is checked.
        if (c.rv != 0) {
            continue;
        }

        // update false must yield UPDATER_NOTHING_TO_UPDATE and an empty URL; update true must
        // yield 0 and a URL.
        EXPECT_EQ(Decide(), c.update ? 0 : UPDATER_NOTHING_TO_UPDATE);
        EXPECT_EQ(handle_.request.hostIpv4, c.ipv4Changed);
        EXPECT_EQ(handle_.request.hostIpv6, c.ipv6Changed);
        EXPECT_EQ(handle_.request.url.empty(), !c.update);
        EXPECT_EQ(published(), before) << "the decision publishes nothing";

        EXPECT_EQ(Commit(), 0);
        FileState after = CacheFile();
        EXPECT_EQ(after.exists, c.afterCommit.has_value());
        EXPECT_EQ(after.content, c.afterCommit.value_or(""));
        // Only when the file existed and neither address changed must the commit leave the file as
        // it was, same content and inode. The "file removed while running" case skips this check
        // and expects the file written again.
        if (!c.ipv4Changed && !c.ipv6Changed && beforeFile.exists) {
            EXPECT_EQ(after, beforeFile) << "rewritten although nothing changed";
        }
        EXPECT_EQ(published().hostIpv4, c.committedIpv4);
        EXPECT_EQ(published().hostIpv6, c.committedIpv6);
    }
}

TEST_F(UpdateTest, AnswersThatAreNoAddressesAreNotDetected) {
    // digestBody puts 40 filler bytes before the digest. digestShown is those 40 bytes with the
    // whole digest replaced by eight asterisks. The shown text is cut where the digest lies, so
    // masking has to happen before cutting or part of the digest would remain.
    const std::string padding(40, 'x');
    const std::string digestBody = R"({"body": ")" + padding + kDigest + R"(\n"})";
    const std::string digestShown = "\"" + padding + "********\"";
    struct Case {
        const char *name;
        std::string fault; // the IPv4 endpoint's answer, or "" for the IPv6 case
        std::string ipv6;  // the IPv6 endpoint's answer
        const char *shown; // what the ERROR line shows of the answer
        const char *family;
    };
    const Case cases[] = {
        {"HTML page", R"({"body": "<html><body>192.0.2.10</body></html>\n"})", "2001:db8::10",
         "\"<html><body>192.0.2.10</body></html>\"", "IPv4"},
        {"IPv6 text from the IPv4 endpoint", R"({"body": "2001:db8::99\n"})", "2001:db8::10",
         "\"2001:db8::99\"", "IPv4"},
        {"garbage with control bytes", R"({"garbage": true})", "2001:db8::10",
         "\"<html><body>\\x01\\x02 not an address \\xff</body></html>\"", "IPv4"},
        {"5,000-byte body", R"({"big": true})", "2001:db8::10", nullptr, "IPv4"},
        {"address with text after it", R"({"body": "192.0.2.10 ok\n"})", "2001:db8::10",
         "\"192.0.2.10 ok\"", "IPv4"},
        {"IPv4 text from the IPv6 endpoint", "", "192.0.2.10", "\"192.0.2.10\"", "IPv6"},
        {"loopback", R"({"body": "127.0.0.1\n"})", "2001:db8::10", "\"127.0.0.1\"", "IPv4"},
        {"private network", R"({"body": "10.0.0.1\n"})", "2001:db8::10", "\"10.0.0.1\"", "IPv4"},
        {"IPv4-mapped IPv6", "", "::ffff:192.0.2.92", "\"::ffff:192.0.2.92\"", "IPv6"},
        {"link-local IPv6", "", "fe80::1", "\"fe80::1\"", "IPv6"},
        {"quote in the answer escaped", R"({"body": "\"192.0.2.10\"\n"})", "2001:db8::10",
         "\"\\\"192.0.2.10\\\"\"", "IPv4"},
        // Longer than what a line shows, with the digest across the cut: masked first, so
        // that none of it is left.
        {"password digest where the text is cut", digestBody, "2001:db8::10", digestShown.c_str(),
         "IPv4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetCacheFile(std::nullopt);
        LoadCache();
        // A non-empty fault makes the IPv4 endpoint misbehave while IPv6 answers well. An empty
        // fault means the IPv6 answer in ipv6 is the bad one and IPv4 answers 192.0.2.10.
        bool v4Bad = !c.fault.empty();
        standin_->configure(
            ServiceConfig("192.0.2.10", c.ipv6, v4Bad ? R"({"ipv4": )" + c.fault + "}" : "{}"));
        NewLogLines();
        ASSERT_EQ(AddressStep(), 0);
        // Exactly one family is detected, and the request names exactly that family, because with
        // no cache file the good one counts as changed.
        EXPECT_EQ(!observed().hostIpv4, v4Bad);
        EXPECT_EQ(!observed().hostIpv6, !v4Bad);
        ASSERT_EQ(Decide(), 0);
        EXPECT_EQ(handle_.request.hostIpv4, !v4Bad);
        EXPECT_EQ(handle_.request.hostIpv6, v4Bad);

        std::vector<std::string> errors;
        for (const std::string &line : NewLogLines()) {
            if (line.rfind("ERROR ", 0) == 0) {
                errors.push_back(line);
            }
        }
        // The bad answer is reported in exactly one ERROR line, which the following expectations
        // take apart.
        ASSERT_EQ(errors.size(), 1u);
        const std::string &line = errors[0];
        std::string head = std::string("ERROR ") +
                           (v4Bad ? "http://ipv4.kivo.example" : "http://ipv6.kivo.example") +
                           " answered no public " + c.family + " address: ";
        EXPECT_EQ(line.substr(0, head.size()), head);
        if (c.shown != nullptr) {
            // The min keeps substr in range when the line is shorter than the expected head. The
            // head check above has already failed in that case.
            EXPECT_EQ(line.substr(std::min(head.size(), line.size())), c.shown);
        }
        // Upper bound of the line: the head, two quotes, at most 64 shown bytes with each escaped
        // to at most four characters, and three characters more.
        EXPECT_LE(line.size(), head.size() + 2 + 4 * 64 + 3) << "not shortened";
        // Every byte of the line must be printable ASCII, so control bytes and bytes from 0x80 up
        // must have been escaped.
        for (unsigned char ch : line) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "unprintable byte " << int(ch);
        }

        ASSERT_EQ(Commit(), 0);
        // No file existed, so the undetected family is recorded as none beside the one the commit
        // published.
        EXPECT_EQ(CacheFile().content, v4Bad ? "none;2001:db8::10" : "192.0.2.10;none");
        EXPECT_EQ(published().hostIpv4, v4Bad ? "none" : "192.0.2.10");
        EXPECT_EQ(published().hostIpv6, v4Bad ? "2001:db8::10" : "none");
    }
}

TEST_F(UpdateTest, WithoutCommitTheSameChangeIsDetectedAgain) {
    SetCacheFile("192.0.2.10;2001:db8::10");
    LoadCache();
    standin_->configure(ServiceConfig("192.0.2.11", "2001:db8::10"));
    FileState before = CacheFile();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("update refused, iteration " + std::to_string(i + 1));
        ASSERT_EQ(AddressStep(), 0);
        EXPECT_EQ(Decide(), 0);
        EXPECT_TRUE(handle_.request.hostIpv4);
        EXPECT_FALSE(handle_.request.hostIpv6);
        EXPECT_EQ(handle_.request.url, std::string(kPrefix) + "myhost=192.0.2.11");
        EXPECT_EQ(CacheFile(), before);
    }
    ASSERT_EQ(Commit(), 0);
    EXPECT_EQ(CacheFile().content, "192.0.2.11;2001:db8::10");
    ASSERT_EQ(AddressStep(), 0);
    EXPECT_EQ(Decide(), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_TRUE(handle_.request.url.empty());
}

// ---------------------------------------------------------------------------------------
// The device-list query.

TEST_F(UpdateTest, DeviceListReplyInCycleMode) {
    struct Case {
        const char *name;
        std::string body; // exactly as the service sends it
        std::vector<std::string> macs;
    };
    const std::string m1 = kMac1;
    const std::string m2 = kMac2;
    const std::string m3 = "02:00:00:00:00:03";
    // Separators are ;, space, tab, CR and LF, and the first token is the host identifier. When a
    // reply has a line feed but does not end in one, the text after the last line feed is dropped;
    // a reply with no line feed at all is used whole.
    const Case cases[] = {
        {"one line, single separators", "h7;" + m1 + ";" + m2 + "\n", {m1, m2}},
        {"runs of mixed separators", " ;h7 ;; " + m1 + "\t\r\n\n" + m2 + " ;\r\n", {m1, m2}},
        {"one per line", "h7\n" + m1 + "\n" + m2 + "\n" + m3 + "\n", {m1, m2, m3}},
        {"last MAC without line feed after an earlier one is lost", "h7\n" + m1 + "\n" + m2, {m1}},
        {"one line without any line feed used whole", "h7;" + m1 + ";" + m2, {m1, m2}},
        {"only the host identifier", "h7\n", {}},
        {"empty reply", "", {}},
        {"separators only", " ; \n", {}},
        {"MACs kept as received, in any case",
         "h7;02:00:00:00:00:0A;0A:BB:cc:DD:ee:FF\n",
         {"02:00:00:00:00:0A", "0A:BB:cc:DD:ee:FF"}},
        {"tokens that are no MAC skipped, the rest used",
         "h7;not-a-mac;" + m1 + ";02:00:00:00:00:01#x;" + m2 + "&(x)=1;02:00:00:00:00:0g;" + m2 +
             "\n",
         {m1, m2}},
        {"control byte in a token", "h7;" + m1 + "\x01;" + m2 + "\n", {m2}},
        {"MAC with a missing group or an extra one",
         "h7;02:00:00:00:01;" + m1 + ":02;2:0:0:0:0:1\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> macs;
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10",
                                          R"({"mac": {"body": )" + Json(c.body) + "}}"));
        NewLogLines();
        EXPECT_EQ(UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, UPDATER_QUERY_CYCLE,
                                                 &macs, pool_),
                  0);
        EXPECT_EQ(macs, c.macs);
        // Each skipped token is told once, escaped and in one printable line.
        size_t tokens = 0;
        // Counts the tokens with the same separators the reply uses. Example: the "tokens that are
        // no MAC" body has 7 tokens; removing the host identifier and the 2 accepted MACs leaves 4
        // skipped tokens.
        for (char *state = nullptr,
                  *t = apr_strtok(apr_pstrdup(pool_, c.body.c_str()), "; \t\r\n", &state);
             t != nullptr; t = apr_strtok(nullptr, "; \t\r\n", &state)) {
            ++tokens;
        }
        // Mirrors the dropped unterminated last line. "h7\nm1\nm2" counts 3 tokens, 2 after this
        // adjustment, and 0 skipped once h7 and m1 are taken away.
        if (c.body.find('\n') != std::string::npos &&
            c.body.back() != '\n') { // the download manager's cut drops the last line
            --tokens;
        }
        size_t skipped = 0;
        for (const std::string &line : NewLogLines()) {
            if (line.rfind("ERROR The device list holds a token that is no MAC address: \"", 0) ==
                0) {
                ++skipped;
                for (unsigned char ch : line) {
                    EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << line;
                }
            }
        }
        // One error line per skipped token, the first token excluded; an empty reply or one of
        // separators only has no tokens and no error line.
        EXPECT_EQ(skipped, tokens > 0 ? tokens - 1 - c.macs.size() : 0);
        // A list that came whole starts with nothing published for any of its devices, a
        // device the published list held included.
        Published held;
        // The held list already published kMac1 with addresses and an accepted record. A Fresh
        // observation must still put every listed device in effect with none, none and no accepted
        // addresses.
        held.devices.push_back({kMac1, "2001:db8::1", "192.0.2.10", {"2001:db8::1"}});
        Observed fresh;
        fresh.list = UpdaterListState::Fresh;
        for (const std::string &mac : macs) {
            fresh.devices.push_back({mac, {}, UpdaterLearned::Nowhere});
        }
        std::vector<PublishedDevice> inEffect = UpdaterDevicesInEffect(held, fresh);
        ASSERT_EQ(inEffect.size(), macs.size());
        for (size_t i = 0; i < inEffect.size(); ++i) {
            EXPECT_EQ(inEffect[i], (PublishedDevice{macs[i], "none", "none", {}}));
        }
        // Cycle mode must leave the stored host identifier alone whatever the reply's first token
        // was.
        EXPECT_STREQ(ctx().hostId, "h7");
    }
    // The request itself carries the digest in its query; only log text is masked.
    EXPECT_EQ(LastRequestUrl(), std::string("http://ipv4.kivo.example/mac.kivo?host=myhost&"
                                            "password=") +
                                    kDigest);
}

TEST_F(UpdateTest, FailedDeviceListQueryReturnsItsCodeAndChangesNothing) {
    struct Case {
        const char *name;
        std::string fault;
        int rv;
        const char *told; // what the ERROR line after the URL says; null: the download
                          // manager's report names the URL
    };
    const Case cases[] = {
        {"server error", R"({"status": 500})", UPDCOM_ERR_TRANSFER, " answered HTTP status 500"},
        {"unknown account", R"({"status": 401})", UPDCOM_ERR_HTTP_401, " answered HTTP status 401"},
        {"not found", R"({"status": 404})", UPDCOM_ERR_HTTP_404, " answered HTTP status 404"},
        {"unreachable", kUnreachable, UPDCOM_ERR_CONNECT, nullptr},
        {"a page instead of a list", R"({"body": "<html><body>Welcome</body></html>\n"})",
         UPDATER_EINVAL, " answered no device list: \"<html><body>Welcome</body></html>\""},
        {"a first token too long for an identifier",
         R"({"body": ")" + std::string(65, 'x') + R"(;02:00:00:00:00:01\n"})", UPDATER_EINVAL,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both query modes must report the same code and leave every output alone on failure.
        for (UpdaterQueryMode mode : {UPDATER_QUERY_CYCLE, UPDATER_QUERY_CHECK}) {
            SCOPED_TRACE(mode == UPDATER_QUERY_CYCLE ? "cycle mode" : "check mode");
            ctx().hostId = "h7";
            standin_->configure(
                ServiceConfig("192.0.2.10", "2001:db8::10", R"({"mac": )" + c.fault + "}"));
            NewLogLines();
            // Preloaded with kMac2 so that any clearing or appending on failure would show.
            std::vector<std::string> macs{kMac2};
            EXPECT_EQ(UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, mode, &macs, pool_),
                      c.rv);
            EXPECT_EQ(macs, std::vector<std::string>{kMac2});
            EXPECT_STREQ(ctx().hostId, "h7");
            // The download manager's report names the URL, never the password digest.
            std::string log;
            for (const std::string &line : NewLogLines()) {
                log += line + "\n";
            }
            // Each log line is checked for the plain digest. The masked URL must appear followed
            // by the case's own ending, or on its own when the download manager's report is the
            // only line naming it.
            EXPECT_EQ(log.find(kDigest), std::string::npos) << log;
            std::string url = "mac.kivo?host=myhost&password=********";
            EXPECT_NE(log.find(c.told != nullptr ? url + c.told : url), std::string::npos) << log;
        }
    }
}

// The device step with kivo.mac gone (the change check said so) and a query that fails: the
// published list with what the service accepted for each device, and the listener's table,
// keep what they held, among it a device's latest advertisement, and kivo.mac is not written.
// A list that comes whole replaces them.
TEST_F(UpdateTest, AFailedDeviceListQueryChangesNothingLearned) {
    if (kivotest::UnderUserEmulation()) {
        GTEST_SKIP() << "user-mode emulation translates no neighbour messages";
    }
    // 60 lines of 18 bytes each plus "h7\n" make 1083 bytes. The ASSERT keeps that above the body
    // limit, so this case really exercises the over-long list.
    std::string longList = "h7\n";
    for (int i = 0; i < 60; ++i) {
        char mac[32];
        snprintf(mac, sizeof mac, "02:00:00:00:01:%02x\n", i);
        longList += mac;
    }
    ASSERT_GT(longList.size(), UPDCOM_BODY_MAX);
    struct Case {
        const char *name;
        std::string fault;
        const char *told; // the ERROR line's end, when the query tells one of its own
    };
    const Case cases[] = {
        {"server error", R"({"status": 500})", " answered HTTP status 500"},
        {"unreachable", kUnreachable, nullptr},
        {"a page instead of a list", R"({"body": "<html><body>Welcome</body></html>\n"})",
         " answered no device list: \"<html><body>Welcome</body></html>\""},
        {"a list longer than the buffer", R"({"body": )" + Json(longList) + "}",
         " answered a device list longer than 1000 bytes: not used"},
    };
    // Reads the listener's stored advertisement for kMac1 under the read lock; "(none)" means the
    // table holds no such key.
    auto advertised = [this]() -> std::string {
        ReadGuard guard(ctx().listener.naLock);
        const auto *value = static_cast<const char *>(
            apr_hash_get(ctx().listener.naTable, kMac1, APR_HASH_KEY_STRING));
        return value != nullptr ? value : "(none)";
    };
    auto listed = [this]() {
        std::vector<std::string> macs;
        for (const ObservedDevice &d : observed().devices) {
            macs.push_back(d.mac);
        }
        return macs;
    };
    // One device step on a fresh iteration, followed by the hand-over of the observed MACs to the
    // listener, as the iteration runs them.
    auto deviceStep = [&]() {
        UpdaterSources *sources = NewIteration();
        EXPECT_EQ(
            UpdaterUpdateMacs(&ctx(), sources, published(), &observed(), handle_.iterationPool), 0);
        // As the iteration does after the device step.
        EXPECT_EQ(UpdaterUtilsHandMacsToListener(&ctx(), listed()), 0);
    };
    // The commit as the iteration makes it, whether or not there was anything to send.
    auto commit = [this]() {
        int rv = Decide();
        EXPECT_TRUE(rv == 0 || rv == UPDATER_NOTHING_TO_UPDATE) << rv;
        published() = UpdaterCommitAccepted(published(), observed(), handle_.request);
        return UpdaterUtilsCommitMacs(&ctx(), published(), observed().list, &handle_.macFileText,
                                      handle_.iterationPool);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // kMac1 published with its address, which the service accepted, and a newer one from
        // its advertisement.
        PublishedDevice device;
        device.mac = kMac1;
        device.ipv6 = "2001:db8:1::5";
        // The test expects 1 here, the return for adding an address not yet in the device's
        // accepted record.
        ASSERT_EQ(UpdaterUtilsAddMacIp(&device, "2001:db8:1::5"), 1);
        published() = Published{};
        published().devices.push_back(device);
        // The held mac-file text is built from the published devices, so a commit that changes
        // nothing can be compared against it.
        handle_.macFileText = UpdaterUtilsBuildMacFileText(published().devices);
        ASSERT_EQ(UpdaterUtilsHandMacsToListener(&ctx(), {kMac1}), 0);
        {
            // As the listener stores it: a replaced value keeps the stored key.
            WriteGuard guard(ctx().listener.naLock);
            void *old = apr_hash_get(ctx().listener.naTable, kMac1, APR_HASH_KEY_STRING);
            // Values in the table are heap strings: the old one is freed once replaced, and a new
            // key is copied only when the key was absent.
            apr_hash_set(ctx().listener.naTable, old != nullptr ? kMac1 : strdup(kMac1),
                         APR_HASH_KEY_STRING, strdup("2001:db8:1::7"));
            std::free(old);
        }
        // kivo.mac removed, which is the condition the description gives for querying the list
        // again.
        unlink(ctx().macFilePath);
        standin_->configure(
            ServiceConfig("192.0.2.10", "2001:db8::10", R"({"mac": )" + c.fault + "}"));
        NewLogLines();

        deviceStep();
        // A failed query leaves the list Unknown; the observation keeps the published devices and
        // the listener keeps kMac1's newer advertisement.
        EXPECT_EQ(observed().list, UpdaterListState::Unknown);
        EXPECT_EQ(listed(), std::vector<std::string>{kMac1});
        // The published list stands in, with the service's record of its addresses.
        EXPECT_EQ(UpdaterDevicesInEffect(published(), observed()),
                  std::vector<PublishedDevice>{device});
        EXPECT_EQ(advertised(), "2001:db8:1::7");
        EXPECT_EQ(commit(), 0);
        // No file is written for an Unknown list, so the next iteration finds kivo.mac missing and
        // queries again.
        EXPECT_NE(access(ctx().macFilePath, F_OK), 0) << "kivo.mac stays away: asked again";
        ASSERT_EQ(published().devices.size(), 1u);
        EXPECT_EQ(published().devices[0].mac, kMac1);
        // The accepted record from before the failure survives the commit untouched.
        EXPECT_EQ(published().devices[0].accepted.front(), "2001:db8:1::5");

        std::string log;
        for (const std::string &line : NewLogLines()) {
            log += line + "\n";
        }
        EXPECT_NE(log.find("WARNING The device list could not be fetched: the previous list is "
                           "kept\n"),
                  std::string::npos)
            << log;
        if (c.told != nullptr) {
            EXPECT_NE(log.find(std::string("mac.kivo?host=myhost&password=********") + c.told),
                      std::string::npos)
                << log;
        }
    }

    // The next query answers: the new list replaces the old one, and the listener forgets
    // the device that left it.
    standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10",
                                      R"({"mac": {"body": "h7;02:00:00:00:00:02\n"}})"));
    // A whole list now arrives: the state is Fresh, kMac2 replaces kMac1, kMac1's advertisement
    // leaves the listener table, and kivo.mac is written as mac;ipv6;ipv4 lines.
    deviceStep();
    EXPECT_EQ(observed().list, UpdaterListState::Fresh);
    EXPECT_EQ(listed(), std::vector<std::string>{kMac2});
    EXPECT_EQ(UpdaterDevicesInEffect(published(), observed()),
              (std::vector<PublishedDevice>{{kMac2, "none", "none", {}}}));
    EXPECT_EQ(advertised(), "(none)");
    EXPECT_EQ(commit(), 0);
    EXPECT_EQ(published().devices, (std::vector<PublishedDevice>{{kMac2, "none", "none", {}}}));
    EXPECT_EQ(ReadAll(ctx().macFilePath), "02:00:00:00:00:02;none;none\n");
    UpdaterFreeNaTable(&ctx());
}

TEST_F(UpdateTest, CheckModeStoresTheHostIdentifierOnly) {
    struct Case {
        const char *name;
        std::string body;
        int rv;
        std::optional<std::string> hostId;
    };
    // 64 characters is the longest identifier accepted; the 65-character case must be refused.
    const std::string longest(64, 'h');
    const Case cases[] = {
        {"identifier and MACs", "h9;02:00:00:00:00:01;02:00:00:00:00:02\n", 0, "h9"},
        {"identifier after separators", "\r\n ;h10\n", 0, "h10"},
        {"64 characters", longest + "\n", 0, longest},
        {"empty reply: nothing stored", "", 0, std::nullopt},
        {"separators only: nothing stored", "; \n", 0, std::nullopt},
        // Refused: it would go into kivo.cfg, every update URL and the DNS name.
        {"a portal's page", "<html><body>Welcome</body></html>\n", UPDATER_EINVAL, std::nullopt},
        {"identifier that would cut the URL", "h7#x;02:00:00:00:00:01\n", UPDATER_EINVAL,
         std::nullopt},
        {"identifier with a control byte",
         "h\x7f"
         "7\n",
         UPDATER_EINVAL, std::nullopt},
        {"65 characters", longest + "h\n", UPDATER_EINVAL, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a stored identifier, or the absence of one, is visible after each case.
        ctx().hostId = nullptr;
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10",
                                          R"({"mac": {"body": )" + Json(c.body) + "}}"));
        std::vector<std::string> macs;
        EXPECT_EQ(UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, UPDATER_QUERY_CHECK,
                                                 &macs, pool_),
                  c.rv);
        EXPECT_EQ(Show(ctx().hostId), c.hostId.value_or("(null)"));
        // Check mode stores at most the identifier and never fills the MAC list, whatever the
        // reply holds.
        EXPECT_TRUE(macs.empty());
    }
}

// ---------------------------------------------------------------------------------------
// The DNS rule of the device-list change check.

TEST_F(UpdateTest, DnsAnswerTellsWhetherTheDeviceListChanged) {
    struct Case {
        const char *name;
        std::string hosts; // lines added to the hosts file
        unsigned char start;
        unsigned char flag;
        bool resolves;
    };
    const Case cases[] = {
        {"127.0.0.1 only: changed", "127.0.0.1 h7.dyn.kivo.example\n", 0, 1, true},
        {"1.1.1.1 only: unchanged", "1.1.1.1 h7.dyn.kivo.example\n", 1, 0, true},
        {"10.0.0.1 and 1.1.1.1: unchanged",
         "10.0.0.1 h7.dyn.kivo.example\n1.1.1.1 h7.dyn.kivo.example\n", 1, 0, true},
        {"127.0.0.1 and 10.0.0.1: changed",
         "127.0.0.1 h7.dyn.kivo.example\n10.0.0.1 h7.dyn.kivo.example\n", 0, 1, true},
        {"not resolving: flag kept", "", 7, 7, false},
        {"another host's name only: flag kept", "127.0.0.1 h8.dyn.kivo.example\n", 7, 7, false},
        {"IPv6 address only: flag kept", "2001:db8::1 h7.dyn.kivo.example\n", 7, 7, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the hosts file, so only its own entries decide the lookup.
        ASSERT_TRUE(kivotest::WriteHosts(c.hosts));
        unsigned char flag = c.start;
        NewLogLines();
        int rv = UpdaterUtilsCheckIfModKivoMacArrayChanged(&ctx(), pool_, &flag);
        EXPECT_EQ(flag, c.flag);
        std::vector<std::string> lines = NewLogLines();
        if (c.resolves) {
            EXPECT_EQ(rv, 0);
            bool found = false;
            for (const std::string &line : lines) {
                found = found || line == "DEBUG UpdaterUtilsCheckIfModKivoMacArrayChanged: Found "
                                         "address " +
                                             std::string(c.flag == 0 ? "1.1.1.1" : "127.0.0.1") +
                                             " while resolving h7.dyn.kivo.example";
            }
            EXPECT_TRUE(found);
        } else {
            // The resolver's own status is handed up.
            apr_sockaddr_t *sa = nullptr;
            // The expected failure code is taken from the same APR lookup, so the test need not
            // know which status the resolver returns.
            apr_status_t expected =
                apr_sockaddr_info_get(&sa, "h7.dyn.kivo.example", APR_INET, 0, 0, pool_);
            EXPECT_NE(rv, 0);
            EXPECT_EQ(rv, expected);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "DEBUG UpdaterUtilsCheckIfModKivoMacArrayChanged: "
                                    "the lookup returned error or no ip address was found");
        }
    }
}

// A name server that never answers: a UDP socket on loopback that nobody reads, named by a
// resolv.conf of the test's own over the machine's (in the test's private mount namespace).
class SilentNameServer {
  public:
    explicit SilentNameServer(const std::string &resolvConf) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.0.53", &sin.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
            return;
        }
        // One try of one second: an abandoned lookup ends soon after the test is done with it.
        WriteAll(resolvConf, "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
        // A bind mount over the system resolv.conf, confined to the test's mount namespace; the
        // destructor detaches it lazily.
        mounted_ = mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    ~SilentNameServer() {
        if (mounted_) {
            umount2("/etc/resolv.conf", MNT_DETACH);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Not copyable, so the mount and the socket are undone exactly once.
    SilentNameServer(const SilentNameServer &) = delete;
    SilentNameServer &operator=(const SilentNameServer &) = delete;
    bool ok() const { return mounted_; }

  private:
    int fd_ = -1;
    bool mounted_ = false;
};

// Waits (bounded) until no lookup thread runs any more.
bool LookupsEnded() {
    // Polls every 50 ms, at most 200 times, so the wait is bounded at about ten seconds.
    for (int i = 0; i < 200 && UpdaterLookupsRunning() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return UpdaterLookupsRunning() == 0;
}

// A silent name server holds the check no longer than its bound, a stop ends the wait at once,
// and a lookup left behind keeps the next one from starting another thread.
TEST_F(UpdateTest, DnsCheckIsBoundedAndGivenUpOnAStop) {
    SilentNameServer silent(dir_.file("resolv.conf"));
    ASSERT_TRUE(silent.ok());
    const char *name = "h7.dyn.kivo.example";
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> addresses;

    auto start = Clock::now();
    // With a 300 ms bound the lookup must give up with APR_TIMEUP no sooner than 300 ms and well
    // before the resolver's own one second.
    EXPECT_EQ(UpdaterResolveIpv4(name, 300, &addresses), APR_TIMEUP);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(800));
    // The abandoned lookup thread still runs, so a second lookup is refused with APR_EBUSY instead
    // of starting another thread.
    EXPECT_EQ(UpdaterLookupsRunning(), 1);
    EXPECT_EQ(UpdaterResolveIpv4(name, 300, &addresses), APR_EBUSY);
    ASSERT_TRUE(LookupsEnded());

    // A stop during the wait: the check logs it and leaves the flag alone.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        UpdComRequestStop();
    });
    unsigned char flag = 7;
    NewLogLines();
    start = Clock::now();
    int rv = UpdaterUtilsCheckIfModKivoMacArrayChanged(&ctx(), pool_, &flag);
    took = Clock::now() - start;
    stopper.join();
    EXPECT_EQ(rv, UPDCOM_ERR_TRANSFER);
    EXPECT_LT(took, std::chrono::milliseconds(500));
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{"INFO Stopping: the DNS check of " +
                                                       std::string(name) + " is abandoned"}));
    // Once stopping, no lookup starts at all.
    ASSERT_TRUE(LookupsEnded());
    // With the stop still set, a lookup is refused with the transfer error before any thread
    // starts; the stop is cleared so the rest of the test runs normally.
    EXPECT_EQ(UpdaterResolveIpv4(name, 300, &addresses), UPDCOM_ERR_TRANSFER);
    EXPECT_EQ(UpdaterLookupsRunning(), 0);
    UpdComClearStop();

    // The resolver giving up first (here after its one second): its own status, as
    // apr_sockaddr_info_get would give it, and the flag alone.
    NewLogLines();
    // The expected status is APR's EAI base with EAI_AGAIN negated, the form the existing comment
    // ties to apr_sockaddr_info_get.
    EXPECT_EQ(UpdaterUtilsCheckIfModKivoMacArrayChanged(&ctx(), pool_, &flag),
              APR_OS_START_EAIERR - EAI_AGAIN);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{
                                 "DEBUG UpdaterUtilsCheckIfModKivoMacArrayChanged: the lookup "
                                 "returned error or no ip address was found"}));
    EXPECT_TRUE(LookupsEnded());
}

// ---------------------------------------------------------------------------------------
// The update URL.

TEST_F(UpdateTest, UpdateUrlNamesOnlyWhatChanged) {
    // The host detected 192.0.2.10 and 2001:db8::10 in every case.
    struct Device {
        const char *mac;
        const char *publishedIpv6;
        const char *publishedIpv4;
        std::vector<UpdaterIpv6> accepted; // the service's record of its /64
        const char *seenIpv6;              // the merge's choice; "" when it chose none
    };
    struct Case {
        const char *name;
        const char *publishedIpv4;
        const char *publishedIpv6;
        bool ipv6Detected;
        bool aRecord;
        UpdaterListState list;
        std::vector<Device> devices; // published and seen alike, or the fresh list as seen
        std::string query;           // after the prefix
    };
    const char *m = "00:11:22:33:44:55";
    const UpdaterListState held = UpdaterListState::Held;
    const Case cases[] = {
        {"first iteration: both addresses and a device with both (-a)",
         "none",
         "none",
         true,
         true,
         held,
         {{m, "none", "none", {}, "2001:db8::55"}},
         "myhost=192.0.2.10;[2001:db8::10]&(00:11:22:33:44:55)=[2001:db8::55];192.0.2.10"},
        {"only that device (-a)",
         "192.0.2.10",
         "2001:db8::10",
         true,
         true,
         held,
         {{m, "none", "none", {}, "2001:db8::55"}},
         "(00:11:22:33:44:55)=[2001:db8::55];192.0.2.10"},
        {"only IPv4", "192.0.2.9", "2001:db8::10", true, false, held, {}, "myhost=192.0.2.10"},
        {"only IPv6", "192.0.2.10", "2001:db8::9", true, false, held, {}, "myhost=[2001:db8::10]"},
        {"IPv6 not detected: the published one is neither erased nor sent",
         "192.0.2.9",
         "2001:db8::9",
         false,
         false,
         held,
         {},
         "myhost=192.0.2.10"},
        {"host and two devices",
         "192.0.2.9",
         "2001:db8::10",
         true,
         false,
         held,
         {{kMac1, "none", "none", {}, "2001:db8::1"}, {kMac2, "none", "none", {}, "2001:db8::2"}},
         "myhost=192.0.2.10&(02:00:00:00:00:01)=[2001:db8::1]&(02:00:00:00:00:02)=[2001:db8::2]"},
        {"unchanged device adds nothing, the next one opens with (",
         "192.0.2.10",
         "2001:db8::10",
         true,
         false,
         held,
         {{kMac1, "2001:db8::1", "none", {"2001:db8::1"}, "2001:db8::1"},
          {kMac2, "none", "none", {}, "2001:db8::2"}},
         "(02:00:00:00:00:02)=[2001:db8::2]"},
        {"device with only its IPv4 address (-a)",
         "192.0.2.10",
         "2001:db8::10",
         true,
         true,
         held,
         {{kMac1, "2001:db8::1", "none", {"2001:db8::1"}, ""}},
         "(02:00:00:00:00:01)=192.0.2.10"},
        // A device's stable and temporary addresses take turns: one the service accepted
        // before in the same /64 is nothing new.
        {"an address accepted before in its /64 adds nothing",
         "192.0.2.10",
         "2001:db8::9",
         true,
         false,
         held,
         {{kMac1, "2001:db8:1::1", "none", {"2001:db8:1::2", "2001:db8:1::1"}, "2001:db8:1::2"},
          {kMac2, "2001:db8::2", "none", {"2001:db8::2"}, ""}},
         "myhost=[2001:db8::10]"},
        {"an address in another /64 is new",
         "192.0.2.10",
         "2001:db8::10",
         true,
         false,
         held,
         {{kMac1, "2001:db8:1::1", "none", {"2001:db8:1::2", "2001:db8:1::1"}, "2001:db8:2::2"}},
         "(02:00:00:00:00:01)=[2001:db8:2::2]"},
        {"two devices without host (-a)",
         "192.0.2.10",
         "2001:db8::10",
         true,
         true,
         held,
         {{kMac1, "none", "192.0.2.10", {}, "2001:db8::1"},
          {kMac2, "2001:db8::2", "none", {"2001:db8::2"}, ""}},
         "(02:00:00:00:00:01)=[2001:db8::1]&(02:00:00:00:00:02)=192.0.2.10"},
        // The published list held kMac1 at 2001:db8::1: a fresh list starts it over.
        {"a fresh list: what the old one published counts for nothing",
         "192.0.2.10",
         "2001:db8::10",
         true,
         false,
         UpdaterListState::Fresh,
         {{kMac2, "", "", {}, "2001:db8::2"}, {kMac1, "", "", {}, "2001:db8::1"}},
         "(02:00:00:00:00:02)=[2001:db8::2]&(02:00:00:00:00:01)=[2001:db8::1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Published before;
        before.hostIpv4 = c.publishedIpv4;
        before.hostIpv6 = c.publishedIpv6;
        Observed seen;
        seen.hostIpv4 = "192.0.2.10";
        if (c.ipv6Detected) {
            seen.hostIpv6 = "2001:db8::10";
        }
        seen.list = c.list;
        // Only in the Fresh case does the published list hold kMac1 at 2001:db8::1; the cases'
        // devices are then used only as seen, and kMac1 must still be sent again.
        if (c.list == UpdaterListState::Fresh) {
            before.devices.push_back({kMac1, "2001:db8::1", "192.0.2.10", {"2001:db8::1"}});
        }
        for (const Device &d : c.devices) {
            if (c.list != UpdaterListState::Fresh) {
                before.devices.push_back({d.mac, d.publishedIpv6, d.publishedIpv4, d.accepted});
            }
            // A device with a chosen address counts as learned from the neighbour table; one
            // without is learned nowhere.
            seen.devices.push_back(
                {d.mac, d.seenIpv6,
                 *d.seenIpv6 != '\0' ? UpdaterLearned::NeighbourTable : UpdaterLearned::Nowhere});
        }
        // aRecord is the -a option of the case names: it makes the builder add the host's IPv4
        // address to device entries.
        ctx().aRecord = c.aRecord;
        UpdaterRequest request;
        ASSERT_EQ(UpdaterBuildUpdateUrl(before, seen, UpdaterOptionsOf(&ctx()), &request), 0);
        EXPECT_EQ(request.url, kPrefix + c.query);
        EXPECT_EQ(request.url.find(kDigest), std::string::npos);
        // The request carries one device entry for each seen device, whether or not that device
        // added to the URL.
        EXPECT_EQ(request.devices.size(), c.devices.size());

        // The URL goes out as built, and the log names it.
        FakeSources service;
        NewLogLines();
        // The URL must reach the sources exactly as built, and the log must name it in exactly one
        // NOTICE line.
        EXPECT_EQ(UpdaterSendUpdate(&ctx(), &service, request), 0);
        EXPECT_EQ(service.sent, std::vector<std::string>{request.url});
        std::vector<std::string> lines = NewLogLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "NOTICE " + request.url), 1)
            << ::testing::PrintToString(lines);
    }
}

// Unchanged only means something when an address was detected to compare; an iteration that
// finds nothing to update says which it was and sends nothing.
TEST_F(UpdateTest, NothingChangedBuildsNoUrl) {
    struct Case {
        const char *name;
        std::optional<std::string> ipv4;
        std::optional<std::string> ipv6;
        const char *line;
    };
    const Case cases[] = {
        {"both addresses unchanged", "192.0.2.10", "2001:db8::10",
         "INFO The host doesn't need to be updated"},
        {"one address unchanged, the other not detected", std::nullopt, "2001:db8::10",
         "INFO The host doesn't need to be updated"},
        {"no address detected", std::nullopt, std::nullopt,
         "NOTICE No public address was detected: the host is not updated"},
    };
    SetCacheFile("192.0.2.10;2001:db8::10");
    ctx().aRecord = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoadCache();
        // A device whose address the service holds, with the host's IPv4 address (-a); the
        // kernel still shows the published address, so the merge chooses none.
        PublishedDevice device{kMac1, "2001:db8::1", "192.0.2.10", {"2001:db8::1"}};
        published().devices = {device};
        WriteAll(ctx().macFilePath, UpdaterUtilsBuildMacFileText(published().devices));
        handle_.macFileText = ReadAll(ctx().macFilePath);
        const Published before = published();
        FakeSources world;
        world.ipv4 = c.ipv4;
        world.ipv6 = c.ipv6;
        world.lan.table.push_back({kMac1, "2001:db8::1"});
        NewLogLines();
        // A fresh iteration pool before the whole iteration, as the daemon creates one for each
        // iteration.
        ASSERT_EQ(UpdaterResetIteration(&handle_, &handle_.iterationPool), 0);
        EXPECT_EQ(UpdaterRunIterationWith(&handle_, &world), UPDATER_NOTHING_TO_UPDATE);
        EXPECT_TRUE(handle_.request.url.empty());
        // One device, observed but adding nothing, gives one default-valued request entry.
        EXPECT_EQ(handle_.request.devices, std::vector<UpdaterRequest::Device>(1));
        std::vector<std::string> lines = NewLogLines();
        ASSERT_GE(lines.size(), 2u);
        // The iteration's last two lines are the case's reason and then an empty line, and the
        // reason appears only once.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{c.line, ""}));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
        // And nothing is sent or published.
        EXPECT_TRUE(world.sent.empty());
        EXPECT_EQ(published(), before);
        // The same decision, alone.
        EXPECT_EQ(
            UpdaterBuildUpdateUrl(before, observed(), UpdaterOptionsOf(&ctx()), &handle_.request),
            UPDATER_NOTHING_TO_UPDATE);
        EXPECT_TRUE(handle_.request.url.empty());
    }
}

// Neither endpoint answering with an address: the address step says so, with or without
// kivo.cache, and the iteration's last word is the same.
TEST_F(UpdateTest, NoDetectedAddressIsSaidSo) {
    standin_->configure(ServiceConfig(std::nullopt, std::nullopt));
    const std::string line = "NOTICE No public address was detected: the host is not updated";
    // Without a cache file the iteration ends with UPDATER_EINVAL; with one it ends with
    // UPDATER_NOTHING_TO_UPDATE. Either way the NOTICE appears once and the "doesn't need" line
    // never appears.
    for (bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "with kivo.cache" : "without kivo.cache");
        SetCacheFile(cache ? std::optional<std::string>("192.0.2.10;2001:db8::10") : std::nullopt);
        LoadCache();
        NewLogLines();
        // The address endpoints are the stand-in's; the rest of the world has nothing new.
        FakeSources world;
        // Only address detection is delegated to the live sources; the device list and the
        // neighbours stay the fake's empty, unchanged ones.
        world.hosts = NewIteration();
        EXPECT_EQ(UpdaterRunIterationWith(&handle_, &world),
                  cache ? UPDATER_NOTHING_TO_UPDATE : UPDATER_EINVAL);
        EXPECT_TRUE(world.sent.empty());
        std::vector<std::string> lines = NewLogLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1)
            << ::testing::PrintToString(lines);
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), "INFO The host doesn't need to be updated"), 0);
    }
}

// A stop aborts a transfer in progress: an ordinary event, logged at INFO, never ERROR.
TEST_F(UpdateTest, TransferStoppedByAStopIsInformation) {
    standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10", R"({"ipv4": {"hang": true}})"));
    NewLogLines();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        UpdComRequestStop();
    });
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
    auto start = std::chrono::steady_clock::now();
    int rv =
        UpdaterServiceFetch(&ctx(), handle_.session, KIVO_IPV4_URL, KIVO_IPV4_URL, buffer, true);
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // Cleared right after the join, so no later step or test runs in the stopping state.
    UpdComClearStop();
    EXPECT_EQ(rv, UPDCOM_ERR_TRANSFER);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{
                                 "INFO Download manager: Transfer stopped for " KIVO_IPV4_URL}));
}

// ---------------------------------------------------------------------------------------
// Who answered: only the service's own host accepts an update, names a device list or
// refuses the account.

TEST_F(UpdateTest, AnswersFromAnotherHostAreNotTheServices) {
    StandIn other; // another host, as a captive portal or a maintenance page would be
    ASSERT_TRUE(other.ok());
    const std::string otherOrigin = "http://127.0.0.1:" + std::to_string(other.port());
    const std::string samePort = "http://ipv4.kivo.example:" + std::to_string(other.port());
    struct Case {
        const char *name;
        std::string redirect; // where the service's host sends every request
        std::string foreign;  // the ERROR line's origin and status; "" when the service answered
        int update;           // UpdaterSendUpdate's answer
        int query;            // the device-list query's answer, both modes
    };
    // The foreign origin is judged on the final answer after redirects. A foreign host's 200, 404
    // or 401 is refused with UPDCOM_ERR_TRANSFER, while a redirect that ends at the service's own
    // origin is accepted, even after a detour through another host. A relative redirect stays on
    // the service.
    const Case cases[] = {
        {"another host's 200 page", other.url("/body?b=h9%3B02:00:00:00:00:09%0A"),
         otherOrigin + " (HTTP 200)", UPDCOM_ERR_TRANSFER, UPDCOM_ERR_TRANSFER},
        {"another host's 404 page", other.url("/status/404"), otherOrigin + " (HTTP 404)",
         UPDCOM_ERR_TRANSFER, UPDCOM_ERR_TRANSFER},
        {"another host's 401 page", other.url("/status/401"), otherOrigin + " (HTTP 401)",
         UPDCOM_ERR_TRANSFER, UPDCOM_ERR_TRANSFER},
        {"the service's name at another port", samePort + "/body?b=h9%0A", samePort + " (HTTP 200)",
         UPDCOM_ERR_TRANSFER, UPDCOM_ERR_TRANSFER},
        {"the service's own host after a redirect", "/body?b=h9%3B02:00:00:00:00:09%0A", "", 0, 0},
        {"back to the service after another host",
         other.url(
             "/redirect?to=http://ipv4.kivo.example/body%3Fb%3Dh9%253B02:00:00:00:00:09%250A"),
         "", 0, 0},
    };
    // An account file, so the test can check that no foreign answer, a 401 page included, gets it
    // removed.
    WriteAll(dir_.file("kivo.cfg"), std::string("h7;") + kDigest + ";myhost");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string redirect = R"({"redirect": )" + Json(c.redirect) + "}";
        standin_->configure(
            ServiceConfig("192.0.2.10", "2001:db8::10",
                          R"({"update": )" + redirect + R"(, "mac": )" + redirect + "}"));
        const bool service = c.foreign.empty();

        // The host's IPv4 address to publish, and nothing else.
        UpdaterSources *live = NewIteration();
        // Only the IPv4 address is observed, so the expected URL's query is exactly
        // myhost=192.0.2.10.
        observed().hostIpv4 = "192.0.2.10";
        ASSERT_EQ(Decide(), 0);
        NewLogLines();
        EXPECT_EQ(UpdaterSendUpdate(&ctx(), live, handle_.request), c.update);
        std::vector<std::string> lines = NewLogLines();
        std::string told = "ERROR " + std::string(kPrefix) +
                           "myhost=192.0.2.10 was answered by another host: " + c.foreign;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), told), service ? 0 : 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Update not successfull"),
                  service ? 0 : 1);
        // Whatever another host said, the account stays.
        EXPECT_TRUE(StateOf(dir_.file("kivo.cfg")).exists);

        for (UpdaterQueryMode mode : {UPDATER_QUERY_CHECK, UPDATER_QUERY_CYCLE}) {
            SCOPED_TRACE(mode == UPDATER_QUERY_CYCLE ? "cycle mode" : "check mode");
            ctx().hostId = "h7";
            std::vector<std::string> macs;
            NewLogLines();
            EXPECT_EQ(UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, mode, &macs, pool_),
                      c.query);
            // Only the service's own answer counts. Check mode stores h9 from it, while cycle mode
            // keeps h7 and takes the listed MAC; a foreign answer changes neither.
            EXPECT_EQ(Show(ctx().hostId), service && mode == UPDATER_QUERY_CHECK ? "h9" : "h7");
            EXPECT_EQ(macs, service && mode == UPDATER_QUERY_CYCLE
                                ? std::vector<std::string>{"02:00:00:00:00:09"}
                                : std::vector<std::string>{});
            lines = NewLogLines();
            told = "ERROR http://ipv4.kivo.example/mac.kivo?host=myhost&password=******** was "
                   "answered by another host: " +
                   c.foreign;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), told), service ? 0 : 1);
        }
        // Restored for the next case, whose check mode could otherwise begin from h9.
        ctx().hostId = "h7";
    }
}

TEST_F(UpdateTest, AddressEndpointsAreBelievedOnTheSameTerms) {
    StandIn other;
    ASSERT_TRUE(other.ok());
    struct Case {
        const char *name;
        std::string redirect;
        const char *ipv4;
    };
    // An address endpoint is held to the same origin rule: a foreign host's address is not
    // detected and one ERROR line names it, while the endpoint's own redirect yields 192.0.2.99.
    const Case cases[] = {
        {"another host's answer", other.url("/body?b=192.0.2.99%0A"), nullptr},
        {"the endpoint's own host after a redirect", "/body?b=192.0.2.99%0A", "192.0.2.99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10",
                                          R"({"ipv4": {"redirect": )" + Json(c.redirect) + "}}"));
        SetCacheFile(std::nullopt);
        NewLogLines();
        ASSERT_EQ(AddressStep(), 0);
        EXPECT_EQ(Show(observed().hostIpv4), Show(c.ipv4));
        EXPECT_EQ(Show(observed().hostIpv6), "2001:db8::10");
        std::vector<std::string> lines = NewLogLines();
        std::string told = "ERROR http://ipv4.kivo.example was answered by another host: "
                           "http://127.0.0.1:" +
                           std::to_string(other.port()) + " (HTTP 200)";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), told), c.ipv4 == nullptr ? 1 : 0);
    }
}

TEST_F(UpdateTest, HttpErrorAnswersAreLoggedWithTheirStatus) {
    struct Case {
        const char *name;
        std::string faults;
        std::string line;
    };
    // Each HTTP error answer yields exactly one ERROR line naming the endpoint and the status,
    // with the digest masked in the device-list URL. The update's refusal produces no ERROR line.
    const Case cases[] = {
        {"IPv4 endpoint", R"({"ipv4": {"status": 500}})",
         "ERROR http://ipv4.kivo.example answered HTTP status 500"},
        {"IPv6 endpoint", R"({"ipv6": {"status": 503}})",
         "ERROR http://ipv6.kivo.example answered HTTP status 503"},
        {"device-list query, digest masked", R"({"mac": {"status": 500}})",
         "ERROR http://ipv4.kivo.example/mac.kivo?host=myhost&password=******** answered HTTP "
         "status 500"},
        // The update's refusals have lines of their own ("Update not successfull").
        {"update request", R"({"update": {"status": 502}})", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10", c.faults));
        SetCacheFile(std::nullopt);
        NewLogLines();
        EXPECT_EQ(AddressStep(), 0);
        std::vector<std::string> macs;
        // The return value is ignored; only the ERROR lines the query leaves in the log are
        // compared.
        UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, UPDATER_QUERY_CYCLE, &macs, pool_);
        // The update names the host's IPv4 address only.
        observed().hostIpv4 = "192.0.2.10";
        observed().hostIpv6.reset();
        ASSERT_EQ(Decide(), 0);
        // live_ comes from the AddressStep just before, so the update goes out through the same
        // iteration's sources.
        UpdaterSendUpdate(&ctx(), live_.get(), handle_.request);
        std::vector<std::string> errors;
        for (const std::string &line : NewLogLines()) {
            if (line.rfind("ERROR ", 0) == 0) {
                errors.push_back(line);
            }
        }
        EXPECT_EQ(errors,
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// ---------------------------------------------------------------------------------------
// The checks of the service's answers, alone.

// Both registries, edge to edge: the first address inside and the last outside each range.
TEST(ServiceAnswerTest, OnlyGlobalUnicastAddressesArePublic) {
    struct Case {
        const char *text;
        bool isPublic;
    };
    // Each range is probed at its edges, the last address outside and the first inside, so an
    // off-by-one in any prefix length would turn a case around.
    const Case cases[] = {
        // IPv4: the documentation networks stay usable.
        {"192.0.2.10", true},
        {"198.51.100.1", true},
        {"203.0.113.255", true},
        {"1.1.1.1", true},
        {"0.0.0.0", false},
        {"0.255.255.255", false},
        {"1.0.0.0", true},
        {"9.255.255.255", true},
        {"10.0.0.1", false},
        {"11.0.0.0", true},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"126.255.255.255", true},
        {"127.0.0.1", false},
        {"128.0.0.0", true},
        {"169.253.255.255", true},
        {"169.254.1.1", false},
        {"169.255.0.0", true},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"191.255.255.255", true},
        {"192.0.0.0", false},
        {"192.0.0.1", false},
        {"192.0.0.8", false},
        {"192.0.0.9", true},
        {"192.0.0.10", true},
        {"192.0.0.170", false},
        {"192.0.0.255", false},
        {"192.0.1.0", true},
        {"192.0.3.0", true},
        {"192.88.98.255", true},
        {"192.88.99.1", false},
        {"192.88.100.0", true},
        {"192.167.255.255", true},
        {"192.168.1.1", false},
        {"192.169.0.0", true},
        {"198.17.255.255", true},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"239.255.255.255", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        // IPv6: only 2000::/3, less the ranges that are not globally reachable.
        {"2001:db8::10", true},
        {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2a00:1450::1", true},
        {"2000::", true},
        {"3ffe:ffff::1", true},
        {"::", false},
        {"::1", false},
        {"::2", false},
        {"::127.0.0.1", false},
        {"::ffff:192.0.2.92", false},
        {"::ffff:192.0.2.1", false},
        {"::ffff:127.0.0.1", false},
        {"::fffe:c000:25c", false},
        {"64:ff9b::c000:201", false},
        {"64:ff9b:1::1", false},
        {"100::1", false},
        {"1fff:ffff::1", false},
        {"2001::1", false},
        {"2001:0:4136:e378::1", false},
        {"2001:1::1", true},
        {"2001:1::4", false},
        {"2001:2::1", false},
        {"2001:3::1", true},
        {"2001:4:112::1", true},
        {"2001:4:113::1", false},
        {"2001:10::1", false},
        {"2001:20::1", true},
        {"2001:30::1", true},
        {"2001:1ff:ffff::1", false},
        {"2001:200::1", true},
        {"2001:db7:ffff::1", true},
        {"2001:db9::1", true},
        {"2001:ffff::1", true},
        {"2002:a00:1::1", false},
        {"2002:c000:201::1", false},
        {"2003::1", true},
        {"3fff::1", false},
        {"3fff:fff::1", false},
        {"3fff:1000::1", true},
        {"4000::1", false},
        {"5f00::1", false},
        {"fe80::1", false},
        {"febf:ffff::1", false},
        {"fec0::1", false},
        {"fc00::1", false},
        {"fdff:ffff::1", false},
        {"fbff::1", false},
        {"ff02::1", false},
        {"ff00::", false},
        {"feff::1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A colon picks IPv6. The dotted forms that follow "::" are still IPv6, so they are judged
        // as such.
        int family = strchr(c.text, ':') != nullptr ? AF_INET6 : AF_INET;
        unsigned char addr[16] = {};
        ASSERT_EQ(inet_pton(family, c.text, addr), 1);
        EXPECT_EQ(UpdaterIsPublicAddress(addr, family), c.isPublic);
        std::string text = c.text;
        // The text-based check must agree with the byte-based one on every case; it takes writable
        // text, so a copy is handed to it.
        EXPECT_EQ(UpdaterUtilsAcceptAddress(text.data(), family), c.isPublic);
    }
}

TEST(ServiceAnswerTest, HostIdentifiersAndMacTexts) {
    struct Case {
        const char *name;
        std::string token;
        bool hostId;
        bool mac;
    };
    // An identifier is 1 to 64 printable ASCII bytes from a set that excludes URL syntax. A MAC
    // text is exactly six two-digit hex groups split by colons, in any case. Dashes or no
    // separators make a valid identifier but not a MAC.
    const Case cases[] = {
        {"short identifier", "h7", true, false},
        {"64 characters", std::string(64, 'x'), true, false},
        {"65 characters", std::string(65, 'x'), false, false},
        {"empty", "", false, false},
        {"punctuation a URL does not take for syntax", "a-b_c.d~e!f$g*h,i", true, false},
        {"space", "h 7", false, false},
        {"tab", "h\t7", false, false},
        {"control byte", "h\x01", false, false},
        {"DEL", "h\x7f", false, false},
        {"non-ASCII byte", "h\xc3\xa9", false, false},
        {"HTML", "<html>", false, false},
        {"MAC text is no identifier (colons)", "02:00:00:00:00:01", false, true},
        {"MAC in upper case", "0A:BB:CC:DD:EE:FF", false, true},
        {"MAC in mixed case", "0a:Bb:cC:dd:EE:ff", false, true},
        {"MAC with dashes", "02-00-00-00-00-01", true, false},
        {"MAC with one-digit groups", "2:0:0:0:0:1", false, false},
        {"MAC with a seventh group", "02:00:00:00:00:01:02", false, false},
        {"MAC with a non-hex digit", "02:00:00:00:00:0g", false, false},
        {"MAC with a trailing byte", "02:00:00:00:00:01#", false, false},
        {"MAC without separators", "020000000001", true, false},
        {"MAC with a colon missing", "02:00:00:0000:01", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdaterIsValidHostId(c.token.c_str()), c.hostId);
        EXPECT_EQ(UpdaterIsMacText(c.token.c_str()), c.mac);
    }
    // Each refused character is placed between two allowed ones, so its presence alone decides the
    // result.
    for (char refused : std::string(";/?#&%@:=[]()+\\\"'<>")) {
        SCOPED_TRACE(std::string("refused character ") + refused);
        std::string id = std::string("h") + refused + "7";
        EXPECT_FALSE(UpdaterIsValidHostId(id.c_str()));
    }
}

using MaskTest = kivotest::PoolTest;

TEST_F(MaskTest, EveryFormOfTheSecretIsMasked) {
    // A 32-character password is its own digest: it goes out percent-encoded.
    const char *secret = "Xk9!pQ2@z%Y&w=v#u/t+s;r:q?p*o'n~";
    struct Case {
        const char *name;
        std::string text;
        std::string masked;
    };
    const std::string once = "Xk9%21pQ2%40z%25Y%26w%3Dv%23u%2Ft%2Bs%3Br%3Aq%3Fp%2Ao%27n~";
    // lower lowercases every character, the secret's letters as well as the hex digits, and that
    // form too must be masked.
    std::string lower = once;
    for (char &ch : lower) {
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    std::string twice;
    // twice encodes only the percent signs again, as when an encoded URL is nested in another
    // URL's query.
    for (char ch : once) {
        twice += ch == '%' ? std::string("%25") : std::string(1, ch);
    }
    // Each form of the secret becomes eight asterisks and the text around it stays. Two
    // occurrences give two masks, while a 31-character prefix and unrelated text pass unchanged.
    const Case cases[] = {
        {"as it stands", std::string("a ") + secret + " b", "a ******** b"},
        {"percent-encoded", "password=" + once + "&x", "password=********&x"},
        {"percent-encoded in lower case", "password=" + lower, "password=********"},
        {"encoded twice, inside another URL", "next=%3Fpassword%3D" + twice,
         "next=%3Fpassword%3D********"},
        {"every character encoded",
         "%58%6B%39%21%70%51%32%40%7A%25%59%26%77%3D%76%23%75%2F%74%2B%73%3B%72%3A%71%3F%70%2A%6F%"
         "27%6E%7E",
         "********"},
        {"twice in one text", std::string(secret) + "/" + once, "********/********"},
        {"escaped as a log shows bytes", "Xk9\\x21pQ2@z%Y&w=v#u/t+s;r:q?p*o'n~", "********"},
        {"one character short is left", std::string(secret).substr(0, 31),
         std::string(secret).substr(0, 31)},
        {"nothing of it", "http://ipv4.kivo.example/", "http://ipv4.kivo.example/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *out = UpdaterMaskSecret(pool_, c.text.c_str(), secret);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.masked);
    }
    // A digest in upper case is still the digest.
    EXPECT_STREQ(UpdaterMaskSecret(pool_, "5EF50BDFAEBA5BE9DABDC9804099A663", kDigest), "********");
}

TEST(ServiceAnswerTest, OriginIsSchemeHostAndPort) {
    struct Case {
        const char *url;
        int rv;
        const char *origin;
    };
    // The origin lowercases scheme and host, adds the default port (80 for http, 443 for https),
    // and drops user info, path and query. Text that is no URL gives UPDCOM_ERR_TRANSFER.
    const Case cases[] = {
        {"http://ipv4.kivo.example", 0, "http://ipv4.kivo.example:80"},
        {"HTTP://IPv4.Kivo.Example/h7:user@example.com?x=1", 0, "http://ipv4.kivo.example:80"},
        {"http://ipv4.kivo.example:8080/", 0, "http://ipv4.kivo.example:8080"},
        {"https://ipv4.kivo.example/", 0, "https://ipv4.kivo.example:443"},
        {"http://user:pw@portal.example/login", 0, "http://portal.example:80"},
        {"http://[::1]:81/", 0, "http://[::1]:81"},
        {"http://127.0.0.1/", 0, "http://127.0.0.1:80"},
        {"not a url", UPDCOM_ERR_TRANSFER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        char origin[UPDCOM_ORIGIN_MAX] = {};
        EXPECT_EQ(UpdComUrlOrigin(c.url, origin, sizeof origin), c.rv);
        if (c.rv == 0) {
            EXPECT_STREQ(origin, c.origin);
        }
    }
    // An eight-byte buffer cannot hold the origin, and the call must fail rather than cut the text
    // short.
    char tiny[8];
    EXPECT_EQ(UpdComUrlOrigin("http://ipv4.kivo.example", tiny, sizeof tiny), UPDCOM_ERR_TRANSFER);
}

TEST(ServiceAnswerTest, OnlyTheServiceOrItsHttpsUpgradeIsTheService) {
    struct Case {
        const char *own;
        const char *origin;
        bool same;
    };
    // The same origin always counts as the service, and so does http on port 80 moving to https on
    // 443. No other change counts: not down to http, not another port, not a longer host name or a
    // subdomain.
    const Case cases[] = {
        {"http://ipv4.kivo.example:80", "http://ipv4.kivo.example:80", true},
        {"http://ipv4.kivo.example:80", "https://ipv4.kivo.example:443", true},
        {"https://ipv4.kivo.example:443", "https://ipv4.kivo.example:443", true},
        // Never down to http, never another host or port.
        {"https://ipv4.kivo.example:443", "http://ipv4.kivo.example:80", false},
        {"http://ipv4.kivo.example:80", "https://portal.example:443", false},
        {"http://ipv4.kivo.example:80", "https://ipv4.kivo.example:8443", false},
        {"http://ipv4.kivo.example:8080", "https://ipv4.kivo.example:443", false},
        {"http://ipv4.kivo.example:80", "http://ipv4.kivo.example.evil:80", false},
        {"http://ipv4.kivo.example:80", "https://x.ipv4.kivo.example:443", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.own) + " <- " + c.origin);
        EXPECT_EQ(UpdaterSameService(c.own, c.origin), c.same);
    }
}

} // namespace
