// Keeps the time per iteration of each benchmark, by a key the caller
// chooses; where there are repetitions, their median stands for the key.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>

namespace pmd5::bench {

class median_times {
 public:
  using run = benchmark::BenchmarkReporter::Run;

  // A single run or the median of repetitions; not an error, nor another
  // aggregate such as the mean.
  static bool counts(const run& r) {
    return !r.error_occurred &&
           (r.run_type != run::RT_Aggregate || r.aggregate_name == "median");
  }

  void record(const std::string& key, const run& r) {
    const bool median = r.run_type == run::RT_Aggregate;
    if (median || !from_median_.contains(key)) {
      times_[key] = r.GetAdjustedRealTime();
    }
    if (median) {
      from_median_.insert(key);
    }
  }

  [[nodiscard]] const std::map<std::string, double>& times() const {
    return times_;
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> from_median_;
};

}  // namespace pmd5::bench
