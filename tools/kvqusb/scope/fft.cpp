/*
 * Turns the newest samples of one channel into a dB spectrum and finds its strongest peak. Analyze
 * checks its arguments, gets a cached plan, fills that plan's input buffer with windowed samples,
 * runs FFTW and scales the output. The buffers belong to the plan, so the next call with the same
 * size and window overwrites them. ReduceBins works on its own and thins dB values for drawing.
 */
#include "fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kvqscope {
namespace {

constexpr double kFullScale = 32768.0;
constexpr float kFloorDb = -200.0f;

// Dividing by n, not n - 1, gives the periodic form that suits an FFT: a Hann window of 4 is 0,
// 0.5, 1, 0.5.
double WindowValue(Window window, size_t i, size_t n) {
  const double x = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
  switch (window) {
    case Window::kHann:
      return 0.5 - 0.5 * std::cos(x);
    case Window::kBlackman:
      return 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
    case Window::kRectangular:
      break;
  }
  return 1.0;
}

// Bins on either side of DC that the window's main lobe covers.
size_t DcLobe(Window window) {
  switch (window) {
    case Window::kHann:
      return 2;
    case Window::kBlackman:
      return 3;
    case Window::kRectangular:
      break;
  }
  return 1;
}

}  // namespace

struct SpectrumAnalyzer::Plan {
  size_t size;
  std::vector<double> window;
  double scale;  // |X| of a full-scale sine at its bin
  double *in;
  fftw_complex *out;
  fftw_plan plan;

  Plan(size_t n, Window kind) : size(n), window(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
      window[i] = WindowValue(kind, i, n);
      sum += window[i];
    }
    // A sine of amplitude A on a bin gives |X| = A * sum / 2, as the other half goes to the
    // negative frequency.
    scale = kFullScale * sum / 2;
    in = fftw_alloc_real(n);
    out = fftw_alloc_complex(n / 2 + 1);
    plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  }
  ~Plan() {
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
  }
};

// Defined here because destroying the unique_ptr<Plan> values needs the complete Plan.
SpectrumAnalyzer::SpectrumAnalyzer() = default;
SpectrumAnalyzer::~SpectrumAnalyzer() = default;

SpectrumAnalyzer::Plan &SpectrumAnalyzer::PlanFor(size_t size, Window window) {
  auto &plan = plans_[{size, window}];
  if (!plan) plan = std::make_unique<Plan>(size, window);
  return *plan;
}

Spectrum SpectrumAnalyzer::Analyze(const Frames &frames, unsigned channel, size_t size,
                                   Window window) {
  Spectrum s;
  const size_t n = frames.count();
  // A power of two shares no bit with its predecessor (1024 & 1023 is 0). A refused call returns
  // an empty db.
  if (channel >= frames.channels || size < 4 || (size & (size - 1)) != 0 || size > n) return s;
  Plan &plan = PlanFor(size, window);
  const size_t first = n - size;
  for (size_t i = 0; i < size; ++i) plan.in[i] = frames.at(first + i, channel) * plan.window[i];
  fftw_execute(plan.plan);
  const size_t bins = size / 2 + 1;
  s.db.resize(bins);
  for (size_t k = 0; k < bins; ++k) {
    const double magnitude = std::hypot(plan.out[k][0], plan.out[k][1]) / plan.scale;
    s.db[k] = magnitude > 0 ? std::max(kFloorDb, static_cast<float>(20 * std::log10(magnitude)))
                            : kFloorDb;
  }
  s.bin_width = 1.0 / static_cast<double>(size);
  // Hann starts at bin 3, Blackman at 4. The min keeps the range non-empty: size 4 has bins 0 to
  // 2, so Hann starts at 2.
  const size_t from = std::min(bins - 1, DcLobe(window) + 1);
  s.peak_bin = static_cast<size_t>(std::max_element(s.db.begin() + static_cast<ptrdiff_t>(from),
                                                    s.db.end()) -
                                   s.db.begin());
  s.peak_db = s.db[s.peak_bin];
  double offset = 0;
  if (s.peak_bin > 0 && s.peak_bin + 1 < bins) {
    // A parabola through the peak and its neighbours (in dB).
    const double a = s.db[s.peak_bin - 1], b = s.db[s.peak_bin], c = s.db[s.peak_bin + 1];
    const double denominator = a - 2 * b + c;
    // Neighbours of -6 and -12 dB around 0 dB give 0.5 * 6 / -18, about -0.17 bins, towards the
    // louder side. A flat top has denominator 0 and stays on the bin.
    if (denominator < 0) offset = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
  }
  s.peak_frequency = (static_cast<double>(s.peak_bin) + offset) * s.bin_width;
  return s;
}

std::vector<float> ReduceBins(const std::vector<float> &db, size_t columns) {
  if (columns == 0 || db.size() <= columns) return db;
  std::vector<float> out(columns);
  for (size_t c = 0; c < columns; ++c) {
    // There are more bins than columns here, so no range is empty: 10 bins in 4 columns split at
    // 0, 2, 5, 7 and 10.
    const size_t begin = c * db.size() / columns;
    const size_t end = (c + 1) * db.size() / columns;
    out[c] = *std::max_element(db.begin() + static_cast<ptrdiff_t>(begin),
                               db.begin() + static_cast<ptrdiff_t>(end));
  }
  return out;
}

}  // namespace kvqscope
