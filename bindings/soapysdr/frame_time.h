// A frame's time, as readStream reports it: the frame's index in the stream
// (losses included) over the channel rate, in nanoseconds from the start.
#pragma once

#include <cmath>
#include <cstdint>

namespace kvqsoapy {

inline long long FrameTimeNs(uint64_t frame, double channel_rate) {
  if (!(channel_rate > 0)) return 0;
  // In double: exact to well under a nanosecond for years of frames.
  return std::llround(static_cast<double>(frame) * (1e9 / channel_rate));
}

}  // namespace kvqsoapy
