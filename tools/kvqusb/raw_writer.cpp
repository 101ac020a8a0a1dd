// Raw: the samples exactly as the card delivered them, 16-bit little-endian,
// frames interleaved, no header. A failed write leaves whole frames.
#include <bit>
#include <cerrno>
#include <string>

#include "sample_writer.h"

namespace kvqtool {
namespace {

static_assert(std::endian::native == std::endian::little,
              "samples are written as they arrive, which is little-endian");

class RawWriter : public SampleWriter {
 public:
  RawWriter(int fd, int channels) : SampleWriter(channels), fd_(fd) {}

  bool Finish() override { return error_.empty(); }

 protected:
  bool WriteFrames(const int16_t *samples, size_t frames) override {
    const size_t frame_bytes = sizeof *samples * static_cast<size_t>(channels_);
    size_t written = 0;
    if (WriteAll(fd_, samples, frames * frame_bytes, &written)) {
      samples_written_ += frames * static_cast<size_t>(channels_);
      return true;
    }
    NoteError();
    const size_t whole = written / frame_bytes;
    samples_written_ += whole * static_cast<size_t>(channels_);
    CutBack(fd_, samples_written_ * sizeof *samples);
    return false;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeRawWriter(int fd, int channels) {
  return std::make_unique<RawWriter>(fd, channels);
}

}  // namespace kvqtool
