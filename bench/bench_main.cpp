// Runs every benchmark, then prints the short table the README quotes: the
// buffer path against memcpy (a ratio from runs interleaved in one process,
// since absolute times drift on a shared machine), the heap allocations on
// that path, and the cost of each call.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "benchmarks.h"

namespace kvq::bench {
namespace {

double Nanoseconds(const benchmark::BenchmarkReporter::Run &run) {
  double t = run.GetAdjustedRealTime();
  switch (run.time_unit) {
    case benchmark::kSecond: return t * 1e9;
    case benchmark::kMillisecond: return t * 1e6;
    case benchmark::kMicrosecond: return t * 1e3;
    case benchmark::kNanosecond: return t;
  }
  return t;
}

struct Figures {
  std::vector<double> nanoseconds;  // one per repetition
  double allocations = 0;
  bool failed = false;

  double Min() const {
    return nanoseconds.empty() ? 0 : *std::min_element(nanoseconds.begin(), nanoseconds.end());
  }
  double Max() const {
    return nanoseconds.empty() ? 0 : *std::max_element(nanoseconds.begin(), nanoseconds.end());
  }
  double Median() const {
    std::vector<double> sorted = nanoseconds;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    if (n == 0) return 0;
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
};

// Shows the usual console report on stderr and keeps every repetition.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(OO_Tabular) { SetOutputStream(&std::cerr); }

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Figures &f = figures_[Key(run.run_name.function_name, run.run_name.args)];
      if (run.error_occurred) {
        f.failed = true;
        continue;
      }
      f.nanoseconds.push_back(Nanoseconds(run));
      if (auto it = run.counters.find(kAllocationsCounter); it != run.counters.end()) {
        f.allocations = std::max(f.allocations, it->second.value);
      }
    }
  }

  static std::string Key(const std::string &name, const std::string &args) {
    return args.empty() ? name : name + "/" + args;
  }
  const std::map<std::string, Figures> &figures() const { return figures_; }

 private:
  std::map<std::string, Figures> figures_;
};

std::string Duration(double ns) {
  char text[32];
  if (ns < 1e3) {
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
  }
  return text;
}

// The buffer path's goal: at least this fraction of memcpy's speed.
constexpr double kGoal = 0.9;

int Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 0;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&now));
  return text;
}

// Returns false when a benchmark failed or the buffer path allocated.
bool PrintTable(const TableReporter &reporter) {
  const auto &figures = reporter.figures();
  bool good = true;
  std::string missed;
  int measured = 0;  // rows with both figures
  std::printf("\nkvqusb benchmarks, %s, %d cores (simulated card, free-running)\n\n",
              Today().c_str(), Cores());
  std::printf("| BufferLength | memcpy | KVQUSB_GetBuf (export) | speed of memcpy | spread | "
              "heap allocations |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (int64_t length : kBufferLengths) {
    std::string arg = std::to_string(length);
    auto copy = figures.find(TableReporter::Key(kMemcpyName, arg));
    auto get = figures.find(TableReporter::Key(kGetBufName, arg));
    if (copy == figures.end() || get == figures.end()) continue;
    ++measured;
    if (copy->second.failed || get->second.failed) {
      std::printf("| %s | failed | failed | | | |\n", arg.c_str());
      good = false;
      continue;
    }
    double ratio = copy->second.Median() / get->second.Median();
    // The spread: memcpy's median against the slowest and the fastest
    // repetition of the buffer request.
    double low = copy->second.Median() / get->second.Max();
    double high = copy->second.Median() / get->second.Min();
    std::printf("| %s | %s | %s | %.2f | %.2f to %.2f | %.0f per buffer |\n", arg.c_str(),
                Duration(copy->second.Median()).c_str(), Duration(get->second.Median()).c_str(),
                ratio, low, high, get->second.allocations);
    if (get->second.allocations != 0) good = false;
    if (ratio < kGoal || get->second.allocations != 0) missed += (missed.empty() ? "" : ", ") + arg;
  }
  // A run whose filter left out one side of every row measured nothing.
  const std::string verdict = measured == 0    ? std::string("not measured")
                              : missed.empty() ? std::string("met")
                                               : "missed for " + missed;
  std::printf("\nGoal: KVQUSB_GetBuf at least %.1f of memcpy's speed, with no heap allocation: %s\n",
              kGoal, verdict.c_str());
  std::printf("\n| call | time per call |\n|---|---:|\n");
  for (const auto &[name, f] : figures) {
    if (name.rfind(kCallPrefix, 0) != 0) continue;
    std::string call = name.substr(std::strlen(kCallPrefix));
    if (f.failed) {
      std::printf("| %s | failed |\n", call.c_str());
      good = false;
    } else {
      std::printf("| %s | %s |\n", call.c_str(), Duration(f.Median()).c_str());
    }
  }
  std::printf("\n");
  return good;
}

}  // namespace
}  // namespace kvq::bench

int main(int argc, char **argv) {
  // Unless told otherwise: five repetitions of every benchmark, in random
  // order, so that memcpy and KVQUSB_GetBuf share the machine's moods.
  std::vector<char *> args(argv, argv + argc);
  auto given = [&](const char *flag) {
    for (char *arg : args) {
      if (std::strncmp(arg, flag, std::strlen(flag)) == 0) return true;
    }
    return false;
  };
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char min_time[] = "--benchmark_min_time=0.2";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave);
  if (!given("--benchmark_min_time")) args.push_back(min_time);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  kvq::bench::RegisterBufferBenchmarks();
  kvq::bench::RegisterCallBenchmarks();
  kvq::bench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return kvq::bench::PrintTable(reporter) ? 0 : 1;
}
