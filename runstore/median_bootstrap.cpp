// The resampled median's distribution in closed form. Sort the sample x1 <= ... <= xn and count,
// for a resample, the draws that fall at or below index k: Binomial(n, k/n). For an odd n the
// median is the draw of rank (n+1)/2, so P(median <= xk) is that binomial's tail. For an even n
// it is the mean of the draws of rank h = n/2 and h+1; when they are xa < xb, exactly h draws lie
// in 1..a with at least one at a and the other n-h in b..n with at least one at b, which has the
// probability C(n,h) ((a/n)^h - ((a-1)/n)^h) (((n-b+1)/n)^(n-h) - ((n-b)/n)^(n-h)); the
// probability that both are xa is what remains of P(rank h is xa).
#include "runstore/median_bootstrap.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <utility>

namespace qxruns {
namespace {

double logChoose(int n, int k) {
  return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
}

// P(Binomial(n, p) >= k).
double binomialTail(int n, double p, int k) {
  if (k <= 0) return 1;
  if (k > n || p <= 0) return 0;
  if (p >= 1) return 1;
  // The first term in logarithms, the rest each from the one before.
  double term = std::exp(logChoose(n, k) + k * std::log(p) + (n - k) * std::log1p(-p));
  double sum = 0;
  for (int i = k; i <= n; ++i) {
    sum += term;
    term *= static_cast<double>(n - i) / (i + 1) * p / (1 - p);
  }
  return std::min(sum, 1.0);
}

// Sorts by value and merges equal values.
Discrete merged(std::vector<std::pair<double, double>> points) {
  std::sort(points.begin(), points.end());
  Discrete d;
  for (const auto& [value, prob] : points) {
    if (prob <= 0) continue;
    if (!d.values.empty() && d.values.back() == value) {
      d.probs.back() += prob;
    } else {
      d.values.push_back(value);
      d.probs.push_back(prob);
    }
  }
  return d;
}

}  // namespace

Discrete resampledMedian(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const int n = static_cast<int>(x.size());
  std::vector<std::pair<double, double>> points;
  if (n == 0) return {};
  // rankAtMost(h, k): P(the draw of rank h is at or below index k), k = 0..n.
  auto rankAtMost = [n](int h, int k) { return binomialTail(n, static_cast<double>(k) / n, h); };
  if (n % 2 == 1) {
    const int h = (n + 1) / 2;
    for (int a = 1; a <= n; ++a) {
      points.emplace_back(x[a - 1], rankAtMost(h, a) - rankAtMost(h, a - 1));
    }
    return merged(std::move(points));
  }
  const int h = n / 2;
  const double choose = std::exp(logChoose(n, h));
  auto lowPart = [&](int a) {
    return std::pow(static_cast<double>(a) / n, h) - std::pow(static_cast<double>(a - 1) / n, h);
  };
  auto highPart = [&](int b) {
    return std::pow(static_cast<double>(n - b + 1) / n, n - h) -
           std::pow(static_cast<double>(n - b) / n, n - h);
  };
  for (int a = 1; a <= n; ++a) {
    double split = 0;  // P(rank h is xa and rank h+1 is a later index)
    for (int b = a + 1; b <= n; ++b) {
      const double p = choose * lowPart(a) * highPart(b);
      split += p;
      points.emplace_back((x[a - 1] + x[b - 1]) / 2, p);
    }
    const double rankH = rankAtMost(h, a) - rankAtMost(h, a - 1);
    points.emplace_back(x[a - 1], std::max(0.0, rankH - split));
  }
  return merged(std::move(points));
}

MedianDifference::MedianDifference(const std::vector<double>& base,
                                   const std::vector<double>& now) {
  const Discrete b = resampledMedian(base);
  const Discrete n = resampledMedian(now);
  std::vector<std::pair<double, double>> points;
  if (b.values.size() * n.values.size() <= kExactPairs) {
    points.reserve(b.values.size() * n.values.size());
    for (std::size_t i = 0; i < b.values.size(); ++i) {
      for (std::size_t j = 0; j < n.values.size(); ++j) {
        points.emplace_back(n.values[j] - b.values[i], b.probs[i] * n.probs[j]);
      }
    }
  } else {
    exact_ = false;
    auto cumulativeOf = [](const Discrete& d) {
      std::vector<double> c(d.probs.size());
      std::partial_sum(d.probs.begin(), d.probs.end(), c.begin());
      return c;
    };
    const std::vector<double> cb = cumulativeOf(b), cn = cumulativeOf(n);
    auto draw = [](const Discrete& d, const std::vector<double>& c, double u) {
      const auto at = std::lower_bound(c.begin(), c.end(), u * c.back()) - c.begin();
      return d.values[std::min<std::size_t>(at, d.values.size() - 1)];
    };
    std::mt19937_64 random(20261218);  // fixed: the same figures give the same interval
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    points.reserve(kDraws);
    for (std::size_t i = 0; i < kDraws; ++i) {
      const double u = unit(random), v = unit(random);
      points.emplace_back(draw(n, cn, v) - draw(b, cb, u), 1.0 / kDraws);
    }
  }
  dist_ = merged(std::move(points));
  cumulative_.resize(dist_.probs.size());
  std::partial_sum(dist_.probs.begin(), dist_.probs.end(), cumulative_.begin());
}

double MedianDifference::below(double d) const {
  const auto at = std::upper_bound(dist_.values.begin(), dist_.values.end(), d);
  return at == dist_.values.begin() ? 0 : cumulative_[at - dist_.values.begin() - 1];
}

double MedianDifference::above(double d) const {
  const auto at = std::lower_bound(dist_.values.begin(), dist_.values.end(), d);
  if (at == dist_.values.end()) return 0;
  const std::size_t i = at - dist_.values.begin();
  return cumulative_.back() - (i == 0 ? 0 : cumulative_[i - 1]);
}

double MedianDifference::quantile(double p) const {
  if (dist_.values.empty()) return 0;
  const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), p);
  return dist_.values[std::min<std::size_t>(at - cumulative_.begin(), dist_.values.size() - 1)];
}

double MedianDifference::upperQuantile(double p) const {
  if (dist_.values.empty()) return 0;
  // The largest value whose upper tail P(difference >= value) is still at least p.
  for (std::size_t i = dist_.values.size(); i-- > 0;) {
    const double tail = cumulative_.back() - (i == 0 ? 0 : cumulative_[i - 1]);
    if (tail >= p) return dist_.values[i];
  }
  return dist_.values.front();
}

}  // namespace qxruns
