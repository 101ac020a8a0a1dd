// CSV: a header line, then one line per frame: the frame's index and one
// column per channel, the samples as signed numbers.
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <string>

#include "sample_writer.h"

namespace kvqtool {
namespace {

class CsvWriter : public SampleWriter {
 public:
  CsvWriter(int fd, int channels) : SampleWriter(channels), fd_(fd) {}

  bool WriteHeader() {
    std::string header = "index";
    for (int c = 1; c <= channels_; ++c) header += ",ch" + std::to_string(c);
    header += "\n";
    return Put(header.data(), header.size());
  }

  bool Finish() override { return Flush(); }

 protected:
  bool WriteFrames(const int16_t *samples, size_t frames) override {
    for (size_t f = 0; f < frames; ++f) {
      if (used_ + kLongestLine > text_.size() && !Flush()) return false;
      AppendNumber(index_++);
      for (int c = 0; c < channels_; ++c) {
        text_[used_++] = ',';
        AppendNumber(*samples++);
      }
      text_[used_++] = '\n';
      pending_ += static_cast<size_t>(channels_);
    }
    return true;
  }

 private:
  // An index of 20 digits and four samples of 6 characters, with commas.
  static constexpr size_t kLongestLine = 20 + 4 * 7 + 1;

  template <typename T>
  void AppendNumber(T value) {
    auto [end, ec] = std::to_chars(text_.data() + used_, text_.data() + text_.size(), value);
    used_ = static_cast<size_t>(end - text_.data());
  }

  bool Put(const char *data, size_t size) {
    if (WriteAll(fd_, data, size)) return true;
    error_ = std::strerror(errno);
    return false;
  }

  // Samples count as written once their text has reached the file.
  bool Flush() {
    bool ok = Put(text_.data(), used_);
    if (ok) samples_written_ += pending_;
    used_ = 0;
    pending_ = 0;
    return ok;
  }

  int fd_;
  uint64_t index_ = 0;
  std::array<char, 1 << 16> text_{};
  size_t used_ = 0;
  uint64_t pending_ = 0;  // samples in text_
};

}  // namespace

std::unique_ptr<SampleWriter> MakeCsvWriter(int fd, int channels, std::string *error) {
  auto writer = std::make_unique<CsvWriter>(fd, channels);
  if (!writer->WriteHeader()) {
    *error = writer->error();
    return nullptr;
  }
  return writer;
}

}  // namespace kvqtool
