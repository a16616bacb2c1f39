/*
 * Tests the UpdCom download layer at three depths: the body sink and hand-out called directly,
 * sessions against the StandIn HTTP service and a raw loopback server, and https sessions against
 * a TlsStandIn whose test CA is mounted over the system bundle. Sessions log through CaptureLog
 * into the LogCapture that the fixture sets as callbackContext, so tests compare exact lines and
 * levels with texts built by Format. A session borrows the settings it is created with, so changes
 * made after UpdComSessionCreate reach its next fetch. The library must be initialised when a test
 * starts, and tests that terminate it restore it through ReinitGuard or their own UpdComInit.
 */
#include "TestUtil.h"
#include "UpdComSession.h"
#include "UpdComSessionInternal.h"
#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivotest::StandIn;

// 5,000 bytes, a line feed every 100 (the stand-in's /big).
std::string BigBody() {
    // Each line is 99 bytes plus a line feed, 100 in all, and 50 lines give 5,000 bytes. The
    // 1,000th byte (index 999) is therefore a line feed, so a body cut at its last line feed
    // within 1,000 bytes comes out as big.substr(0, 999).
    std::string line(99, 'x');
    line += '\n';
    std::string big;
    for (int i = 0; i < 50; ++i) {
        big += line;
    }
    return big;
}

// ---------------------------------------------------------------------------------------
// The body sink and the hand-out, without the network.

struct SinkCase {
    // Shown by SCOPED_TRACE, so a failing expectation names its case.
    const char *name;
    // Fed to the sink one call per element, in order, the way libcurl delivers a body in pieces.
    std::vector<std::string> chunks;
    // The text UpdComBodyHandOut must write, NUL-terminated.
    std::string expected;
};

// The table fixes the hand-out rules. At most UPDCOM_BODY_MAX bytes are kept, and the text is cut
// at the last line feed among them. For example, 999 'a' plus "\nbbb" keeps 1,000 bytes ending in
// that line feed and yields 999 'a'. A body with no line feed is kept whole up to the cap, and
// 1,500 'y' yields the first 1,000. A lone line feed stays "\n", while "\nabc" yields an empty
// text.
TEST(BodySinkTest, KeepsTheFirstThousandBytesAndCutsAtTheLastLineFeed) {
    const std::string big = BigBody();
    const std::string noLf(1500, 'y');
    const SinkCase cases[] = {
        {"address and line feed", {"192.0.2.10\n"}, "192.0.2.10"},
        {"empty body", {}, ""},
        {"zero-length block", {""}, ""},
        {"lone line feed", {"\n"}, "\n"},
        {"two line feeds", {"\n\n"}, "\n"},
        {"two terminated lines", {"a\n", "b\n"}, "a\nb"},
        {"unterminated second line", {"first\nsec", "ond"}, "first"},
        {"no line feed", {"2001:db8::10"}, "2001:db8::10"},
        {"line feed first", {"\nabc"}, ""},
        {"5,000 bytes in one block", {big}, big.substr(0, 999)},
        {"5,000 bytes in blocks of 300",
         {big.substr(0, 300), big.substr(300, 300), big.substr(600, 300), big.substr(900, 300),
          big.substr(1200)},
         big.substr(0, 999)},
        {"line feed exactly at byte 1,000",
         {std::string(999, 'a') + "\nbbb"},
         std::string(999, 'a')},
        {"line feed just beyond the kept part",
         {std::string(1000, 'a') + "\n"},
         std::string(1000, 'a')},
        {"long body without line feed", {noLf}, noLf.substr(0, 1000)},
    };
    for (const SinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised so count starts at zero and cut at false; the sink appends after
        // count.
        UpdComBody body{};
        size_t total = 0;
        for (const std::string &chunk : c.chunks) {
            std::string copy = chunk; // the sink takes a mutable pointer
            // A libcurl write callback that returns less than size * count makes libcurl abort the
            // transfer, so the sink must report every block as taken, including bytes beyond the
            // cap.
            EXPECT_EQ(UpdComBodySink(copy.data(), 1, copy.size(), &body), copy.size());
            // The cap holds after every block, not only at the end.
            EXPECT_LE(body.count, UPDCOM_BODY_MAX);
            total += chunk.size();
        }
        // text has room for UPDCOM_BODY_MAX bytes plus a terminating NUL, which must be in place
        // even when the body filled it.
        EXPECT_EQ(body.text[UPDCOM_BODY_MAX], '\0');
        EXPECT_EQ(body.cut, total > UPDCOM_BODY_MAX) << "a lost tail is told";
        char buffer[UPDCOM_DOWNLOAD_BUFFER];
        // Filling with '#' first exposes any byte the hand-out writes beyond the terminator.
        std::memset(buffer, '#', sizeof buffer);
        UpdComBodyHandOut(&body, buffer);
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_EQ(buffer[c.expected.size() + 1], '#'); // nothing written past the NUL
    }
}

// The 1,000-byte cap is reached part-way through the second call: 700 + 700 keeps only 300 more,
// and a third call adds nothing. Each call still returns the full 700.
TEST(BodySinkTest, ReportsEveryBlockAsTakenEvenWhenFull) {
    UpdComBody body{};
    std::string block(700, 'z');
    EXPECT_EQ(UpdComBodySink(block.data(), 1, block.size(), &body), 700u);
    EXPECT_EQ(body.count, 700u);
    // size * count, not count alone
    EXPECT_EQ(UpdComBodySink(block.data(), 7, 100, &body), 700u);
    // 700 from the first call plus 300 of the second call's 700 reaches the 1,000-byte cap.
    EXPECT_EQ(body.count, 1000u);
    // Once full, a block is dropped entirely, but it is still reported as taken so that libcurl
    // does not abort.
    EXPECT_EQ(UpdComBodySink(block.data(), 1, block.size(), &body), 700u);
    EXPECT_EQ(body.count, 1000u);
    EXPECT_EQ(body.text[1000], '\0');
}

// ---------------------------------------------------------------------------------------
// Sessions against the stand-in service.

struct LogLine {
    // Checked against &log_ to prove the library hands back the callbackContext from the settings.
    void *context;
    // Every expected line in this file is logged at level 5.
    unsigned level;
    std::string text;
};

struct LogCapture {
    std::vector<LogLine> lines;
};

// Matches UpdComLogCallback, since it is assigned to callback_ below. context must point to a
// LogCapture. Messages longer than 4,095 bytes are cut by vsnprintf, which always NUL-terminates.
// The format attribute lets the compiler check the arguments of callers that call it directly.
__attribute__((format(printf, 3, 4))) int CaptureLog(void *context, unsigned level,
                                                     const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    static_cast<LogCapture *>(context)->lines.push_back({context, level, text});
    return 0;
}

// Builds expected log lines with the same printf rules and the same 4,095-byte limit as
// CaptureLog, so the comparisons are exact.
__attribute__((format(printf, 1, 2))) std::string Format(const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A loopback port with nothing listening on it.
int ClosedPort() {
    // Binding to port 0 makes the kernel choose a free port, which getsockname reads back. Closing
    // the socket right after leaves nothing listening there, so a connect to it is refused. The
    // function returns 0 if bind or getsockname fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// Re-initialises the library when a test that terminated it ends, however it ends.
struct ReinitGuard {
    // Runs at scope exit even after an ASSERT returns early, so the next test finds the library
    // initialised again.
    ~ReinitGuard() {
        if (!UpdComIsInitialized()) {
            UpdComInit();
        }
    }
};

// Fixture for plain-http sessions. One StandIn serves the whole suite. Each test gets a fresh
// session whose log lines land in log_.
class DownloadTest : public ::testing::Test {
  protected:
    // Runs once before the suite's tests, so all of them share the StandIn process and its request
    // record.
    static void SetUpTestSuite() {
        // libcurl honours the proxy variables; none may send loopback traffic elsewhere.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        // Deleted in TearDownTestSuite; standIn_ is static, so it outlives each fixture instance.
        standIn_ = new StandIn();
    }
    static void TearDownTestSuite() {
        delete standIn_;
        standIn_ = nullptr;
    }

    // Defaults first, then callbackContext is pointed at log_. The session keeps pointers to
    // callback_ and settings_, so both live in the fixture for as long as the session does.
    void SetUp() override {
        ASSERT_TRUE(standIn_->ok()) << "stand-in not running (KIVO_STANDIN set by CTest)";
        // Resets every field, including proxy and user agent, so no test inherits another's
        // settings.
        ASSERT_EQ(UpdComSetDefaultUpdateData(&settings_), 0);
        settings_.callbackContext = &log_;
        ASSERT_EQ(UpdComSessionCreate(&session_, &callback_, &settings_), 0);
        ASSERT_NE(session_, nullptr);
    }
    // Tests may already have destroyed session_. UpdComSessionDestroy resets the pointer to
    // nullptr, so this check prevents a second destroy.
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_EQ(UpdComSessionDestroy(&session_), 0);
        }
    }

    // Builds an absolute URL on the StandIn's listening address for path.
    std::string url(const std::string &path) const { return standIn_->url(path); }

    // Number of requests the stand-in answered (or saw hang) whose URL ends in path. The
    // stand-in records a request after answering it, so wait (bounded) for at least
    // atLeast of them.
    static size_t CountRequests(const std::string &path, size_t atLeast = 0) {
        // Polls at most 100 times, 20 ms apart, so it waits about 2 s at most. With atLeast 0 it
        // returns the first count without waiting.
        size_t n = CountRecorded(path);
        for (int i = 0; i < 100 && n < atLeast; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            n = CountRecorded(path);
        }
        return n;
    }
    static size_t CountRecorded(const std::string &path) {
        // The trailing quote anchors path at the end of a quoted URL in the record, so "/loop"
        // does not also count "/loopx". Searching again from at + 1 counts every occurrence.
        std::string needle = path + "\"";
        std::string all = standIn_->requests();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

    // Also requires every captured line to be at level 5 and to carry log_ as its context. The
    // texts must match expected in order and in number, so an empty vector asserts that nothing
    // was logged.
    void ExpectLogged(const std::vector<std::string> &expected) {
        std::vector<std::string> texts;
        for (const LogLine &l : log_.lines) {
            EXPECT_EQ(l.level, 5u);
            EXPECT_EQ(l.context, &log_);
            texts.push_back(l.text);
        }
        EXPECT_EQ(texts, expected);
    }

    static StandIn *standIn_;
    UpdateData settings_{};
    LogCapture log_;
    // Passed to UpdComSessionCreate by address, so the member must stay in place while the session
    // lives.
    UpdComLogCallback callback_ = CaptureLog;
    // Null between tests and after a test destroys it; TearDown relies on this.
    UpdComSession *session_ = nullptr;
};

StandIn *DownloadTest::standIn_ = nullptr;

struct FetchCase {
    const char *name;
    std::string path;
    // 0 on success, otherwise the UpdCom error code expected from UpdComSessionDownload.
    int result;
    std::string body;                // on 0
    std::vector<std::string> logged; // exact messages
};

// Only 401 and 404 have their own codes; other HTTP errors such as 403 and 500 become
// UPDCOM_ERR_TRANSFER and log nothing. libcurl errors are logged as "Download library returned
// error" with libcurl's own text and the requested URL. On any failure the caller's buffer must
// stay untouched.
TEST_F(DownloadTest, FetchesAndMapsOutcomes) {
    // Built first because the expected log lines contain the full URL the session was given.
    const std::string loop = url("/loop");
    const std::string toFtp = url("/redirect?to=ftp://127.0.0.1:1/x");
    const FetchCase cases[] = {
        {"short body", "/body?b=192.0.2.10%0A", 0, "192.0.2.10", {}},
        {"two lines", "/body?b=a%0Ab%0A", 0, "a\nb", {}},
        {"5,000-byte body", "/big", 0, BigBody().substr(0, 999), {}},
        {"empty body", "/empty", 0, "", {}},
        {"lone line feed", "/lf", 0, "\n", {}},
        {"redirect followed", "/redirect?to=/body%3Fb%3Dfinal%250A", 0, "final", {}},
        {"redirect loop",
         "/loop",
         UPDCOM_ERR_TRANSFER,
         "",
         {Format("Download library returned error: %s for %s",
                 curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), loop.c_str())}},
        {"redirect to another protocol",
         "/redirect?to=ftp://127.0.0.1:1/x",
         UPDCOM_ERR_TRANSFER,
         "",
         {Format("Download library returned error: %s for %s",
                 curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), toFtp.c_str())}},
        {"401", "/status/401", UPDCOM_ERR_HTTP_401, "", {}},
        {"404", "/status/404", UPDCOM_ERR_HTTP_404, "", {}},
        {"403", "/status/403", UPDCOM_ERR_TRANSFER, "", {}},
        {"500", "/status/500", UPDCOM_ERR_TRANSFER, "", {}},
    };
    for (const FetchCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so each case's log expectations cover only its own fetch.
        log_.lines.clear();
        char buffer[UPDCOM_DOWNLOAD_BUFFER];
        // Every byte is set to '#' so a failed fetch can be checked for writing nothing at all.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(UpdComSessionDownload(session_, url(c.path).c_str(), buffer), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(buffer), c.body);
        } else {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'))
                << "a failed fetch must leave the buffer untouched";
        }
        ExpectLogged(c.logged);
    }
    // The redirect reached its target, and the loop was cut after ten redirects.
    EXPECT_EQ(CountRequests("/body?b=final%0A", 1), 1u);
    // 11 requests: the first plus the ten redirects libcurl followed before it stopped with
    // CURLE_TOO_MANY_REDIRECTS.
    EXPECT_EQ(CountRequests("/loop", 11), 11u);
}

// Connection-level failures return UPDCOM_ERR_CONNECT and log a "Download manager:" line that
// names the cause and the URL, unlike transfer errors, which log libcurl's text. The reserved
// .invalid domain never resolves, which makes the name lookup fail.
TEST_F(DownloadTest, ConnectionFailuresAnswer502WithTheirMessage) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    const std::string unresolved = "http://no-such-host.invalid/";
    struct Case {
        const char *name;
        std::string url;
        std::string message;
    } const cases[] = {
        {"refused", refused, Format("Download manager: Connection failed for %s", refused.c_str())},
        {"unresolvable host", unresolved,
         Format("Download manager: Resolve host name failed for %s", unresolved.c_str())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        // Zeroed, so the check below shows the failed fetch leaves it empty.
        char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
        EXPECT_EQ(UpdComSessionDownload(session_, c.url.c_str(), buffer), UPDCOM_ERR_CONNECT);
        EXPECT_EQ(buffer[0], '\0');
        ExpectLogged({c.message});
    }
    // The session stays usable after failures.
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
    EXPECT_EQ(UpdComSessionDownload(session_, url("/body?b=ok").c_str(), buffer), 0);
    EXPECT_STREQ(buffer, "ok");
}

// The StandIn's own port acts as the proxy. Through a proxy, libcurl puts the absolute URL in the
// request line, so the unresolvable host is never looked up locally. The StandIn records the full
// URL and answers 404 for a path it does not know.
TEST_F(DownloadTest, ProxySettingsAreUsed) {
    UpdComSession *viaProxy = nullptr;
    // A copy, so the fixture's session_ keeps its settings without a proxy.
    UpdateData settings = settings_;
    settings.proxyHost = "127.0.0.1";
    settings.proxyPort = standIn_->port();
    ASSERT_EQ(UpdComSessionCreate(&viaProxy, &callback_, &settings), 0);
    // Only the proxy can reach a host that does not resolve; the stand-in knows no such
    // absolute path and answers 404.
    const std::string target = "http://no-such-host.invalid/via-proxy";
    EXPECT_EQ(UpdComSessionSend(viaProxy, target.c_str()), UPDCOM_ERR_HTTP_404);
    EXPECT_EQ(CountRequests("http://no-such-host.invalid/via-proxy", 1), 1u);
    EXPECT_EQ(UpdComSessionDestroy(&viaProxy), 0);

    // Reuses the copy with an unresolvable proxy name. The logged line names the target URL, not
    // the proxy.
    settings.proxyHost = "no-such-proxy.invalid";
    ASSERT_EQ(UpdComSessionCreate(&viaProxy, &callback_, &settings), 0);
    EXPECT_EQ(UpdComSessionSend(viaProxy, url("/lf?t=proxy").c_str()), UPDCOM_ERR_CONNECT);
    EXPECT_EQ(UpdComSessionDestroy(&viaProxy), 0);
    // log_ was never cleared here, so this also proves the proxied 404 logged nothing.
    ExpectLogged(
        {Format("Download manager: Resolve proxy name failed for %s", url("/lf?t=proxy").c_str())});
}

// UpdComSessionSend fetches like UpdComSessionDownload but takes no buffer. HTTP 404 and 401 map
// to the same codes, and nothing is logged for them.
TEST_F(DownloadTest, SendHandsOutNothing) {
    EXPECT_EQ(UpdComSessionSend(session_, url("/body?b=sent%0A").c_str()), 0);
    EXPECT_EQ(UpdComSessionSend(session_, url("/status/404").c_str()), UPDCOM_ERR_HTTP_404);
    EXPECT_EQ(UpdComSessionSend(session_, url("/status/401").c_str()), UPDCOM_ERR_HTTP_401);
    EXPECT_EQ(CountRequests("/body?b=sent%0A", 1), 1u);
    ExpectLogged({});
}

// Each null argument is rejected with UPDCOM_ERR_ARG before any request goes out. A failed create
// leaves the out pointer null, and destroying through a pointer to null is an error too.
TEST_F(DownloadTest, MissingArgumentsAnswer504) {
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = "untouched";
    EXPECT_EQ(UpdComSessionCreate(nullptr, &callback_, &settings_), UPDCOM_ERR_ARG);
    UpdComSession *none = nullptr;
    EXPECT_EQ(UpdComSessionCreate(&none, &callback_, nullptr), UPDCOM_ERR_ARG);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(UpdComSessionDestroy(nullptr), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComSessionDestroy(&none), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComSessionDownload(session_, nullptr, buffer), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComSessionSend(session_, nullptr), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComSessionDownload(nullptr, url("/lf?t=args").c_str(), buffer), UPDCOM_ERR_ARG);
    EXPECT_EQ(UpdComSessionSend(nullptr, url("/lf?t=args").c_str()), UPDCOM_ERR_ARG);
    // No rejected call wrote into the buffer.
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(CountRequests("/lf?t=args"), 0u);
    EXPECT_EQ(UpdComSetDefaultUpdateData(nullptr), UPDCOM_ERR_ARG);
    ExpectLogged({});

    // Without a log callback failures are still reported by their code.
    ASSERT_EQ(UpdComSessionCreate(&none, nullptr, &settings_), 0);
    EXPECT_EQ(UpdComSessionSend(none, "http://no-such-host.invalid/"), UPDCOM_ERR_CONNECT);
    EXPECT_EQ(UpdComSessionDestroy(&none), 0);
    // Destroy resets the caller's pointer as well as freeing the session.
    EXPECT_EQ(none, nullptr);
}

// While the library is terminated, every call returns UPDCOM_ERR_NOT_INIT and touches nothing. A
// session created before termination keeps working once UpdComInit has run again.
TEST_F(DownloadTest, EveryOperationAnswers503WhileTheLibraryIsTerminated) {
    // Declared first so that its destructor runs however the test ends, after any early ASSERT
    // return too.
    ReinitGuard guard;
    // The test environment holds one count; dropping it terminates the library.
    ASSERT_EQ(UpdComTerminate(), 0);
    ASSERT_FALSE(UpdComIsInitialized());
    UpdComSession *other = nullptr;
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = "untouched";
    EXPECT_EQ(UpdComSessionCreate(&other, &callback_, &settings_), UPDCOM_ERR_NOT_INIT);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(UpdComSessionDownload(session_, url("/lf?t=terminated").c_str(), buffer),
              UPDCOM_ERR_NOT_INIT);
    EXPECT_EQ(UpdComSessionSend(session_, url("/lf?t=terminated").c_str()), UPDCOM_ERR_NOT_INIT);
    // The failed destroy leaves session_ set, so TearDown destroys it after re-initialisation.
    EXPECT_EQ(UpdComSessionDestroy(&session_), UPDCOM_ERR_NOT_INIT);
    EXPECT_NE(session_, nullptr);
    EXPECT_STREQ(buffer, "untouched");

    ASSERT_EQ(UpdComInit(), 0);
    EXPECT_TRUE(UpdComIsInitialized());
    // The same session fetches again after re-initialisation. /lf answers a lone line feed, which
    // the hand-out keeps as "\n".
    EXPECT_EQ(UpdComSessionDownload(session_, url("/lf?t=terminated").c_str(), buffer), 0);
    EXPECT_STREQ(buffer, "\n");
    EXPECT_EQ(CountRequests("/lf?t=terminated", 1), 1u);
    ExpectLogged({});
}

// UpdComInit and UpdComTerminate count calls, so a matched pair leaves the environment's own count
// and the library running.
TEST_F(DownloadTest, InitIsCounted) {
    ASSERT_EQ(UpdComInit(), 0);
    ASSERT_EQ(UpdComTerminate(), 0);
    EXPECT_TRUE(UpdComIsInitialized()); // the environment's count remains
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
    EXPECT_EQ(UpdComSessionDownload(session_, url("/lf?t=counted").c_str(), buffer), 0);

    // Fields in order: proxyHost, proxyPort, userAgent, callbackContext. Each starts non-null or
    // non-zero so the reset below is visible.
    UpdateData data{"proxy", 8080, "agent", &data};
    EXPECT_EQ(UpdComSetDefaultUpdateData(&data), 0);
    EXPECT_EQ(data.proxyHost, nullptr);
    EXPECT_EQ(data.proxyPort, 0);
    EXPECT_EQ(data.userAgent, nullptr);
    EXPECT_EQ(data.callbackContext, nullptr);
}

// A session's libcurl back end is made at fetch time, not at UpdComSessionCreate, which succeeded
// in SetUp. A failed setup logs which option failed and returns UPDCOM_ERR_INIT. It is attempted
// again on every fetch, so two sends give two identical lines.
TEST_F(DownloadTest, FailedBackEndCreationIsRetriedAtTheNextFetch) {
    // libcurl refuses option texts longer than 8,000,000 bytes.
    std::string hugeAgent(8000001, 'a');
    // The session reads the pointer later, so hugeAgent must outlive the failing sends; it lives
    // until the end of the test.
    settings_.userAgent = hugeAgent.c_str();
    EXPECT_EQ(UpdComSessionSend(session_, url("/lf?t=retry").c_str()), UPDCOM_ERR_INIT);
    EXPECT_EQ(UpdComSessionSend(session_, url("/lf?t=retry").c_str()), UPDCOM_ERR_INIT);
    const std::string message =
        Format("Download manager: Set option %s failed. Error: %s", "CURLOPT_USERAGENT",
               curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    ExpectLogged({message, message});
    // A failed setup sends nothing.
    EXPECT_EQ(CountRequests("/lf?t=retry"), 0u);

    // The settings are borrowed: the next fetch makes the back end with what they hold now.
    settings_.userAgent = "kivo-test";
    log_.lines.clear();
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
    EXPECT_EQ(UpdComSessionDownload(session_, url("/lf?t=retry").c_str(), buffer), 0);
    EXPECT_STREQ(buffer, "\n");
    ExpectLogged({});
}

// /hang never answers, so the transfer must end at UPDCOM_TRANSFER_TIMEOUT with libcurl's timeout
// error.
TEST_F(DownloadTest, HangingServerEndsAtTheTransferTimeout) {
    // Takes the full production time-out (30 s) on purpose.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UpdComSessionSend(session_, url("/hang").c_str()), UPDCOM_ERR_TRANSFER);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // duration_cast rounds down, so a transfer that ends right at the limit may read one second
    // short. The upper margin of 10 s allows for a slow or loaded machine.
    EXPECT_GE(seconds, UPDCOM_TRANSFER_TIMEOUT - 1);
    EXPECT_LE(seconds, UPDCOM_TRANSFER_TIMEOUT + 10);
    ExpectLogged({Format("Download library returned error: %s for %s",
                         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), url("/hang").c_str())});
}

// A name server on loopback that never answers: a bound UDP socket nobody reads, named in a
// resolv.conf of this namespace that tells the C library to wait 30 s per query, twice the
// connect time-out. Left when the test ends.
class SilentNameServer {
  public:
    // Binding UDP port 53 and bind-mounting over /etc/resolv.conf both need root. If either step
    // fails, mounted_ stays false and ok() reports it. The socket is bound but never read, so
    // queries sent to it get no answer.
    SilentNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            return;
        }
        std::ofstream("/tmp/kivonet/resolv.conf")
            << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        mounted_ =
            mount("/tmp/kivonet/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    // MNT_DETACH unmounts lazily, so the mount goes even if a file under it is still open.
    ~SilentNameServer() {
        if (mounted_) {
            umount2("/etc/resolv.conf", MNT_DETACH);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Not copyable, so the socket and the mount are released exactly once.
    SilentNameServer(const SilentNameServer &) = delete;
    SilentNameServer &operator=(const SilentNameServer &) = delete;

    bool ok() const { return mounted_; }

  private:
    int fd_ = -1;
    bool mounted_ = false;
};

// The timer also covers UpdComSessionDestroy, so neither the failed send nor the destroy may wait
// for the resolver thread still blocked on the silent server.
TEST_F(DownloadTest, SilentNameServerCostsAtMostTheConnectTimeout) {
    SilentNameServer dns;
    ASSERT_TRUE(dns.ok()) << "needs root in a private mount namespace (CTest's unshare)";
    // Not in the namespace's hosts file, so the lookup goes to the silent server. The
    // resolver thread would wait 30 s; the transfer must give up with its connect time-out
    // and not wait for the thread.
    const std::string silent = "http://silent.kivo.example/";
    const auto start = std::chrono::steady_clock::now();
    // Only failure is required; which code a lookup cut by the connect time-out maps to is left
    // open.
    EXPECT_NE(UpdComSessionSend(session_, silent.c_str()), 0);
    EXPECT_EQ(UpdComSessionDestroy(&session_), 0);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LE(seconds, UPDCOM_CONNECT_TIMEOUT + 8);
    // Exactly one line, naming the URL; its wording is not fixed here.
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_NE(log_.lines[0].text.find(silent), std::string::npos) << log_.lines[0].text;
}

// ---------------------------------------------------------------------------------------
// The exact bytes on the wire, from a raw loopback server that answers every request on
// any connection with a short keep-alive response.

class RawServer {
  public:
    // The kernel picks the port. If socket setup fails, port_ stays 0 and the Serve thread never
    // starts.
    RawServer() {
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listenFd_, 8) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is seen by Serve within one 50 ms poll. Connections are closed only after the thread
    // has joined, so Serve never polls or reads a closed descriptor.
    ~RawServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : conns_) {
            close(fd);
        }
        close(listenFd_);
    }
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    // A literal address, so no name lookup is involved.
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, since Serve appends from its own thread.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // conns_ never shrinks, so this is the number of connections ever accepted, including those
    // the client has since closed.
    size_t connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return conns_.size();
    }

  private:
    // Runs until stopped or for 20 s at most. pending and open are indexed like conns_ and touched
    // only by this thread. conns_ is locked because connections() reads it. fds[0] is the listener
    // and fds[i] is connection i - 1.
    void Serve() {
        std::vector<std::string> pending;
        std::vector<bool> open;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t i = 0; i < conns_.size(); ++i) {
                    // A closed connection is polled no more (fd -1 is ignored).
                    fds.push_back({open[i] ? conns_[i] : -1, POLLIN, 0});
                }
            }
            // A 50 ms poll time-out keeps the loop checking stop_ and the deadline even when idle.
            if (poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                // The new descriptor is not in this round's fds, so it is first polled in the next
                // iteration.
                int fd = accept(listenFd_, nullptr, nullptr);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    conns_.push_back(fd);
                    pending.emplace_back();
                    open.push_back(true);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                char chunk[4096];
                ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
                // End of stream or a read error: the connection is polled no more but stays in
                // conns_ until the destructor closes it.
                if (n <= 0) {
                    open[i - 1] = false;
                    continue;
                }
                std::string &buf = pending[i - 1];
                buf.append(chunk, static_cast<size_t>(n));
                // Bytes are buffered per connection, so a request split across reads or several
                // requests in one read are both handled. GET requests have no body, so the blank
                // line ends each request.
                size_t end = buf.find("\r\n\r\n");
                while (end != std::string::npos) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        requests_.push_back(buf.substr(0, end + 4));
                    }
                    buf.erase(0, end + 4);
                    // Content-Length 3 lets the client read the whole reply without the server
                    // closing, so the connection can be reused. The "ok\n" body is handed out as
                    // "ok".
                    static const char reply[] =
                        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\n"
                        "ok\n";
                    // sizeof reply - 1 leaves out the string's NUL. A failed write stops answering
                    // this connection's queued requests for now.
                    if (write(fds[i].fd, reply, sizeof reply - 1) < 0) {
                        break;
                    }
                    end = buf.find("\r\n\r\n");
                }
            }
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    // Written by the destructor and read by the Serve thread, hence atomic.
    std::atomic<bool> stop_{false};
    // Mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    std::thread thread_;
    std::vector<int> conns_;
    std::vector<std::string> requests_;
};

// Checks the exact request bytes: a GET with Host, an optional User-Agent and Accept, and no other
// headers. Two fetches of one session, and the fetch of a later session, all use one connection.
TEST_F(DownloadTest, SessionReusesItsHandleAndSendsAPlainGet) {
    RawServer server;
    // Set after the session was created in SetUp. This works because the back end reads the
    // borrowed settings at the first fetch.
    settings_.userAgent = "kivo-agent/1";
    char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
    ASSERT_EQ(UpdComSessionDownload(session_, server.url("/first").c_str(), buffer), 0);
    EXPECT_STREQ(buffer, "ok");
    ASSERT_EQ(UpdComSessionSend(session_, server.url("/second").c_str()), 0);
    // Destroyed before the checks. The server has already recorded both requests, since it records
    // before it answers.
    ASSERT_EQ(UpdComSessionDestroy(&session_), 0);

    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::string> expected = {
        "GET /first HTTP/1.1\r\nHost: " + host +
            "\r\nUser-Agent: kivo-agent/1\r\nAccept: */*\r\n\r\n",
        "GET /second HTTP/1.1\r\nHost: " + host +
            "\r\nUser-Agent: kivo-agent/1\r\nAccept: */*\r\n\r\n",
    };
    EXPECT_EQ(server.requests(), expected);
    // One easy handle for the whole session: its connection cache keeps the connection.
    EXPECT_EQ(server.connections(), 1u);

    // Without a user agent the header is not sent at all.
    UpdateData plain{};
    ASSERT_EQ(UpdComSessionCreate(&session_, &callback_, &plain), 0);
    ASSERT_EQ(UpdComSessionSend(session_, server.url("/third").c_str()), 0);
    ASSERT_EQ(UpdComSessionDestroy(&session_), 0);
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2],
              "GET /third HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
    // The connection outlives its session: the next one is sent on it.
    EXPECT_EQ(server.connections(), 1u);
}

// ---------------------------------------------------------------------------------------
// https: the stand-in serves TLS with certificates it makes at start, and its test CA is
// put in place of the system's bundle inside the test's private mount namespace, so that
// these sessions trust it exactly as a default build trusts the system's CAs.

class TlsStandIn {
  public:
    // Starts the StandIn script named by KIVO_STANDIN under KIVO_PYTHON or /usr/bin/python3, with
    // plain and TLS listeners on kernel-chosen loopback ports. An empty config.json is written
    // first so that the service starts with its default certificate. The script reports its ports
    // in files under the state directory.
    TlsStandIn() {
        const char *script = std::getenv("KIVO_STANDIN");
        const char *python = std::getenv("KIVO_PYTHON");
        std::string py = python != nullptr ? python : "/usr/bin/python3";
        if (script == nullptr || dir_.path().empty()) {
            return;
        }
        kivotest::WriteAll(dir_.file("config.json"), "{}");
        pid_t pid = fork();
        // In the child, execl returns only on failure. _exit(127) then ends the child without
        // running the parent's destructors or flushing its stdio buffers.
        if (pid == 0) {
            execl(py.c_str(), py.c_str(), script, "--state", dir_.path().c_str(), "--listen",
                  "127.0.0.1:0", "--listen-tls", "127.0.0.1:0", static_cast<char *>(nullptr));
            _exit(127);
        }
        pid_ = pid;
        // Bounded: making the certificates takes a moment, seconds under full-system emulation
        // on a loaded machine.
        for (int i = 0; i < 2400 && port_ == 0; ++i) {
            std::string p = kivotest::ReadAll(dir_.file("port"));
            if (!p.empty() && p.back() == '\n') {
                port_ = std::atoi(p.c_str());
                tlsPort_ = std::atoi(kivotest::ReadAll(dir_.file("tls-port")).c_str());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
    }
    // SIGTERM stops the service, and waitpid reaps it so no zombie remains.
    ~TlsStandIn() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    TlsStandIn(const TlsStandIn &) = delete;
    TlsStandIn &operator=(const TlsStandIn &) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0 && tlsPort_ > 0; }
    std::string http(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // By name: mbedTLS matches a certificate's DNS names only, never its IP addresses.
    std::string https(const std::string &path) const {
        return "https://ipv4.kivo.example:" + std::to_string(tlsPort_) + path;
    }
    std::string caFile() const { return dir_.file("tls/ca.pem"); }
    std::string otherCaFile() const { return dir_.file("tls/other-ca.pem"); }
    // The config is written to a temporary file and renamed over config.json. Rename replaces the
    // file in one step, so the service never reads a half-written config.
    void useCertificate(const std::string &name) {
        std::string tmp = dir_.file("config.json.tmp");
        kivotest::WriteAll(tmp, "{\"tls\": {\"cert\": \"" + name + "\"}}");
        std::rename(tmp.c_str(), dir_.file("config.json").c_str());
    }
    // The recorded lines whose URL is url, once at least atLeast of them are there (bounded).
    std::vector<std::string> recorded(const std::string &url, size_t atLeast = 0) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 100; ++i) {
            lines.clear();
            std::string all = kivotest::ReadAll(dir_.file("requests.jsonl"));
            size_t start = 0;
            for (size_t end = all.find('\n'); end != std::string::npos;
                 start = end + 1, end = all.find('\n', start)) {
                std::string line = all.substr(start, end - start);
                if (line.find("\"url\": \"" + url + "\"") != std::string::npos) {
                    lines.push_back(line);
                }
            }
            if (lines.size() >= atLeast) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

  private:
    // Holds the state directory: config, port files, request log and certificates.
    kivotest::TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
    int tlsPort_ = 0;
};

// Covered by a small tmpfs during the suite, so the real system bundle is never written.
constexpr const char *kSystemCerts = "/etc/ssl/certs";

class HttpsTest : public ::testing::Test {
  protected:
    // The https proxy variables are cleared too. Outside the test namespace nothing is started or
    // mounted, and SetUp skips or fails each test. mounted_ is set only if the TlsStandIn is
    // running and the tmpfs mount and the CA copy both succeed.
    static void SetUpTestSuite() {
        for (const char *name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        if (!kivotest::InTestNamespace()) {
            return;
        }
        standIn_ = new TlsStandIn();
        if (standIn_->ok() && kivotest::Sh(std::string("mount -n -t tmpfs -o size=1m kivocerts ") +
                                           kSystemCerts + " && cp '" + standIn_->caFile() + "' " +
                                           kSystemCerts + "/ca-certificates.crt") == 0) {
            mounted_ = true;
        }
    }
    // Unmounting first brings the system's own certificate directory back before the service
    // stops.
    static void TearDownTestSuite() {
        if (mounted_) {
            kivotest::Sh(std::string("umount -n ") + kSystemCerts);
            mounted_ = false;
        }
        delete standIn_;
        standIn_ = nullptr;
    }

    // Outside the namespace a test is skipped locally but fails in CI, so lost coverage there
    // cannot pass in silence. Tests create their own sessions from settings_.
    void SetUp() override {
        if (!kivotest::InTestNamespace()) {
            if (kivotest::InCi()) {
                FAIL() << "needs the test namespace (run through ctest)";
            }
            GTEST_SKIP() << "replaces the system's CA bundle: only in the test namespace";
        }
        ASSERT_TRUE(standIn_ != nullptr && standIn_->ok()) << "TLS stand-in not running";
        ASSERT_TRUE(mounted_) << "could not put the test CA in place of the system bundle";
        ASSERT_EQ(UpdComSetDefaultUpdateData(&settings_), 0);
        settings_.callbackContext = &log_;
    }

    // Checks each line's level but, unlike ExpectLogged, returns the texts for the caller to
    // compare.
    std::vector<std::string> logged() const {
        std::vector<std::string> texts;
        for (const LogLine &l : log_.lines) {
            EXPECT_EQ(l.level, 5u);
            texts.push_back(l.text);
        }
        return texts;
    }

    static TlsStandIn *standIn_;
    static bool mounted_;
    UpdateData settings_{};
    LogCapture log_;
    UpdComLogCallback callback_ = CaptureLog;
};

TlsStandIn *HttpsTest::standIn_ = nullptr;
bool HttpsTest::mounted_ = false;

// The expected reasons below are OpenSSL's wording. With another TLS backend only the line's
// prefix and non-empty reason are checked.
bool CurlUsesOpenSsl() {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
}

// The service switches certificates per case. Only the one issued by the bundle's CA for the right
// name and still valid succeeds. Each failure returns UPDCOM_ERR_TRANSFER with one "TLS failed"
// line that gives the reason, and no request reaches the server.
TEST_F(HttpsTest, CertificatesAreVerifiedAgainstTheSystemBundle) {
    struct Case {
        const char *cert;
        int result;
        const char *reason; // in libcurl's error text, as OpenSSL words it
    } const cases[] = {
        {"good", 0, nullptr},
        {"other_ca", UPDCOM_ERR_TRANSFER, "unable to get local issuer certificate"},
        {"self_signed", UPDCOM_ERR_TRANSFER, "self-signed certificate"},
        {"wrong_host", UPDCOM_ERR_TRANSFER, "no alternative certificate subject name"},
        {"expired", UPDCOM_ERR_TRANSFER, "certificate has expired"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cert);
        standIn_->useCertificate(c.cert);
        log_.lines.clear();
        // A handshake of its own: a kept connection outlives its session but not the library.
        ASSERT_EQ(UpdComTerminate(), 0);
        ASSERT_EQ(UpdComInit(), 0);
        UpdComSession *session = nullptr;
        ASSERT_EQ(UpdComSessionCreate(&session, &callback_, &settings_), 0);
        // The service echoes b, so a successful fetch hands out the certificate's name.
        const std::string url = standIn_->https(std::string("/body?b=") + c.cert + "%0A");
        char buffer[UPDCOM_DOWNLOAD_BUFFER];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(UpdComSessionDownload(session, url.c_str(), buffer), c.result);
        EXPECT_EQ(UpdComSessionDestroy(&session), 0);
        if (c.result == 0) {
            EXPECT_STREQ(buffer, c.cert);
            EXPECT_EQ(logged(), std::vector<std::string>{});
            std::vector<std::string> seen = standIn_->recorded(url, 1);
            ASSERT_EQ(seen.size(), 1u);
            // The service records the negotiated TLS version with each request it served.
            EXPECT_NE(seen[0].find("\"tls\": \"TLSv1."), std::string::npos) << seen[0];
            continue;
        }
        EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
        std::vector<std::string> lines = logged();
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "Download manager: TLS failed for " + url + ": ";
        EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
        EXPECT_GT(lines[0].size(), prefix.size()) << "the line must say why";
        if (CurlUsesOpenSsl()) {
            EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        }
        EXPECT_EQ(standIn_->recorded(url).size(), 0u) << "no request may reach the server";
    }
    // Later tests expect the service's default certificate.
    standIn_->useCertificate("good");
}

// One session follows redirects from http to https and between https URLs, but a redirect from
// https to http fails with CURLE_UNSUPPORTED_PROTOCOL. The allowed schemes follow each fetch's
// starting URL, not the previous transfer of the session.
TEST_F(HttpsTest, RedirectsMayGoUpToHttpsButNeverDown) {
    standIn_->useCertificate("good");
    const std::string plainTarget = standIn_->http("/body?b=plain%0A");
    const std::string tlsTarget = standIn_->https("/body?b=secure%0A");
    // Escapes '?', '=' and '%' so the whole target travels as the single value of the to
    // parameter.
    auto redirect = [](const std::string &from, const std::string &to) {
        std::string escaped;
        for (char ch : to) {
            escaped += ch == '?'   ? "%3F"
                       : ch == '=' ? "%3D"
                       : ch == '%' ? "%25"
                                   : std::string(1, ch);
        }
        return from + "?to=" + escaped;
    };
    const std::string down = redirect(standIn_->https("/redirect"), plainTarget);
    const std::string up = redirect(standIn_->http("/redirect"), tlsTarget);
    const std::string sideways = redirect(standIn_->https("/redirect"), tlsTarget);
    struct Case {
        const char *name;
        std::string url;
        int result;
        std::string body;
        std::vector<std::string> logged;
    } const cases[] = {
        {"https to http",
         down,
         UPDCOM_ERR_TRANSFER,
         "",
         {Format("Download library returned error: %s for %s",
                 curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), down.c_str())}},
        {"http to https", up, 0, "secure", {}},
        // Once more after an http transfer of the same session: the limit is the
        // endpoint's own, not the last transfer's.
        {"https to http again",
         down,
         UPDCOM_ERR_TRANSFER,
         "",
         {Format("Download library returned error: %s for %s",
                 curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), down.c_str())}},
        {"https to https", sideways, 0, "secure", {}},
    };
    // One session for every case, so the third case runs right after an http-started transfer.
    UpdComSession *session = nullptr;
    ASSERT_EQ(UpdComSessionCreate(&session, &callback_, &settings_), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
        EXPECT_EQ(UpdComSessionDownload(session, c.url.c_str(), buffer), c.result);
        EXPECT_EQ(std::string(buffer), c.body);
        EXPECT_EQ(logged(), c.logged);
    }
    EXPECT_EQ(UpdComSessionDestroy(&session), 0);
    // The https target was reached twice, by the http-to-https and the https-to-https redirects.
    EXPECT_EQ(standIn_->recorded(tlsTarget, 2).size(), 2u);
    EXPECT_EQ(standIn_->recorded(plainTarget).size(), 0u) << "the downgrade was followed";
}

// Firmware may replace the bundle while kivo runs: the next connection trusts what the file
// holds then, and a bundle that cannot be read fails the transfer with a line naming it,
// neither trusting nothing in silence nor anything at all.
TEST_F(HttpsTest, TheBundleIsReadAgainWhenItChanges) {
    const std::string bundle = std::string(kSystemCerts) + "/ca-certificates.crt";
    const std::string caText = kivotest::ReadAll(standIn_->caFile());
    const std::string otherText = kivotest::ReadAll(standIn_->otherCaFile());
    // The service's certificate changes with the bundle where a resumed TLS session (which
    // verifies nothing) would otherwise hide what the bundle holds.
    struct Case {
        const char *name;
        const char *cert;
        std::string content; // of the bundle
        bool present;        // else the file is removed
        int result;
        bool namesBundle; // the logged line names the file
    } const cases[] = {
        {"the service's CA", "good", caText, true, 0, false},
        {"a certificate of another CA", "other_ca", caText, true, UPDCOM_ERR_TRANSFER, false},
        {"that CA in place of the bundle", "other_ca", otherText, true, 0, false},
        {"no certificate in it", "good", "not a certificate\n", true, UPDCOM_ERR_TRANSFER, true},
        {"removed", "good", "", false, UPDCOM_ERR_TRANSFER, true},
        {"back in place", "good", caText, true, 0, false},
    };
    // Each case writes or removes the bundle, then makes a new session in the same running
    // library. The outcome must follow what the file holds now. A bundle that holds no
    // certificate, or is missing, fails with a line naming its path.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standIn_->useCertificate(c.cert);
        if (c.present) {
            kivotest::WriteAll(bundle, c.content);
        } else {
            ASSERT_EQ(unlink(bundle.c_str()), 0);
        }
        log_.lines.clear();
        UpdComSession *session = nullptr;
        ASSERT_EQ(UpdComSessionCreate(&session, &callback_, &settings_), 0);
        const std::string url = standIn_->https(std::string("/body?b=") + c.cert + "%0A");
        char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
        EXPECT_EQ(UpdComSessionDownload(session, url.c_str(), buffer), c.result);
        EXPECT_EQ(UpdComSessionDestroy(&session), 0);
        std::vector<std::string> lines = logged();
        if (c.result == 0) {
            EXPECT_STREQ(buffer, c.cert);
            EXPECT_EQ(lines, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "Download manager: TLS failed for " + url + ": ";
        EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
        if (c.namesBundle) {
            EXPECT_NE(lines[0].find(bundle), std::string::npos) << lines[0];
        }
    }
    // Restores the bundle and certificate that the suite began with, for the tests after this one.
    kivotest::WriteAll(bundle, caText);
    standIn_->useCertificate("good");
}

// A connection kept from an earlier session was verified against the bundle of its day: once
// the file changes, the next transfer connects anew.
TEST_F(HttpsTest, AKeptConnectionEndsWhenTheBundleChanges) {
    standIn_->useCertificate("good");
    const std::string bundle = std::string(kSystemCerts) + "/ca-certificates.crt";
    const std::string caText = kivotest::ReadAll(standIn_->caFile());
    // Fetches in a new session and returns the "peer" number the service recorded for that
    // request. It returns -1 unless exactly one record exists and holds the field.
    auto peerOf = [&](const char *name) {
        const std::string url = standIn_->https(std::string("/body?b=") + name + "%0A");
        UpdComSession *session = nullptr;
        EXPECT_EQ(UpdComSessionCreate(&session, &callback_, &settings_), 0);
        char buffer[UPDCOM_DOWNLOAD_BUFFER] = {};
        EXPECT_EQ(UpdComSessionDownload(session, url.c_str(), buffer), 0);
        EXPECT_EQ(UpdComSessionDestroy(&session), 0);
        std::vector<std::string> seen = standIn_->recorded(url, 1);
        const std::string key = "\"peer\": ";
        size_t at = seen.size() == 1 ? seen[0].find(key) : std::string::npos;
        return at == std::string::npos ? -1 : std::atoi(seen[0].c_str() + at + key.size());
    };
    const int first = peerOf("kept-1");
    ASSERT_GT(first, 0);
    // The same peer for a second session shows that the kept connection was reused.
    EXPECT_EQ(peerOf("kept-2"), first);
    kivotest::WriteAll(bundle, caText); // the same certificates, but a new file
    const int after = peerOf("kept-3");
    ASSERT_GT(after, 0);
    // A different peer after the rewrite shows that the kept connection was not used again.
    EXPECT_NE(after, first);
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

} // namespace
