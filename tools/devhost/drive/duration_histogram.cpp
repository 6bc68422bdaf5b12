#include "drive/duration_histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr std::size_t kOverflow = DurationHistogram::kFiniteBuckets;

double LowerBoundMs(std::size_t i)
{
    return i == 0 ? 0.0 : DurationHistogram::UpperBoundMs(i - 1);
}

}  // namespace

double DurationHistogram::UpperBoundMs(std::size_t i)
{
    if (i == 0) return std::ldexp(1.0, kLowestExponent);
    if (i >= kOverflow) return std::numeric_limits<double>::infinity();
    const std::size_t k = i - 1;
    const int exponent = kLowestExponent + static_cast<int>(k / kStepsPerOctave);
    const double step = static_cast<double>(k % kStepsPerOctave + 1) / kStepsPerOctave;
    return std::ldexp(1.0 + step, exponent);
}

std::size_t DurationHistogram::BucketOf(double ms)
{
    // Written so that NaN and negative values land in the first bucket.
    if (!(ms > std::ldexp(1.0, kLowestExponent))) return 0;
    if (ms > std::ldexp(1.0, kHighestExponent)) return kOverflow;
    int exp = 0;
    const double mantissa = std::frexp(ms, &exp);  // ms = mantissa * 2^exp, mantissa in [0.5, 1)
    const int octave = exp - 1;                    // ms in [2^octave, 2^(octave + 1))
    const double fraction = mantissa * 2.0;        // [1, 2)
    // The first step whose bound 1 + j/steps is at or above the fraction; j == 0 only for an exact
    // power of two, which is the top bound of the octave below.
    const auto j = static_cast<std::size_t>(std::ceil((fraction - 1.0) * kStepsPerOctave));
    const std::size_t index =
        1 + static_cast<std::size_t>(octave - kLowestExponent) * kStepsPerOctave + j - 1;
    return std::min(index, kOverflow);
}

void DurationHistogram::Add(double ms)
{
    uint32_t& bucket = buckets_[BucketOf(ms)];
    if (bucket != std::numeric_limits<uint32_t>::max()) ++bucket;
    ++count_;
    if (ms > 0.0) sum_ms_ += ms;
    if (count_ == 1 || ms > max_ms_) max_ms_ = ms;
}

std::optional<double> DurationHistogram::MaxMs() const
{
    if (count_ == 0) return std::nullopt;
    return max_ms_;
}

std::optional<double> DurationHistogram::QuantileMs(double q) const
{
    if (count_ == 0) return std::nullopt;
    q = std::clamp(q, 0.0, 1.0);
    // The rank of the value wanted, 1-based.
    const double rank = std::max(1.0, std::ceil(q * static_cast<double>(count_)));
    uint64_t before = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        const uint64_t n = buckets_[i];
        if (n == 0 || static_cast<double>(before + n) < rank) {
            before += n;
            continue;
        }
        if (i == kOverflow) return max_ms_;
        const double lower = LowerBoundMs(i);
        const double upper = UpperBoundMs(i);
        // The value of that rank taken at the middle of its share of the bucket.
        const double within =
            (rank - static_cast<double>(before) - 0.5) / static_cast<double>(n);
        return std::min(lower + (upper - lower) * within, max_ms_);
    }
    return max_ms_;
}

uint64_t DurationHistogram::CountAtMost(double ms) const
{
    uint64_t n = 0;
    for (std::size_t i = 0; i < kBuckets && UpperBoundMs(i) <= ms; ++i) n += buckets_[i];
    return n;
}
