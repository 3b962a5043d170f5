#pragma once
// A console reporter that also keeps the fastest repetition of each benchmark (the least
// disturbed on a shared machine), for the summary lines a benchmark prints beside its baseline.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vz_bench {

class BestOfReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
      const std::string name = r.run_name.function_name;
      auto it = best_.find(name);
      if (it == best_.end() || seconds < it->second) best_[name] = seconds;
    }
  }
  // MiB/s of the fastest repetition when each iteration handles `bytes`; 0 if it did not run.
  double mibps(const std::string& name, double bytes) const {
    auto it = best_.find(name);
    return it == best_.end() || it->second <= 0 ? 0 : (bytes / double(1 << 20)) / it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace vz_bench
