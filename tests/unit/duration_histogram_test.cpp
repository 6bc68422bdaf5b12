// The fixed-bucket histogram behind round times and start lateness: bucket bounds, quantiles
// close to the exact ones, and a size that does not grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "drive/duration_histogram.h"
#include "drive/round_stats.h"

namespace {

using H = DurationHistogram;

// Upper bounds are inclusive: a value equal to a bound stays in that bucket, and the next larger
// double already belongs to the next one. The loop stops one short because each step also reads
// bound i + 1.
TEST(DurationHistogram, BucketsRiseAndEachBoundFallsInItsOwnBucket)
{
    for (std::size_t i = 0; i + 1 < H::kBuckets; ++i) {
        SCOPED_TRACE(i);
        const double bound = H::UpperBoundMs(i);
        EXPECT_LT(bound, H::UpperBoundMs(i + 1));
        EXPECT_EQ(H::BucketOf(bound), i);
        EXPECT_EQ(H::BucketOf(std::nextafter(bound, 1e30)), i + 1);
        // Bucket 0 has no bucket below it, and i - 1 would wrap around there.
        if (i > 0) {
            // No bucket is wider than a quarter of its lower bound.
            const double lower = H::UpperBoundMs(i - 1);
            // A bucket starting at 16 ms, say, may end at 20 ms at most. The tiny addend only
            // absorbs rounding.
            EXPECT_LE(bound - lower, lower / 4.0 + 1e-12);
        }
    }
    EXPECT_TRUE(std::isinf(H::UpperBoundMs(H::kBuckets - 1)));
    EXPECT_EQ(H::UpperBoundMs(0), 0.0625);
    EXPECT_EQ(H::UpperBoundMs(H::kFiniteBuckets - 1), 131072.0);
}

TEST(DurationHistogram, OddValuesLandInTheEndBuckets)
{
    struct Case {
        double ms;
        std::size_t bucket;
    };
    // NaN compares false with everything, so a search by comparison could leave it at either end;
    // bucket 0 is the rule.
    for (const Case c : {Case{0.0, 0}, Case{-5.0, 0}, Case{std::nan(""), 0}, Case{0.01, 0},
                         Case{1e9, H::kBuckets - 1}, Case{INFINITY, H::kBuckets - 1}}) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(H::BucketOf(c.ms), c.bucket);
    }
}

TEST(DurationHistogram, QuantilesStayCloseToTheExactOnes)
{
    struct Case {
        const char* name;
        std::function<double(std::mt19937&)> draw;
    };
    // In the last case a quarter of the draws lie at 500 to 599 and the rest at 2.00 to 2.99, so
    // the median falls in the low cluster and the two upper quantiles in the high one.
    const std::vector<Case> cases = {
        {"uniform 10..30 ms", [](std::mt19937& g) { return std::uniform_real_distribution<>(10, 30)(g); }},
        {"log-normal around 20 ms", [](std::mt19937& g) { return std::lognormal_distribution<>(3.0, 0.5)(g); }},
        {"two clusters", [](std::mt19937& g) { return g() % 4 == 0 ? 500.0 + g() % 100 : 2.0 + (g() % 100) / 100.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 gen(7);
        H h;
        std::vector<double> values;
        for (int i = 0; i < 20001; ++i) {
            const double v = c.draw(gen);
            values.push_back(v);
            h.Add(v);
        }
        std::sort(values.begin(), values.end());
        for (const double q : {0.5, 0.95, 0.99}) {
            SCOPED_TRACE(q);
            // Nearest rank, counted from one: for q = 0.5 and 20001 values, ceil(10000.5) is
            // 10001, so index 10000, the middle value.
            const double exact = values[static_cast<std::size_t>(std::ceil(q * values.size())) - 1];
            ASSERT_TRUE(h.QuantileMs(q));
            // The tolerance is relative: an exact 20 ms allows 2.6 ms, about half the widest
            // bucket permitted there.
            EXPECT_NEAR(*h.QuantileMs(q), exact, exact * 0.13);
        }
        // Compared exactly, so the maximum has to be the value added, not a bucket's bound.
        EXPECT_EQ(*h.MaxMs(), values.back());
        EXPECT_EQ(h.count(), values.size());
    }
}

TEST(DurationHistogram, AnEmptyOneHasNoQuantileAndOneValueIsItsOwnMedian)
{
    H h;
    EXPECT_FALSE(h.QuantileMs(0.5));
    EXPECT_FALSE(h.MaxMs());
    h.Add(20.1);
    EXPECT_DOUBLE_EQ(*h.QuantileMs(0.5), 20.1);
    EXPECT_DOUBLE_EQ(*h.MaxMs(), 20.1);
}

TEST(DurationHistogram, CountsAtOrBelowABoundAreExact)
{
    H h;
    for (const double v : {0.5, 1.0, 1.1, 2.0, 3.0, 100.0, 2e6}) h.Add(v);
    // At most 1.0 are 0.5 and 1.0 itself; 1.1 and 2.0 make it four at 2.0. Only 2e6 lies above the
    // last finite bound, so it is counted at infinity alone.
    EXPECT_EQ(h.CountAtMost(1.0), 2u);
    EXPECT_EQ(h.CountAtMost(2.0), 4u);
    EXPECT_EQ(h.CountAtMost(131072.0), 6u);
    EXPECT_EQ(h.CountAtMost(INFINITY), 7u);
    uint64_t in_buckets = 0;
    for (std::size_t i = 0; i < H::kBuckets; ++i) in_buckets += h.BucketCount(i);
    EXPECT_EQ(in_buckets, 7u);
    EXPECT_DOUBLE_EQ(h.sum_ms(), 0.5 + 1.0 + 1.1 + 2.0 + 3.0 + 100.0 + 2e6);
}

// Only the run of buckets in use is held: values that land below it, above it and inside it
// (in any order) are counted where a full array would count them, and a copy counts alike.
TEST(DurationHistogram, HoldsOnlyTheBucketsInUseAndCountsAsAFullArrayWould)
{
    struct Case {
        const char* name;
        std::vector<double> values;
    };
    // Rising values make the held run grow upwards, falling ones downwards; with both ends first,
    // the later values land inside a run that already spans them.
    const std::vector<Case> cases = {
        {"clustered", {2.0, 2.1, 2.5, 1.9, 2.2}},
        {"rising", {0.01, 0.3, 4.0, 90.0, 7000.0, 2e6}},
        {"falling", {2e6, 7000.0, 90.0, 4.0, 0.3, 0.01}},
        {"both ends first", {131072.0, 0.0625, 5.0, 1e9, 0.0, 20.0}},
        {"one of each bucket", {}},
    };
    for (const Case& c : cases) {
        std::vector<double> values = c.values;
        // An empty list stands for one value per bucket: each finite bound, which falls in its own
        // bucket, and 1e12 for the last.
        if (values.empty())
            for (std::size_t i = 0; i < H::kBuckets; ++i)
                values.push_back(i + 1 < H::kBuckets ? H::UpperBoundMs(i) : 1e12);
        H h;
        std::vector<uint64_t> expected(H::kBuckets, 0);
        for (const double v : values) {
            h.Add(v);
            ++expected[H::BucketOf(v)];
        }
        const H copy = h;
        // The target already holds a value, so assignment must replace its buckets; a leftover
        // count for 3.0 would show below.
        H assigned;
        assigned.Add(3.0);
        assigned = h;
        for (std::size_t i = 0; i < H::kBuckets; ++i) {
            EXPECT_EQ(h.BucketCount(i), expected[i]) << c.name << ", bucket " << i;
            EXPECT_EQ(copy.BucketCount(i), expected[i]) << c.name << ", bucket " << i;
            EXPECT_EQ(assigned.BucketCount(i), expected[i]) << c.name << ", bucket " << i;
        }
        EXPECT_EQ(copy.count(), h.count()) << c.name;
        EXPECT_EQ(copy.QuantileMs(0.5), h.QuantileMs(0.5)) << c.name;
        EXPECT_LE(h.stored_buckets(), H::kBuckets) << c.name;
    }
    H clustered;
    // Values run from 2.0 to 2.6, so storage follows their range, not the 10000 additions.
    for (int i = 0; i < 10000; ++i) clustered.Add(2.0 + (i % 7) * 0.1);
    EXPECT_LE(clustered.stored_buckets(), 6u);
    EXPECT_EQ(H().stored_buckets(), 0u);
}

TEST(RoundStats, KeepsAFixedSizeAndCountsOnlyCompletedRoundsInTheTimes)
{
    static_assert(sizeof(RoundStats) <= 400, "a device's round statistics stay small");
    RoundStats s;
    // Even calls complete in 20 ms, odd ones fail after 500 ms. A worst round of 20 shows that no
    // failed call got into the times.
    for (int i = 0; i < 100000; ++i) s.AddCall(i % 2 == 0 ? 20.0 : 500.0, i % 2 == 0);
    EXPECT_EQ(s.calls(), 100000u);
    EXPECT_EQ(s.completed(), 50000u);
    EXPECT_EQ(s.rounds().count(), 50000u);
    EXPECT_DOUBLE_EQ(*s.WorstRoundMs(), 20.0);
    EXPECT_NEAR(*s.MedianRoundMs(), 20.0, 2.5);
    EXPECT_NE(SummaryLine(1001, s, std::nullopt, "").find(
                  "device 1001: 100000 calls, 50000 rounds completed, round time median "),
              std::string::npos);
}

}  // namespace
