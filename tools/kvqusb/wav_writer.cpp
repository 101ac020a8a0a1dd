// WAV: 16-bit PCM (format tag 1) in a RIFF WAVE file, which every reader
// opens, with the recording's facts in a LIST INFO chunk after the data.
//
// The header keeps a JUNK chunk in reserve: a recording that grows beyond
// what the RIFF header's 32-bit sizes hold (4 GiB) turns it into the ds64
// chunk of an RF64 file, in place. The header is brought up to date while
// the recording runs (Checkpoint), so a recording killed before it finishes
// still reads as far as it then was.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "calibration_options.h"
#include "sample_writer.h"

namespace kvqtool {
namespace {

constexpr size_t kJunkAt = 12;
constexpr size_t kFmtAt = kJunkAt + 8 + 28;
constexpr size_t kDataHeaderAt = kFmtAt + 8 + 16;
constexpr size_t kDataAt = kDataHeaderAt + 8;

// Little-endian header bytes.
class Bytes {
 public:
  Bytes &Tag(const char (&four)[5]) {
    bytes_.append(four, 4);
    return *this;
  }
  Bytes &U16(uint32_t value) { return Little(value, 2); }
  Bytes &U32(uint64_t value) { return Little(value, 4); }
  Bytes &U64(uint64_t value) { return Little(value, 8); }
  Bytes &Zeros(size_t count) {
    bytes_.append(count, '\0');
    return *this;
  }
  Bytes &Text(const std::string &text) {
    bytes_ += text;
    return *this;
  }
  const std::string &bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  Bytes &Little(uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes_ += static_cast<char>(value >> (8 * i));
    return *this;
  }
  std::string bytes_;
};

// One INFO entry: its text with a terminating zero, padded to an even size.
void InfoEntry(Bytes *list, const char (&id)[5], const std::string &text) {
  const size_t size = text.size() + 1;
  list->Tag(id).U32(size).Text(text).Zeros(1 + size % 2);
}

class WavWriter : public SampleWriter {
 public:
  WavWriter(int fd, const StreamShape &shape, const RecordingFacts &facts, uint64_t plain_limit)
      : SampleWriter(shape.channels),
        fd_(fd),
        rate_(static_cast<uint32_t>(std::lround(shape.channel_rate))),
        plain_limit_(plain_limit) {
    InfoEntry(&info_, "ISFT", facts.software);
    InfoEntry(&info_, "ICRD", facts.start_time);
    InfoEntry(&info_, "ICMT", FactsComment(shape, facts));
    // Our own entry (readers pass over INFO entries they do not know).
    if (!facts.calibration.empty()) {
      InfoEntry(&info_, "IKVC", CalibrationJson(facts.calibration, shape.channels));
    }
  }

  // The header of a file with no data yet: valid as it stands.
  bool WriteHeader() {
    const Bytes header = Header(0, false);
    if (WriteAll(fd_, header.bytes().data(), header.size())) return true;
    NoteError();
    CutBack(fd_, 0);
    return false;
  }

  bool Finish() override {
    const uint64_t data_bytes = 2 * samples_written_;
    const uint64_t data_end = kDataAt + data_bytes;
    Bytes list;
    list.Tag("LIST").U32(4 + info_.size()).Tag("INFO");
    list.Text(info_.bytes());
    uint64_t end = data_end;
    if (WriteAll(fd_, list.bytes().data(), list.size())) {
      end += list.size();
    } else {
      NoteError();
      CutBack(fd_, data_end);  // the tags are given up, the samples kept
    }
    if (!WriteHeaderFor(end)) {
      NoteError();
      return false;
    }
    return error_.empty();
  }

  // The header as of the samples written so far, the file ending after
  // them (the tags come at Finish): what a reader sees of a recording that
  // is killed before it finishes.
  bool Checkpoint() override { return WriteHeaderFor(kDataAt + 2 * samples_written_); }

 protected:
  bool WriteFrames(const int16_t *samples, size_t frames) override {
    const size_t frame_bytes = 2 * static_cast<size_t>(channels_);
    size_t written = 0;
    if (WriteAll(fd_, samples, frames * frame_bytes, &written)) {
      samples_written_ += frames * static_cast<size_t>(channels_);
      return true;
    }
    NoteError();
    samples_written_ += written / frame_bytes * static_cast<size_t>(channels_);
    CutBack(fd_, kDataAt + 2 * samples_written_);
    return false;
  }

 private:
  // Over the header in place, for a file ending at `end`: RF64 once its
  // sizes pass what the plain header's 32 bits hold.
  bool WriteHeaderFor(uint64_t end) const {
    const uint64_t data_bytes = 2 * samples_written_;
    const Bytes header = Header(end - 8, end - 8 > plain_limit_ || data_bytes > plain_limit_);
    return pwrite(fd_, header.bytes().data(), header.size(), 0) ==
           static_cast<ssize_t>(header.size());
  }

  Bytes Header(uint64_t riff_size, bool rf64) const {
    const uint64_t data_bytes = 2 * samples_written_;
    const auto channels = static_cast<uint32_t>(channels_);
    Bytes h;
    if (rf64) {
      h.Tag("RF64").U32(0xFFFFFFFF).Tag("WAVE");
      h.Tag("ds64").U32(28).U64(riff_size).U64(data_bytes).U64(samples_written_ / channels).U32(0);
    } else {
      h.Tag("RIFF").U32(riff_size == 0 ? kDataAt - 8 : riff_size).Tag("WAVE");
      h.Tag("JUNK").U32(28).Zeros(28);
    }
    h.Tag("fmt ").U32(16).U16(1).U16(channels).U32(rate_).U32(uint64_t{rate_} * 2 * channels);
    h.U16(2 * channels).U16(16);
    h.Tag("data").U32(rf64 ? 0xFFFFFFFF : data_bytes);
    return h;
  }

  int fd_;
  uint32_t rate_;
  uint64_t plain_limit_;
  Bytes info_;  // the INFO entries
};

}  // namespace

std::unique_ptr<SampleWriter> MakeWavWriter(int fd, const StreamShape &shape,
                                            const RecordingFacts &facts, std::string *error,
                                            uint64_t plain_limit) {
  auto writer = std::make_unique<WavWriter>(fd, shape, facts, plain_limit);
  if (!writer->WriteHeader()) {
    *error = writer->error();
    return nullptr;
  }
  return writer;
}

}  // namespace kvqtool
