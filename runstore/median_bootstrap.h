// The bootstrap of the difference of two medians, computed rather than sampled: the exact
// distribution of each side's resampled median, and from the two the distribution of the new
// side's minus the base side's. Used by compareRuns for its confidence intervals. Pure values;
// thread-safe.
#pragma once

#include <vector>

namespace qxruns {

// A discrete distribution: values ascending, each with its probability (summing to 1).
struct Discrete {
  std::vector<double> values;
  std::vector<double> probs;
};

// The exact distribution of the median of n draws with replacement from `sample` (n its size,
// at least 1): what an infinite number of bootstrap rounds would give. For an even n the median
// is the mean of the two middle draws, as median() takes it.
Discrete resampledMedian(std::vector<double> sample);

// The bootstrap distribution of median(now*) - median(base*), the two sides resampled
// independently. Exact while the two medians have at most kExactPairs pairs of values (5 repeats a
// side have 25); beyond that it is kDraws pairs drawn from the two exact distributions with a fixed
// seed, so the same figures always give the same interval.
class MedianDifference {
 public:
  static constexpr std::size_t kExactPairs = 250000;
  static constexpr std::size_t kDraws = 200000;

  MedianDifference(const std::vector<double>& base, const std::vector<double>& now);

  double below(double d) const;          // P(difference <= d)
  double above(double d) const;          // P(difference >= d)
  double quantile(double p) const;       // the smallest difference d with P(difference <= d) >= p
  double upperQuantile(double p) const;  // the largest d with P(difference >= d) >= p
  bool exact() const { return exact_; }

 private:
  Discrete dist_;
  std::vector<double> cumulative_;  // cumulative_[i] = P(difference <= dist_.values[i])
  bool exact_ = true;
};

}  // namespace qxruns
