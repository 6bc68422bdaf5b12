// A histogram of durations with fixed buckets: constant memory however many values it takes, and
// buckets that an exporter can read as they are (cumulative counts per upper bound).
//
// The buckets are log-linear: every power of two from 1/16 ms to 2^17 ms (about 131 s) is split
// into 4 equal steps, so a bucket is at most 25% wide and a quantile read from it is within about
// 12% of the true value. Values below the first bound share the first bucket; values above the
// last share an overflow bucket whose upper bound is infinite; the worst value is kept exactly.
// Every device has one (its round times), so it is kept small: of the 86 counts of 32 bits only
// the run from the lowest bucket used to the highest is stored (a device's round times fall in
// a handful of neighbouring buckets: 24 bytes where all would take 344), grown as values land
// outside it. Each count stops at its maximum rather than wrapping (at one value a millisecond
// that is 49 days of a single bucket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class DurationHistogram {
public:
    static constexpr int kLowestExponent = -4;  // 2^-4 ms = 62.5 µs
    static constexpr int kHighestExponent = 17;
    static constexpr std::size_t kStepsPerOctave = 4;
    // Finite buckets, then the overflow bucket.
    static constexpr std::size_t kFiniteBuckets =
        (kHighestExponent - kLowestExponent) * kStepsPerOctave + 1;
    static constexpr std::size_t kBuckets = kFiniteBuckets + 1;

    DurationHistogram() = default;
    DurationHistogram(const DurationHistogram& other);
    DurationHistogram& operator=(const DurationHistogram& other);
    DurationHistogram(DurationHistogram&&) noexcept = default;
    DurationHistogram& operator=(DurationHistogram&&) noexcept = default;

    // The upper bound of bucket i, in milliseconds; infinity for the overflow bucket. A value v
    // is in the first bucket whose bound is >= v.
    static double UpperBoundMs(std::size_t i);
    // The bucket a value falls in.
    static std::size_t BucketOf(double ms);

    void Add(double ms);

    uint64_t count() const { return count_; }
    uint64_t BucketCount(std::size_t i) const
    {
        return i >= first_ && i - first_ < stored_ ? counts_[i - first_] : 0;
    }
    // Buckets held in memory, from the lowest used to the highest (and a few beside them).
    std::size_t stored_buckets() const { return stored_; }
    // Sum of every value added, for a mean or an exporter's "_sum".
    double sum_ms() const { return sum_ms_; }
    // Exact, not from the buckets.
    std::optional<double> MaxMs() const;
    // The q-quantile (0..1), interpolated within its bucket; nothing when empty.
    std::optional<double> QuantileMs(double q) const;
    // Values at or below ms, counted by whole buckets: exact when ms is a bucket bound.
    uint64_t CountAtMost(double ms) const;

private:
    static_assert(kBuckets <= 255, "bucket numbers fit a byte");
    // Makes room for bucket i.
    void Cover(std::size_t i);

    std::unique_ptr<uint32_t[]> counts_;  // buckets first_ .. first_ + stored_ - 1
    uint8_t first_ = 0;
    uint8_t stored_ = 0;
    uint64_t count_ = 0;
    double sum_ms_ = 0.0;
    double max_ms_ = 0.0;
};
