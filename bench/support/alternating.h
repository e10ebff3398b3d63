// Two sides measured in alternating order (which goes first alternates too),
// summed up as the ratio of their medians with the smallest and largest
// ratio of one round's pair.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace velmar::bench {

inline double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

struct Alternated {
  std::vector<double> side, reference;  // one sample of each per round
  double side_median() const { return median(side); }
  double reference_median() const { return median(reference); }
  double ratio() const { return side_median() / reference_median(); }
  double min_ratio() const { return extreme_ratio(false); }
  double max_ratio() const { return extreme_ratio(true); }

 private:
  double extreme_ratio(bool largest) const {
    double found = side[0] / reference[0];
    for (std::size_t i = 1; i < side.size(); ++i) {
      const double r = side[i] / reference[i];
      found = largest ? std::max(found, r) : std::min(found, r);
    }
    return found;
  }
};

// Runs `rounds` rounds of both measurements, the side first in even rounds
// and the reference first in odd ones.
inline Alternated alternate(int rounds, const std::function<double()>& side,
                            const std::function<double()>& reference) {
  Alternated out;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      out.side.push_back(side());
      out.reference.push_back(reference());
    } else {
      out.reference.push_back(reference());
      out.side.push_back(side());
    }
  }
  return out;
}

}  // namespace velmar::bench
