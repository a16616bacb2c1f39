// The record of what the service accepted, when the disk refuses a write.
#include "TestUtil.h"
#include "UpdaterLan.h"
#include "UpdaterUpdate.h"

#include <apr_strings.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kivotest;

namespace {

// The inode of path, 0 when it is missing: a file that was written again is a new one.
ino_t InodeOf(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

class CommitTest : public PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        ctx_.pool = pool_;
        ctx_.listener.naWakeFd = -1;
        ctx_.listener.naEventFd = -1;
        ASSERT_EQ(UpdComLogCreate(&ctx_.log, dir_.file("kivo.log").c_str(), pool_,
                                  UPDATER_LOG_SIZE_LIMIT, 0, UPDCOM_LOG_FATAL),
                  0);
        // kivo.mac and kivo.cache in a directory that does not exist yet: every write fails
        // until it does.
        ctx_.macFilePath = apr_pstrdup(pool_, dir_.file("data/kivo.mac").c_str());
        ctx_.cacheFilePath = apr_pstrdup(pool_, dir_.file("data/kivo.cache").c_str());
        PublishedDevice device;
        device.mac = "02:00:00:00:00:01";
        device.ipv6 = "2001:db8:1::2";
        UpdaterUtilsAddMacIp(&device, device.ipv6);
        published_.hostIpv4 = "192.0.2.10";
        published_.hostIpv6 = "2001:db8::10";
        published_.devices.push_back(device);
    }
    void TearDown() override {
        if (ctx_.log != nullptr) {
            UpdComLogClose(ctx_.log);
            ctx_.log = nullptr;
        }
        PoolTest::TearDown();
    }

    // One iteration's end as the cycle runs it: the device list's state, then the commit.
    int CommitMacs(UpdaterListState list) {
        return UpdaterUtilsCommitMacs(&ctx_, published_, list, &macWritten_, pool_);
    }
    int CommitCache() {
        return UpdaterUtilsCommitHostAddresses(&ctx_, published_, &cacheWritten_, pool_);
    }

    TempDir dir_;
    UpdaterContext ctx_{};
    Published published_;
    // What the process last wrote, as the handle keeps it.
    std::string macWritten_;
    std::string cacheWritten_;
};

TEST_F(CommitTest, FailedMacFileWriteIsRetriedUntilItSucceeds) {
    EXPECT_NE(CommitMacs(UpdaterListState::Fresh), 0);
    EXPECT_EQ(macWritten_, "") << "a failed write counts as written";
    // Nothing changes in the next iterations, but the file still holds the old record.
    EXPECT_NE(CommitMacs(UpdaterListState::Held), 0);
    EXPECT_EQ(macWritten_, "");
    ASSERT_EQ(mkdir(dir_.file("data").c_str(), 0700), 0);
    // A failed device-list query leaves a stand-in list: never written over the file.
    EXPECT_EQ(CommitMacs(UpdaterListState::Unknown), 0);
    EXPECT_NE(access(ctx_.macFilePath, F_OK), 0);
    EXPECT_EQ(CommitMacs(UpdaterListState::Held), 0);
    const std::string record = "02:00:00:00:00:01;2001:db8:1::2;none\n";
    EXPECT_EQ(ReadAll(ctx_.macFilePath), record);
    EXPECT_EQ(macWritten_, record);
    // Written once: an unchanged iteration leaves it alone again.
    const ino_t inode = InodeOf(ctx_.macFilePath);
    EXPECT_EQ(CommitMacs(UpdaterListState::Held), 0);
    EXPECT_EQ(InodeOf(ctx_.macFilePath), inode) << "rewritten although nothing changed";
}

TEST_F(CommitTest, FailedCacheFileWriteIsRetriedUntilItSucceeds) {
    EXPECT_NE(CommitCache(), 0);
    EXPECT_EQ(cacheWritten_, "") << "a failed write counts as written";
    EXPECT_NE(CommitCache(), 0);
    ASSERT_EQ(mkdir(dir_.file("data").c_str(), 0700), 0);
    EXPECT_EQ(CommitCache(), 0);
    EXPECT_EQ(ReadAll(ctx_.cacheFilePath), "192.0.2.10;2001:db8::10");
    EXPECT_EQ(cacheWritten_, "192.0.2.10;2001:db8::10");
    const ino_t inode = InodeOf(ctx_.cacheFilePath);
    EXPECT_EQ(CommitCache(), 0);
    EXPECT_EQ(InodeOf(ctx_.cacheFilePath), inode) << "rewritten although nothing changed";
}

} // namespace
