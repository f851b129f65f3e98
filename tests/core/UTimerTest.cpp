/*
 * Checks the two timers against std::chrono::steady_clock and against each other. Readings are in
 * microseconds, and because no exact value can be expected, the tests take clock readings in a
 * fixed order around the timer calls and assert the bounds that follow from that order.
 */
#include "core/UTimer.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "core/Clock.h"
#include "core/PTimer.h"

namespace {

double MicrosecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

TEST(UTimer, MeasuresFromConstructionInMicroseconds)
{
    // Taken before both timers exist, while innerStart is taken after, so each timer's origin lies
    // between the two.
    const auto outerStart = std::chrono::steady_clock::now();
    Mox::UTimer utimer;
    Mox::PTimer ptimer;
    const auto innerStart = std::chrono::steady_clock::now();
    EXPECT_GE(utimer.Elapsed(), 0.0);
    EXPECT_LT(utimer.Elapsed(), 1e6);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const auto innerEnd = std::chrono::steady_clock::now();
    const double u = utimer.Elapsed();
    const double p = ptimer.Elapsed();
    const auto outerEnd = std::chrono::steady_clock::now();
    // Bracketed by an independent clock; 1 µs slack for rounding.
    for (double elapsed : {u, p}) {
        // The inner interval is the shortest possible true time and the outer one the longest.
        // Moving any clock reading across a timer call would break these bounds.
        EXPECT_GE(elapsed, MicrosecondsBetween(innerStart, innerEnd) - 1.0);
        EXPECT_LE(elapsed, MicrosecondsBetween(outerStart, outerEnd) + 1.0);
    }
}

TEST(UTimer, AgreesWithPTimerStartedAtTheSameMoment)
{
    Mox::UTimer utimer;
    Mox::PTimer ptimer;
    utimer.Start();
    ptimer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double p = ptimer.Elapsed();
    const double u = utimer.Elapsed();
    // p started after u and was read before it.
    EXPECT_LE(p, u + 1.0);
    // Allows 1 ms for the gaps between the neighbouring calls.
    EXPECT_NEAR(p, u, 1000.0);
}

TEST(UTimer, ResetRestartsTheMeasurement)
{
    Mox::UTimer utimer;
    Mox::PTimer ptimer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double beforeReset = utimer.Elapsed();
    utimer.Reset();
    ptimer.Reset();
    // beforeReset holds at least the 20 ms sleep, about 20000, so a restarted timer reads far
    // less.
    EXPECT_LT(utimer.Elapsed(), beforeReset);
    EXPECT_LT(ptimer.Elapsed(), beforeReset);
}

// Both read CLOCK_MONOTONIC, so they share an origin.
TEST(UTimer, NowSecondsIsTheMonotonicClock)
{
    const double before = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const double now = Mox::NowSeconds();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, before - 1e-6);
    EXPECT_LE(now, after + 1e-6);
    // One tick is one nanosecond.
    EXPECT_EQ(Mox::PerformanceFrequency(), 1000000000LL);
    EXPECT_GT(Mox::MonotonicNanoseconds(), 0);
}
