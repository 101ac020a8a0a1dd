/*
 * Turns the card's interleaved 16-bit frames into the buffers a stream hands out, and maps format
 * names to the enum and its element sizes. Without IQ, ConvertFrames runs OneChannel once per
 * channel, striding over the other channels' samples; with IQ it converts each pair as one complex
 * element. Offsets count elements, not bytes, so a caller can fill a buffer over several calls by
 * advancing the offset. Buffer sizes are not checked here.
 */
#include "sample_formats.h"

#include <complex>
#include <cstring>

namespace kvqsoapy {

// The match is exact and case-sensitive: "cs16" yields nothing.
std::optional<SampleFormat> ParseSampleFormat(const std::string &name) {
  if (name == "S16") return SampleFormat::kS16;
  if (name == "CS16") return SampleFormat::kCS16;
  if (name == "CF32") return SampleFormat::kCF32;
  return std::nullopt;
}

const char *FormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::kS16: return "S16";
    case SampleFormat::kCS16: return "CS16";
    case SampleFormat::kCF32: return "CF32";
  }
  return "?";
}

std::size_t ElementBytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::kS16: return sizeof(int16_t);
    case SampleFormat::kCS16: return 2 * sizeof(int16_t);
    case SampleFormat::kCF32: return sizeof(std::complex<float>);
  }
  return 0;
}

bool IsComplex(SampleFormat format) { return format != SampleFormat::kS16; }

namespace {

// A power of two, so scaling loses no precision: -32768 becomes -1.0 and 32767 lands just below
// 1.0.
constexpr float kScale = 1.0f / static_cast<float>(kFullScale);

// One channel (every `stride`-th sample from `in`) as S16, CS16 or CF32.
void OneChannel(SampleFormat format, const int16_t *in, std::size_t stride, std::size_t count,
                void *out, std::size_t offset) {
  switch (format) {
    case SampleFormat::kS16: {
      int16_t *o = static_cast<int16_t *>(out) + offset;
      if (stride == 1) {
        std::memcpy(o, in, count * sizeof(int16_t));
      } else {
        // For the second channel of two, `in` starts at sample 1 and stride is 2, so k = 3 reads
        // sample 7.
        for (std::size_t k = 0; k < count; ++k) o[k] = in[k * stride];
      }
      break;
    }
    case SampleFormat::kCS16: {
      // A complex element takes two values, so offset 100 begins at int16_t index 200.
      int16_t *o = static_cast<int16_t *>(out) + 2 * offset;
      if (stride == 1) {
        for (std::size_t k = 0; k < count; ++k) {
          o[2 * k] = in[k];
          o[2 * k + 1] = 0;
        }
        break;
      }
      for (std::size_t k = 0; k < count; ++k) {
        o[2 * k] = in[k * stride];
        o[2 * k + 1] = 0;
      }
      break;
    }
    case SampleFormat::kCF32: {
      float *o = static_cast<float *>(out) + 2 * offset;
      if (stride == 1) {
        for (std::size_t k = 0; k < count; ++k) {
          o[2 * k] = static_cast<float>(in[k]) * kScale;
          o[2 * k + 1] = 0.0f;
        }
        break;
      }
      for (std::size_t k = 0; k < count; ++k) {
        o[2 * k] = static_cast<float>(in[k * stride]) * kScale;
        o[2 * k + 1] = 0.0f;
      }
      break;
    }
  }
}

}  // namespace

void ConvertFrames(const Layout &layout, const int16_t *frames, std::size_t count,
                   void *const *outputs, std::size_t offset) {
  if (!layout.iq) {
    for (std::size_t c = 0; c < layout.frame_length; ++c) {
      OneChannel(layout.format, frames + c, layout.frame_length, count, outputs[c], offset);
    }
    return;
  }
  // A frame of two is one complex sample, I first: CS16 is the frames as
  // they are.
  if (layout.format == SampleFormat::kCS16) {
    std::memcpy(static_cast<int16_t *>(outputs[0]) + 2 * offset, frames,
                count * 2 * sizeof(int16_t));
    return;
  }
  float *o = static_cast<float *>(outputs[0]) + 2 * offset;
  for (std::size_t k = 0; k < 2 * count; ++k) o[k] = static_cast<float>(frames[k]) * kScale;
}

}  // namespace kvqsoapy
