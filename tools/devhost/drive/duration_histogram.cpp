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

DurationHistogram::DurationHistogram(const DurationHistogram& other)
    : counts_(other.stored_ != 0 ? std::make_unique<uint32_t[]>(other.stored_) : nullptr),
      first_(other.first_),
      stored_(other.stored_),
      count_(other.count_),
      sum_ms_(other.sum_ms_),
      max_ms_(other.max_ms_)
{
    std::copy(other.counts_.get(), other.counts_.get() + other.stored_, counts_.get());
}

DurationHistogram& DurationHistogram::operator=(const DurationHistogram& other)
{
    if (this != &other) *this = DurationHistogram(other);
    return *this;
}

void DurationHistogram::Cover(std::size_t i)
{
    if (i >= first_ && i - first_ < stored_) return;
    // A little beside the bucket wanted, on the side it grew to, so that values around it do
    // not each take a copy; 6 counts are what the smallest block malloc hands out holds.
    constexpr std::size_t kMargin = 2;
    std::size_t lo = i > kMargin ? i - kMargin : 0;
    std::size_t hi = std::min(i + kMargin + 1, kBuckets - 1);
    if (stored_ == 0) {
        hi = std::min(std::max(hi, lo + 5), kBuckets - 1);
    } else {
        lo = std::min<std::size_t>(lo, first_);
        hi = std::max<std::size_t>(hi, first_ + stored_ - 1u);
        if (i > first_) lo = first_;  // grown upwards only
        if (i < first_) hi = first_ + stored_ - 1u;  // downwards only
    }
    const std::size_t n = hi - lo + 1;
    auto counts = std::make_unique<uint32_t[]>(n);  // zeroed
    if (stored_ != 0)
        std::copy(counts_.get(), counts_.get() + stored_, counts.get() + (first_ - lo));
    counts_ = std::move(counts);
    first_ = static_cast<uint8_t>(lo);
    stored_ = static_cast<uint8_t>(n);
}

void DurationHistogram::Add(double ms)
{
    const std::size_t i = BucketOf(ms);
    Cover(i);
    uint32_t& bucket = counts_[i - first_];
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
    for (std::size_t i = first_; i < first_ + std::size_t{stored_}; ++i) {
        const uint64_t n = counts_[i - first_];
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
    for (std::size_t i = first_; i < first_ + std::size_t{stored_} && UpperBoundMs(i) <= ms; ++i)
        n += counts_[i - first_];
    return n;
}
