// The card's frames as the stream formats SoapySDR programs ask for.
//
// The card delivers 16-bit samples, frames of one sample per channel. A
// SoapySDR stream hands each channel its own buffer: S16 (the native format,
// full scale 32768) carries the samples as they are; the complex formats
// CS16 and CF32 carry each channel's samples as I with Q = 0, or, for a
// two-channel frame streamed as one IQ channel, channel 1 as I and channel 2
// as Q.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvqsoapy {

enum class SampleFormat { kS16, kCS16, kCF32 };

// "S16", "CS16" or "CF32" (SoapySDR's names); nothing for another format.
std::optional<SampleFormat> ParseSampleFormat(const std::string &name);
const char *FormatName(SampleFormat format);
// Bytes of one element of a channel's buffer.
std::size_t ElementBytes(SampleFormat format);
bool IsComplex(SampleFormat format);

// The full scale of the native format.
inline constexpr double kFullScale = 32768.0;

// How frames become the channels' buffers.
struct Layout {
  SampleFormat format = SampleFormat::kS16;
  std::size_t frame_length = 1;  // samples per frame
  bool iq = false;               // a frame of two as one channel: I, Q
  // Buffers the caller passes: one per channel, or one for an IQ pair.
  std::size_t outputs() const noexcept { return iq ? 1 : frame_length; }
  // The one output buffer holds the frames exactly as the card delivers
  // them: S16 of one channel, or CS16 of an IQ pair.
  bool as_delivered() const noexcept {
    return (format == SampleFormat::kS16 && frame_length == 1 && !iq) ||
           (format == SampleFormat::kCS16 && iq);
  }
};

// `count` frames from `frames` into element `offset` onward of each of the
// layout's output buffers.
void ConvertFrames(const Layout &layout, const int16_t *frames, std::size_t count,
                   void *const *outputs, std::size_t offset);

}  // namespace kvqsoapy
