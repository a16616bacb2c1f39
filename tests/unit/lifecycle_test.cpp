// Start-up, one iteration and shutdown of the client core, twice in one process: what
// UpdaterInit makes, UpdaterTerminate frees, and nothing of the first run is left for the
// second to trip over.
#include "TestUtil.h"
#include "Updater.h"

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kivotest::ReadAll;
using kivotest::StandIn;
using kivotest::TempDir;
using kivotest::WriteAll;

constexpr const char *kDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69"; // md5("secret")

// The IPv6 endpoint sends kivo where nothing listens: the download manager reports that
// through the client's log callback at every iteration.
const std::string kServiceConfig =
    std::string(R"({"ipv4": "192.0.2.10", "ipv6": "2001:db8::10", "accounts": [{"host": )"
                R"("myhost", "digest": ")") +
    kDigest +
    R"(", "host_id": "h7", "macs": ["02:00:00:00:00:01"]}], "update_status": 200, )"
    R"("faults": {"ipv6": {"redirect": "http://127.0.0.1:9/"}}})";

size_t OpenDescriptors() {
    size_t count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

struct RunResult {
    int init = -1;
    int iteration = -1;
    int terminate = -1;
    bool handleCleared = false;
    std::string requests;
    std::string error;
};

// One life of the client core: UpdaterInit as "kivo -r" beside the files in dir, one
// iteration against the stand-in, UpdaterTerminate. On a thread of its own, in a network
// namespace of its own: start-up drops the calling thread's capabilities (the test's thread
// keeps them for the next run), and the instance lock's abstract name is per namespace.
RunResult RunOnce(const std::string &dir, bool sessionLeftToTerminate) {
    RunResult result;
    std::thread run([&] {
        if (unshare(CLONE_NEWNET) != 0 || kivotest::Sh("ip link set lo up") != 0) {
            result.error = "cannot make a network namespace";
            return;
        }
        StandIn standin(StandIn::Listen::ServicePorts);
        if (!standin.ok()) {
            result.error = "the stand-in did not start";
            return;
        }
        standin.configure(kServiceConfig);
        std::string program = dir + "/kivo";
        const char *args[] = {program.c_str(), "-r", "-l", "debug", nullptr};
        int argc = 4;
        const char *const *argv = args;
        UpdaterHandle handle{};
        result.init = UpdaterInit(&handle, &argc, &argv);
        if (result.init == 0) {
            if (UpdComSessionCreate(&handle.session, &handle.logCallback, &handle.updateData) ==
                0) {
                result.iteration = UpdaterRunIteration(&handle);
                if (!sessionLeftToTerminate) {
                    UpdComSessionDestroy(&handle.session);
                }
            }
        }
        result.terminate = UpdaterTerminate(&handle);
        result.handleCleared = handle.session == nullptr && handle.context.pool == nullptr &&
                               handle.context.log == nullptr && handle.iterationPool == nullptr &&
                               handle.listenerThread == nullptr && !handle.aprInitialized &&
                               !handle.commonInitialized;
        result.requests = standin.requests();
    });
    run.join();
    return result;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(LifecycleTest, InitIterationAndTerminateTwiceInOneProcess) {
    if (kivotest::UnderUserEmulation()) {
        GTEST_SKIP() << "user-mode emulation translates no neighbour messages";
    }
    if (!kivotest::InTestNamespace()) {
        if (kivotest::InCi()) {
            FAIL() << "needs the test namespace (run through ctest)";
        }
        GTEST_SKIP() << "needs the test namespace (run through ctest)";
    }
    // The change check's name answers "unchanged" from the hosts file.
    ASSERT_TRUE(kivotest::WriteHosts("1.1.1.1 h7.dyn.kivo.example\n"));
    TempDir dir;
    WriteAll(dir.file("kivo.cfg"), std::string("h7;") + kDigest + ";myhost");
    ASSERT_EQ(chmod(dir.file("kivo.cfg").c_str(), 0600), 0);

    testing::internal::CaptureStdout();
    RunResult first = RunOnce(dir.path(), false);
    size_t descriptorsAfterFirst = OpenDescriptors();
    std::string firstLog = ReadAll(dir.file("kivo.log"));
    // The second run leaves its session for UpdaterTerminate to destroy.
    RunResult second = RunOnce(dir.path(), true);
    size_t descriptorsAfterSecond = OpenDescriptors();
    testing::internal::GetCapturedStdout();
    kivotest::WriteHosts("");

    for (const RunResult *r : {&first, &second}) {
        SCOPED_TRACE(r == &first ? "first run" : "second run");
        ASSERT_EQ(r->error, "");
        EXPECT_EQ(r->init, 0);
        EXPECT_EQ(r->terminate, 0);
        EXPECT_TRUE(r->handleCleared);
        EXPECT_EQ(Count(r->requests, "\"kind\": \"ipv4\""), 1u) << r->requests;
    }
    // The first run publishes the detected address; the second finds it in kivo.cache.
    EXPECT_EQ(first.iteration, 0);
    EXPECT_EQ(Count(first.requests, "\"kind\": \"update\""), 1u) << first.requests;
    EXPECT_EQ(second.iteration, UPDATER_NOTHING_TO_UPDATE);
    EXPECT_EQ(Count(second.requests, "\"kind\": \"update\""), 0u) << second.requests;
    EXPECT_EQ(ReadAll(dir.file("kivo.cache")), "192.0.2.10;none");

    std::string log = ReadAll(dir.file("kivo.log"));
    ASSERT_GT(log.size(), firstLog.size());
    std::string secondLog = log.substr(firstLog.size());
    // The download manager's report went through the log callback in both runs.
    const std::string report = "ERROR Download manager: Connection failed for ";
    EXPECT_EQ(Count(firstLog, report), 1u) << firstLog;
    EXPECT_EQ(Count(secondLog, report), 1u) << secondLog;
    EXPECT_EQ(Count(firstLog, "INFO Update Successfull"), 1u) << firstLog;
    EXPECT_EQ(Count(secondLog, "INFO The host doesn't need to be updated"), 1u) << secondLog;
    // The log file, the listener's wake-up descriptor and the rest are closed again; only
    // the instance lock (its file and its socket) stays held for the process's life.
    EXPECT_LE(descriptorsAfterSecond, descriptorsAfterFirst + 2);
    std::printf("descriptors after the first run %zu, after the second %zu\n",
                descriptorsAfterFirst, descriptorsAfterSecond);
}

} // namespace
