// The record of what the service accepted, when the disk refuses a write.
#include "TestUtil.h"
#include "UpdaterLan.h"

#include <apr_hash.h>
#include <apr_strings.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kivotest;

namespace {

class CommitTest : public PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        ctx_.pool = pool_;
        ctx_.naWakeFd = -1;
        ctx_.naEventFd = -1;
        ctx_.macCache = apr_hash_make(pool_);
        ctx_.modMacArray = apr_array_make(pool_, 4, sizeof(MacEntry));
        ASSERT_EQ(UpdComLogCreate(&ctx_.log, dir_.file("kivo.log").c_str(), pool_,
                                  UPDATER_LOG_SIZE_LIMIT, 0, UPDCOM_LOG_FATAL),
                  0);
        // kivo.mac in a directory that does not exist yet: every write fails until it does.
        ctx_.macFilePath = apr_pstrdup(pool_, dir_.file("data/kivo.mac").c_str());
        auto *e = static_cast<MacEntry *>(apr_array_push(ctx_.modMacArray));
        *e = MacEntry{};
        UpdaterUtilsSetString(&e->mac, "02:00:00:00:00:01");
        UpdaterUtilsSetString(&e->ipv6, "2001:db8:1::2");
        UpdaterUtilsSetString(&e->ipv4, "none");
        e->ipv6Changed = 1;
    }
    void TearDown() override {
        UpdaterUtilsFreeMacArray(ctx_.modMacArray);
        PoolTest::TearDown();
    }

    // One iteration's end as the cycle runs it: the device step's verdict, then the commit.
    int Commit(bool due, bool listFailed) {
        ctx_.macFileDue = due;
        ctx_.macListFailed = listFailed;
        return UpdaterUtilsCommitMacs(&ctx_, pool_);
    }

    TempDir dir_;
    UpdaterContext ctx_{};
};

TEST_F(CommitTest, FailedMacFileWriteIsRetriedUntilItSucceeds) {
    EXPECT_NE(Commit(true, false), 0);
    // Nothing changes in the next iterations, but the file still holds the old record.
    EXPECT_NE(Commit(false, false), 0);
    ASSERT_EQ(mkdir(dir_.file("data").c_str(), 0700), 0);
    // A failed device-list query leaves a stand-in list: never written over the file.
    EXPECT_EQ(Commit(false, true), 0);
    EXPECT_NE(access(ctx_.macFilePath, F_OK), 0);
    EXPECT_EQ(Commit(false, false), 0);
    EXPECT_EQ(ReadAll(ctx_.macFilePath), "02:00:00:00:00:01;2001:db8:1::2;none\n");
    // Written once: an unchanged iteration leaves it alone again.
    ASSERT_EQ(unlink(ctx_.macFilePath), 0);
    EXPECT_EQ(Commit(false, false), 0);
    EXPECT_NE(access(ctx_.macFilePath, F_OK), 0);
}

} // namespace
