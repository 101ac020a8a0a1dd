// The spectrum of one channel: a windowed real FFT (FFTW) of the newest
// frames, in dB relative to a full-scale sine.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "analysis.h"

namespace kvqscope {

enum class Window { kRectangular, kHann, kBlackman };

struct Spectrum {
  std::vector<float> db;  // bins 0 to size / 2, dBFS
  double bin_width = 0;   // in cycles per frame: bin k is at k * bin_width
  size_t peak_bin = 0;    // the strongest bin past the window's DC lobe
  double peak_frequency = 0;  // cycles per frame, interpolated between bins
  float peak_db = 0;
};

// Keeps one FFTW plan per size; not for use from two threads at once.
class SpectrumAnalyzer {
 public:
  SpectrumAnalyzer();
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer &) = delete;
  SpectrumAnalyzer &operator=(const SpectrumAnalyzer &) = delete;

  // The last `size` frames of the channel (size a power of two, at most the
  // frames held; fewer frames give an empty spectrum).
  Spectrum Analyze(const Frames &frames, unsigned channel, size_t size, Window window);

 private:
  struct Plan;
  Plan &PlanFor(size_t size, Window window);
  std::map<std::pair<size_t, Window>, std::unique_ptr<Plan>> plans_;
};

// Bins reduced to at most `columns` values, each the strongest of its bins.
std::vector<float> ReduceBins(const std::vector<float> &db, size_t columns);

}  // namespace kvqscope
