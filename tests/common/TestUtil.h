// Helpers shared by the unit and kernel tests.
#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>

namespace kivotest {

// True under qemu's user-mode emulation (tools/arm.sh), which translates no neighbour
// messages: a test that dumps a neighbour table skips there and runs on the ARM kernel.
bool UnderUserEmulation();

// Runs a shell command; returns its exit status (-1 when it could not run).
int Sh(const std::string &command);
// Runs a shell command and returns its standard output.
std::string ShOut(const std::string &command);

// True when the test runs in CI (CI=true): a missing privilege then fails instead of skipping.
bool InCi();

// True inside the namespace that tests/common/nsrun.sh prepared: a private /tmp/kivonet and
// our own hosts file over /etc/hosts. Tests that mount, bind port 80 or edit the hosts file
// run only then, so that they can never touch the machine.
bool InTestNamespace();

// The lines nsrun.sh puts in the hosts file: the service's names lead to loopback.
extern const char *const kBaseHosts;
// Rewrites the hosts file in place as kBaseHosts followed by extra; false when not
// InTestNamespace() (nothing written then).
bool WriteHosts(const std::string &extra);

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string ReadAll(const std::string &path);
void WriteAll(const std::string &path, const std::string &data);

// A fresh APR pool per test.
class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS); }
    void TearDown() override { apr_pool_destroy(pool_); }
    apr_pool_t *pool_ = nullptr;
};

// The stand-in update service (tests/standin/standin.py) on loopback, controlled through
// the JSON file config.json in its state directory and recording every request it answers
// in requests.jsonl. Needs the test to run in a private network namespace (CTest does so).
class StandIn {
  public:
    enum class Listen {
        Ephemeral,   // 127.0.0.1 at a port of the kernel's choice
        ServicePorts // 127.0.0.1:80 and [::1]:80, where the program's own URLs lead
    };
    // Starts the stand-in. ServicePorts needs InTestNamespace() and fails (ok() false)
    // outside it.
    explicit StandIn(Listen where = Listen::Ephemeral);
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
    bool ok() const { return pid_ > 0 && port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string &path) const; // "http://127.0.0.1:<port><path>"
    void configure(const std::string &json);        // replaces config.json
    std::string requests() const;                   // contents of requests.jsonl

  private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
};

} // namespace kivotest
