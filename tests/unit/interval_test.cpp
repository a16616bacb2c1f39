#include "Updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

// The sleep between iterations is measured on the monotonic clock and must not care where the
// wall clock stands; the ARM virtual machine runs this with the clock set past 2038 too.
TEST(IntervalTest, SleepLastsTheIntervalWhateverTheWallClockSays) {
    time_t wall = time(nullptr);
    ASSERT_NE(wall, static_cast<time_t>(-1));
    auto start = std::chrono::steady_clock::now();
    UpdaterSleep(1);
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, std::chrono::seconds(1));
    // Only a bound on a hang: a sleep taken from a wall clock in the wrong century never ends.
    EXPECT_LT(slept, std::chrono::seconds(60));
    EXPECT_GE(time(nullptr), wall + 1);
}

} // namespace
