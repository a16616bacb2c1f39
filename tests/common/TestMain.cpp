#include "Updater.h"

#include <apr_general.h>
#include <gtest/gtest.h>

namespace {

// APR and the common library are started once for every test binary.
class AprEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(apr_initialize(), APR_SUCCESS);
        ASSERT_EQ(UpdComInit(), 0);
    }
    void TearDown() override {
        UpdComTerminate();
        apr_terminate();
    }
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new AprEnvironment);
    return RUN_ALL_TESTS();
}
