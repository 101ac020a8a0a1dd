// CSV: a header line, then one line per frame: the frame's index and one
// column per channel, the samples as signed numbers; with a calibration, one
// more column per channel with the sample in its unit (ch1_V). A failed
// write leaves the file ending on its last complete row.
#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <string>

#include "sample_writer.h"

namespace kvqtool {
namespace {

class CsvWriter : public SampleWriter {
 public:
  CsvWriter(int fd, int channels, const kvqusb::Calibration &calibration)
      : SampleWriter(channels), fd_(fd), calibration_(calibration) {}

  bool WriteHeader() {
    std::string header = "index";
    for (int c = 1; c <= channels_; ++c) header += ",ch" + std::to_string(c);
    if (!calibration_.empty()) {
      for (int c = 1; c <= channels_; ++c) header += ",ch" + std::to_string(c) + "_" + calibration_.unit;
    }
    header += "\n";
    size_t written = 0;
    if (WriteAll(fd_, header.data(), header.size(), &written)) {
      position_ = header.size();
      return true;
    }
    NoteError();
    CutBack(fd_, 0);
    return false;
  }

  bool Finish() override { return Flush() && error_.empty(); }

 protected:
  bool WriteFrames(const int16_t *samples, size_t frames) override {
    for (size_t f = 0; f < frames; ++f) {
      if (used_ + kLongestLine > text_.size() && !Flush()) return false;
      AppendNumber(index_++);
      for (int c = 0; c < channels_; ++c) {
        text_[used_++] = ',';
        AppendNumber(samples[c]);
      }
      if (!calibration_.empty()) {
        for (int c = 0; c < channels_; ++c) {
          text_[used_++] = ',';
          AppendNumber(calibration_.value(static_cast<size_t>(c), samples[c]));
        }
      }
      samples += channels_;
      text_[used_++] = '\n';
    }
    return true;
  }

 private:
  // An index of 20 digits, four samples of 6 characters and four values of
  // at most 24 (a double's shortest form), with commas.
  static constexpr size_t kLongestLine = 20 + 4 * 7 + 4 * 25 + 1;

  template <typename T>
  void AppendNumber(T value) {
    auto [end, ec] = std::to_chars(text_.data() + used_, text_.data() + text_.size(), value);
    used_ = static_cast<size_t>(end - text_.data());
  }

  // Samples count as written once their row has reached the file; a row
  // that a failed write tore is cut off again.
  bool Flush() {
    if (!error_.empty()) return false;
    size_t written = 0;
    const bool ok = WriteAll(fd_, text_.data(), used_, &written);
    if (!ok) NoteError();
    const auto *begin = text_.data();
    const auto *last_row_end = std::find(std::make_reverse_iterator(begin + written),
                                         std::make_reverse_iterator(begin), '\n')
                                   .base();
    const auto kept = static_cast<size_t>(last_row_end - begin);
    const auto rows = static_cast<uint64_t>(std::count(begin, begin + kept, '\n'));
    samples_written_ += rows * static_cast<uint64_t>(channels_);
    position_ += kept;
    if (!ok) CutBack(fd_, position_);
    used_ = 0;
    return ok;
  }

  int fd_;
  kvqusb::Calibration calibration_;
  uint64_t index_ = 0;
  uint64_t position_ = 0;  // bytes of complete rows in the file
  std::array<char, 1 << 16> text_{};
  size_t used_ = 0;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeCsvWriter(int fd, int channels, std::string *error,
                                            const kvqusb::Calibration &calibration) {
  auto writer = std::make_unique<CsvWriter>(fd, channels, calibration);
  if (!writer->WriteHeader()) {
    *error = writer->error();
    return nullptr;
  }
  return writer;
}

}  // namespace kvqtool
