#include "TestUtil.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"

#include <apr_hash.h>
#include <apr_network_io.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kivotest::ReadAll;
using kivotest::StandIn;
using kivotest::TempDir;
using kivotest::WriteAll;

constexpr const char *kDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69"; // md5("secret")
constexpr const char *kPrefix = "http://ipv4.kivo.example/h7:user@example.com?";
constexpr const char *kMac1 = "02:00:00:00:00:01";
constexpr const char *kMac2 = "02:00:00:00:00:02";
// Where a request cannot connect: the download manager follows the redirect and fails.
constexpr const char *kUnreachable = R"({"redirect": "http://127.0.0.1:9/"})";

std::string Show(const char *text) {
    return text != nullptr ? text : "(null)";
}

std::string Json(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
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
    std::string json = "{";
    if (ipv4) {
        json += "\"ipv4\": " + Json(*ipv4) + ", ";
    }
    if (ipv6) {
        json += "\"ipv6\": " + Json(*ipv6) + ", ";
    }
    json += R"("accounts": [{"host": "myhost", "digest": ")" + std::string(kDigest) +
            R"(", "host_id": "h7", "macs": )" + macs + "}], ";
    json += "\"update_status\": 200, \"faults\": " + faults + "}";
    return json;
}

// "9:05:03 24/12/2012 ERROR abc" -> "ERROR abc".
std::string Unstamped(const std::string &line) {
    int h = 0, m = 0, s = 0, day = 0, month = 0, year = 0, end = -1;
    if (std::sscanf(line.c_str(), "%d:%d:%d %d/%d/%d %n", &h, &m, &s, &day, &month, &year, &end) !=
            6 ||
        end < 0) {
        return line;
    }
    return line.substr(static_cast<size_t>(end));
}

struct FileState {
    bool exists = false;
    std::string content;
    ino_t inode = 0;
    bool operator==(const FileState &o) const {
        return exists == o.exists && content == o.content && inode == o.inode;
    }
};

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

// The context lives in one pool for the whole binary: the client's log callback keeps its
// own pool as a child of the context's pool for the life of the process.
apr_pool_t *ContextPool() {
    static apr_pool_t *pool = nullptr;
    if (pool == nullptr && apr_pool_create(&pool, nullptr) != APR_SUCCESS) {
        pool = nullptr;
    }
    return pool;
}

// An UpdaterHandle as start-up leaves it, with its files in a temporary directory and an
// update session to the stand-in service, which listens where the program's URLs lead.
class UpdateTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        if (!kivotest::InTestNamespace()) {
            if (kivotest::InCi()) {
                FAIL() << "needs the test namespace (run through ctest)";
            }
            GTEST_SKIP() << "needs the test namespace (run through ctest)";
        }
        ASSERT_TRUE(kivotest::WriteHosts(""));
        standin_ = std::make_unique<StandIn>(StandIn::Listen::ServicePorts);
        ASSERT_TRUE(standin_->ok());
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10"));

        apr_pool_t *root = ContextPool();
        ASSERT_NE(root, nullptr);
        handle_ = UpdaterHandle{};
        UpdaterContext &c = ctx();
        c.pool = root;
        c.naWakeFd = -1;
        ASSERT_EQ(apr_pool_create(&c.naPool, pool_), APR_SUCCESS);
        c.naTable = apr_hash_make(c.naPool);
        c.macCache = apr_hash_make(pool_);
        c.modMacArray = apr_array_make(pool_, 4, sizeof(MacEntry));
        ASSERT_EQ(UpdComRWLockCreate(&c.naLock, pool_), 0);
        c.hostId = "h7";
        c.hostName = "myhost";
        c.passwordDigest = kDigest;
        c.cfgFilePath = apr_pstrdup(pool_, dir_.file("kivo.cfg").c_str());
        c.cacheFilePath = apr_pstrdup(pool_, dir_.file("kivo.cache").c_str());
        c.macFilePath = apr_pstrdup(pool_, dir_.file("kivo.mac").c_str());
        c.logLevel = UPDCOM_LOG_TRACE;
        logPath_ = dir_.file("kivo.log");
        ASSERT_EQ(UpdComLogCreate(&c.log, logPath_.c_str(), pool_, UPDATER_LOG_SIZE_LIMIT, 0,
                                  UPDCOM_LOG_TRACE),
                  0);
        c.hostChanged = true;
        c.devicesChanged = true;
        ASSERT_EQ(UpdComSetDefaultUpdateData(&handle_.updateData), 0);
        handle_.updateData.userAgent = "kivo.r.tomato.k26.arm-2.1.0.1";
        handle_.updateData.callbackContext = &c;
        ASSERT_EQ(UpdaterSetCallbacks(&handle_.logCallback), 0);
        ASSERT_EQ(UpdComSessionCreate(&handle_.session, &handle_.logCallback, &handle_.updateData),
                  0);
    }

    void TearDown() override {
        UpdaterContext &c = ctx();
        if (handle_.session != nullptr) {
            UpdComSessionDestroy(&handle_.session);
        }
        UpdaterUtilsFreeMacArray(c.modMacArray);
        if (c.macCache != nullptr) {
            UpdaterUtilsClearAllMacCaches(&c);
        }
        UpdaterUtilsFreeString(&c.prevHostIpv4);
        UpdaterUtilsFreeString(&c.prevHostIpv6);
        if (c.log != nullptr) {
            UpdComLogClose(c.log);
            c.log = nullptr;
        }
        if (iterationPool_ != nullptr) {
            apr_pool_destroy(iterationPool_);
            iterationPool_ = nullptr;
        }
        c.pool = nullptr;
        standin_.reset();
        kivotest::WriteHosts("");
        PoolTest::TearDown();
    }

    UpdaterContext &ctx() { return handle_.context; }

    // The address step of one iteration, on a fresh iteration.
    int AddressStep() {
        EXPECT_EQ(UpdaterResetIteration(&handle_, &iterationPool_), 0);
        return UpdaterUtilsCheckHostAddresses(&ctx(), handle_.session, iterationPool_);
    }

    int Commit() { return UpdaterUtilsCommitHostAddresses(&ctx(), iterationPool_); }

    FileState CacheFile() const { return StateOf(dir_.file("kivo.cache")); }

    void SetCacheFile(const std::optional<std::string> &content) {
        if (content) {
            WriteAll(dir_.file("kivo.cache"), *content);
        } else {
            std::remove(dir_.file("kivo.cache").c_str());
        }
    }

    // Log lines written since the last call, without their stamps.
    std::vector<std::string> NewLogLines() {
        std::string all = ReadAll(logPath_);
        std::string fresh = all.substr(std::min(logSeen_, all.size()));
        logSeen_ = all.size();
        std::vector<std::string> lines;
        std::istringstream in(fresh);
        std::string line;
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
        at += 8;
        return last.substr(at, last.find('"', at) - at);
    }

    std::vector<std::string> Macs() {
        std::vector<std::string> macs;
        const auto *e = reinterpret_cast<const MacEntry *>(ctx().modMacArray->elts);
        for (int i = 0; i < ctx().modMacArray->nelts; ++i) {
            macs.push_back(Show(e[i].mac));
        }
        return macs;
    }

    void AddDevice(const char *mac, const char *ipv6, bool ipv6Changed, const char *ipv4,
                   bool ipv4Changed) {
        auto *e = static_cast<MacEntry *>(apr_array_push(ctx().modMacArray));
        *e = MacEntry{};
        UpdaterUtilsSetString(&e->mac, mac);
        UpdaterUtilsSetString(&e->ipv6, ipv6);
        UpdaterUtilsSetString(&e->ipv4, ipv4);
        e->ipv6Changed = ipv6Changed ? 1 : 0;
        e->ipv4Changed = ipv4Changed ? 1 : 0;
    }

    TempDir dir_;
    std::unique_ptr<StandIn> standin_;
    UpdaterHandle handle_{};
    apr_pool_t *iterationPool_ = nullptr;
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
    };
    const Case cases[] = {
        {"two addresses", "192.0.2.10;2001:db8::10", "192.0.2.10", "2001:db8::10"},
        {"both none", "none;none", "none", "none"},
        {"one token: only the IPv4 address", "192.0.2.10", "192.0.2.10", nullptr},
        {"runs of separators and a line end", ";;192.0.2.10 \t;\n2001:db8::10\n", "192.0.2.10",
         "2001:db8::10"},
        {"third token ignored", "192.0.2.10;2001:db8::10;junk", "192.0.2.10", "2001:db8::10"},
        {"empty file", "", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsFreeString(&ctx().prevHostIpv4);
        UpdaterUtilsFreeString(&ctx().prevHostIpv6);
        SetCacheFile(c.content);
        UpdaterUtilsLoadUpdateCache(&ctx(), pool_);
        EXPECT_EQ(Show(ctx().prevHostIpv4), Show(c.ipv4));
        EXPECT_EQ(Show(ctx().prevHostIpv6), Show(c.ipv6));
    }
}

TEST_F(UpdateTest, AddressStepDetectsChangesAndTheCommitRecordsThem) {
    struct Case {
        const char *name;
        std::optional<std::string> cacheFile; // loaded as at start-up; nullopt: no file
        const char *prevIpv4;                 // set instead when there is no file
        const char *prevIpv6;
        std::string service;
        int rv;
        const char *hostIpv4;
        const char *hostIpv6;
        bool ipv4Changed;
        bool ipv6Changed;
        bool hostChanged;
        std::optional<std::string> afterCommit; // kivo.cache after the commit; nullopt: none
        const char *committedIpv4;
        const char *committedIpv6;
    };
    const std::string bothOld = "192.0.2.10;2001:db8::10";
    const std::string v6Down = std::string(R"({"ipv6": )") + kUnreachable + "}";
    const std::string bothDown =
        std::string(R"({"ipv4": )") + kUnreachable + R"(, "ipv6": {"status": 500}})";
    const Case cases[] = {
        {"first start without cache file", std::nullopt, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10"), 0, "192.0.2.10", "2001:db8::10", true, true,
         true, "192.0.2.10;2001:db8::10", "192.0.2.10", "2001:db8::10"},
        {"IPv6 unreachable, IPv4 unchanged, file present", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10", v6Down), 0, "192.0.2.10", nullptr, false,
         false, false, bothOld, "192.0.2.10", "2001:db8::10"},
        {"IPv6 unreachable, IPv4 changed: none in the file", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.11", "2001:db8::10", v6Down), 0, "192.0.2.11", nullptr, true, false,
         true, "192.0.2.11;none", "192.0.2.11", "2001:db8::10"},
        {"both unreachable, file present", bothOld, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10", bothDown), 0, nullptr, nullptr, false, false,
         false, bothOld, "192.0.2.10", "2001:db8::10"},
        {"both unreachable, no file", std::nullopt, nullptr, nullptr,
         ServiceConfig("192.0.2.10", "2001:db8::10", bothDown), 22, nullptr, nullptr, false, false,
         false, std::nullopt, nullptr, nullptr},
        {"both not found (404), no file", std::nullopt, nullptr, nullptr,
         ServiceConfig(std::nullopt, std::nullopt), 22, nullptr, nullptr, false, false, false,
         std::nullopt, nullptr, nullptr},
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
        UpdaterUtilsFreeString(&ctx().prevHostIpv4);
        UpdaterUtilsFreeString(&ctx().prevHostIpv6);
        SetCacheFile(c.cacheFile);
        if (c.cacheFile) {
            UpdaterUtilsLoadUpdateCache(&ctx(), pool_);
        } else {
            UpdaterUtilsSetString(&ctx().prevHostIpv4, c.prevIpv4);
            UpdaterUtilsSetString(&ctx().prevHostIpv6, c.prevIpv6);
        }
        std::string prevIpv4 = Show(ctx().prevHostIpv4);
        std::string prevIpv6 = Show(ctx().prevHostIpv6);
        standin_->configure(c.service);
        FileState before = CacheFile();

        EXPECT_EQ(AddressStep(), c.rv);
        EXPECT_EQ(Show(ctx().hostIpv4), Show(c.hostIpv4));
        EXPECT_EQ(Show(ctx().hostIpv6), Show(c.hostIpv6));
        EXPECT_EQ(ctx().hostIpv4Changed, c.ipv4Changed);
        EXPECT_EQ(ctx().hostIpv6Changed, c.ipv6Changed);
        EXPECT_EQ(ctx().hostChanged, c.hostChanged);
        // Nothing counts as published before the service accepted it.
        EXPECT_EQ(CacheFile(), before);
        EXPECT_EQ(Show(ctx().prevHostIpv4), prevIpv4);
        EXPECT_EQ(Show(ctx().prevHostIpv6), prevIpv6);
        if (c.rv != 0) {
            continue;
        }

        EXPECT_EQ(Commit(), 0);
        FileState after = CacheFile();
        EXPECT_EQ(after.exists, c.afterCommit.has_value());
        EXPECT_EQ(after.content, c.afterCommit.value_or(""));
        if (!c.ipv4Changed && !c.ipv6Changed && before.exists) {
            EXPECT_EQ(after, before) << "rewritten although nothing changed";
        }
        EXPECT_EQ(Show(ctx().prevHostIpv4), Show(c.committedIpv4));
        EXPECT_EQ(Show(ctx().prevHostIpv6), Show(c.committedIpv6));
    }
}

TEST_F(UpdateTest, AnswersThatAreNoAddressesAreNotDetected) {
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetCacheFile(std::nullopt);
        UpdaterUtilsFreeString(&ctx().prevHostIpv4);
        UpdaterUtilsFreeString(&ctx().prevHostIpv6);
        bool v4Bad = !c.fault.empty();
        standin_->configure(
            ServiceConfig("192.0.2.10", c.ipv6, v4Bad ? R"({"ipv4": )" + c.fault + "}" : "{}"));
        NewLogLines();
        ASSERT_EQ(AddressStep(), 0);
        EXPECT_EQ(ctx().hostIpv4 == nullptr, v4Bad);
        EXPECT_EQ(ctx().hostIpv6 == nullptr, !v4Bad);
        EXPECT_EQ(ctx().hostIpv4Changed, !v4Bad);
        EXPECT_EQ(ctx().hostIpv6Changed, v4Bad);

        std::vector<std::string> errors;
        for (const std::string &line : NewLogLines()) {
            if (line.rfind("ERROR ", 0) == 0) {
                errors.push_back(line);
            }
        }
        ASSERT_EQ(errors.size(), 1u);
        const std::string &line = errors[0];
        std::string head = std::string("ERROR ") +
                           (v4Bad ? "http://ipv4.kivo.example" : "http://ipv6.kivo.example") +
                           " answered no " + c.family + " address: ";
        EXPECT_EQ(line.substr(0, head.size()), head);
        if (c.shown != nullptr) {
            EXPECT_EQ(line.substr(std::min(head.size(), line.size())), c.shown);
        }
        EXPECT_LE(line.size(), head.size() + 2 + 4 * 64 + 3) << "not shortened";
        for (unsigned char ch : line) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "unprintable byte " << int(ch);
        }

        ASSERT_EQ(Commit(), 0);
        EXPECT_EQ(CacheFile().content, v4Bad ? "none;2001:db8::10" : "192.0.2.10;none");
        EXPECT_EQ(ctx().prevHostIpv4 == nullptr, v4Bad);
        EXPECT_EQ(ctx().prevHostIpv6 == nullptr, !v4Bad);
    }
}

TEST_F(UpdateTest, WithoutCommitTheSameChangeIsDetectedAgain) {
    SetCacheFile("192.0.2.10;2001:db8::10");
    UpdaterUtilsLoadUpdateCache(&ctx(), pool_);
    standin_->configure(ServiceConfig("192.0.2.11", "2001:db8::10"));
    FileState before = CacheFile();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("update refused, iteration " + std::to_string(i + 1));
        ASSERT_EQ(AddressStep(), 0);
        EXPECT_TRUE(ctx().hostChanged);
        EXPECT_TRUE(ctx().hostIpv4Changed);
        EXPECT_FALSE(ctx().hostIpv6Changed);
        EXPECT_EQ(CacheFile(), before);
    }
    ASSERT_EQ(Commit(), 0);
    EXPECT_EQ(CacheFile().content, "192.0.2.11;2001:db8::10");
    ASSERT_EQ(AddressStep(), 0);
    EXPECT_FALSE(ctx().hostChanged);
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
    const Case cases[] = {
        {"one line, single separators", "h7;" + m1 + ";" + m2 + "\n", {m1, m2}},
        {"runs of mixed separators", " ;h7 ;; " + m1 + "\t\r\n\n" + m2 + " ;\r\n", {m1, m2}},
        {"one per line", "h7\n" + m1 + "\n" + m2 + "\n" + m3 + "\n", {m1, m2, m3}},
        {"last MAC without line feed after an earlier one is lost", "h7\n" + m1 + "\n" + m2, {m1}},
        {"one line without any line feed used whole", "h7;" + m1 + ";" + m2, {m1, m2}},
        {"only the host identifier", "h7\n", {}},
        {"empty reply", "", {}},
        {"separators only", " ; \n", {}},
        {"tokens taken as they stand",
         "h7;not-a-mac;02:00:00:00:00:0A\n",
         {"not-a-mac", "02:00:00:00:00:0A"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsFreeMacArray(ctx().modMacArray);
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10",
                                          R"({"mac": {"body": )" + Json(c.body) + "}}"));
        EXPECT_EQ(
            UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, UPDATER_QUERY_CYCLE, pool_), 0);
        EXPECT_EQ(Macs(), c.macs);
        const auto *e = reinterpret_cast<const MacEntry *>(ctx().modMacArray->elts);
        for (int i = 0; i < ctx().modMacArray->nelts; ++i) {
            EXPECT_STREQ(e[i].ipv6, "none");
            EXPECT_STREQ(e[i].ipv4, "none");
            EXPECT_EQ(e[i].ipv6Changed, 0);
            EXPECT_EQ(e[i].ipv4Changed, 0);
        }
        EXPECT_STREQ(ctx().hostId, "h7");
    }
    EXPECT_EQ(LastRequestUrl(), std::string("http://ipv4.kivo.example/mac.kivo?host=myhost&"
                                            "password=") +
                                    kDigest);
}

TEST_F(UpdateTest, FailedDeviceListTransferReturnsItsCodeAndChangesNothing) {
    struct Case {
        const char *name;
        std::string fault;
        int rv;
        bool logged; // the download manager reports it with the URL
    };
    const Case cases[] = {
        {"server error", R"({"status": 500})", UPDCOM_ERR_TRANSFER, false},
        {"unknown account", R"({"status": 401})", UPDCOM_ERR_HTTP_401, false},
        {"not found", R"({"status": 404})", UPDCOM_ERR_HTTP_404, false},
        {"unreachable", kUnreachable, UPDCOM_ERR_CONNECT, true},
    };
    AddDevice(kMac2, "2001:db8::2", false, "none", false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (UpdaterQueryMode mode : {UPDATER_QUERY_CYCLE, UPDATER_QUERY_CHECK}) {
            SCOPED_TRACE(mode == UPDATER_QUERY_CYCLE ? "cycle mode" : "check mode");
            ctx().hostId = "h7";
            standin_->configure(
                ServiceConfig("192.0.2.10", "2001:db8::10", R"({"mac": )" + c.fault + "}"));
            NewLogLines();
            EXPECT_EQ(UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, mode, pool_), c.rv);
            EXPECT_EQ(Macs(), std::vector<std::string>{kMac2});
            EXPECT_STREQ(ctx().hostId, "h7");
            // The download manager's report names the URL, never the password digest.
            std::string log;
            for (const std::string &line : NewLogLines()) {
                log += line + "\n";
            }
            EXPECT_EQ(log.find(kDigest), std::string::npos) << log;
            if (c.logged) {
                EXPECT_NE(log.find("mac.kivo?host=myhost&password=********"), std::string::npos)
                    << log;
            }
        }
    }
}

TEST_F(UpdateTest, CheckModeStoresTheHostIdentifierOnly) {
    struct Case {
        const char *name;
        std::string body;
        const char *hostId;
    };
    const Case cases[] = {
        {"identifier and MACs", "h9;02:00:00:00:00:01;02:00:00:00:00:02\n", "h9"},
        {"identifier after separators", "\r\n ;h10\n", "h10"},
        {"empty reply: nothing stored", "", nullptr},
        {"separators only: nothing stored", "; \n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ctx().hostId = nullptr;
        standin_->configure(ServiceConfig("192.0.2.10", "2001:db8::10",
                                          R"({"mac": {"body": )" + Json(c.body) + "}}"));
        EXPECT_EQ(
            UpdaterUtilsGetModKivoMacArray(&ctx(), handle_.session, UPDATER_QUERY_CHECK, pool_), 0);
        EXPECT_EQ(Show(ctx().hostId), Show(c.hostId));
        EXPECT_TRUE(Macs().empty());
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
            apr_status_t expected =
                apr_sockaddr_info_get(&sa, "h7.dyn.kivo.example", APR_INET, 0, 0, pool_);
            EXPECT_NE(rv, 0);
            EXPECT_EQ(rv, expected);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "DEBUG UpdaterUtilsCheckIfModKivoMacArrayChanged: "
                                    "apr_sockaddr_info_get returned error or no ip address was "
                                    "found");
        }
    }
}

// ---------------------------------------------------------------------------------------
// The update URL.

TEST_F(UpdateTest, UpdateUrlNamesOnlyWhatChanged) {
    struct Device {
        const char *mac;
        const char *ipv6;
        bool ipv6Changed;
        const char *ipv4;
        bool ipv4Changed;
    };
    struct Case {
        const char *name;
        bool hostChanged;
        bool ipv4Changed;
        bool ipv6Changed;
        bool devicesChanged;
        std::vector<Device> devices;
        std::string query; // after the prefix
    };
    const char *m = "00:11:22:33:44:55";
    const Case cases[] = {
        {"both addresses and a device with both",
         true,
         true,
         true,
         true,
         {{m, "2001:db8::55", true, "192.0.2.10", true}},
         "myhost=192.0.2.10;[2001:db8::10]&(00:11:22:33:44:55)=[2001:db8::55];192.0.2.10"},
        {"only that device",
         false,
         false,
         false,
         true,
         {{m, "2001:db8::55", true, "192.0.2.10", true}},
         "(00:11:22:33:44:55)=[2001:db8::55];192.0.2.10"},
        {"only IPv4", true, true, false, false, {}, "myhost=192.0.2.10"},
        {"only IPv6", true, false, true, false, {}, "myhost=[2001:db8::10]"},
        {"host and two devices",
         true,
         true,
         false,
         true,
         {{kMac1, "2001:db8::1", true, "none", false}, {kMac2, "2001:db8::2", true, "none", false}},
         "myhost=192.0.2.10&(02:00:00:00:00:01)=[2001:db8::1]&(02:00:00:00:00:02)=[2001:db8::2]"},
        {"unchanged device adds nothing, the next one opens with (",
         false,
         false,
         false,
         true,
         {{kMac1, "2001:db8::1", false, "none", false},
          {kMac2, "2001:db8::2", true, "none", false}},
         "(02:00:00:00:00:02)=[2001:db8::2]"},
        {"device with only its IPv4 address",
         false,
         false,
         false,
         true,
         {{kMac1, "2001:db8::1", false, "192.0.2.10", true}},
         "(02:00:00:00:00:01)=192.0.2.10"},
        {"device flags count only with devicesChanged",
         true,
         false,
         true,
         false,
         {{kMac1, "2001:db8::1", true, "none", false}},
         "myhost=[2001:db8::10]"},
        {"two devices without host",
         false,
         false,
         false,
         true,
         {{kMac1, "2001:db8::1", true, "none", false},
          {kMac2, "2001:db8::2", false, "192.0.2.10", true}},
         "(02:00:00:00:00:01)=[2001:db8::1]&(02:00:00:00:00:02)=192.0.2.10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterUtilsFreeMacArray(ctx().modMacArray);
        for (const Device &d : c.devices) {
            AddDevice(d.mac, d.ipv6, d.ipv6Changed, d.ipv4, d.ipv4Changed);
        }
        ctx().hostChanged = c.hostChanged;
        ctx().hostIpv4Changed = c.ipv4Changed;
        ctx().hostIpv6Changed = c.ipv6Changed;
        ctx().hostIpv4 = "192.0.2.10";
        ctx().hostIpv6 = "2001:db8::10";
        ctx().devicesChanged = c.devicesChanged;
        NewLogLines();
        char *url = nullptr;
        ASSERT_EQ(UpdaterBuildUpdateUrl(&ctx(), &url, pool_), 0);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(std::string(url), kPrefix + c.query);
        EXPECT_EQ(std::string(url).find(kDigest), std::string::npos);
        std::vector<std::string> lines = NewLogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("NOTICE ") + url);
    }
}

TEST_F(UpdateTest, NothingChangedBuildsNoUrl) {
    AddDevice(kMac1, "2001:db8::1", true, "192.0.2.10", true); // flags alone do not count
    ctx().hostChanged = false;
    ctx().devicesChanged = false;
    char *url = nullptr;
    NewLogLines();
    EXPECT_EQ(UpdaterBuildUpdateUrl(&ctx(), &url, pool_), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(url, nullptr);
    EXPECT_EQ(NewLogLines(),
              (std::vector<std::string>{"INFO The host doesn't need to be updated", ""}));
    // And nothing is sent.
    std::string before = standin_->requests();
    EXPECT_EQ(UpdaterSendUpdate(&ctx(), handle_.session, pool_), UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(standin_->requests(), before);
}

} // namespace
