// Raw: the samples exactly as the card delivered them, 16-bit little-endian,
// frames interleaved, no header.
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "sample_writer.h"

namespace kvqtool {
namespace {

static_assert(std::endian::native == std::endian::little,
              "samples are written as they arrive, which is little-endian");

class RawWriter : public SampleWriter {
 public:
  explicit RawWriter(int fd) : SampleWriter(1), fd_(fd) {}

  bool Finish() override { return true; }

 protected:
  bool WriteFrames(const int16_t *samples, size_t count) override {
    if (!WriteAll(fd_, samples, count * sizeof *samples)) {
      error_ = std::strerror(errno);
      return false;
    }
    samples_written_ += count;
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeRawWriter(int fd) { return std::make_unique<RawWriter>(fd); }

}  // namespace kvqtool
