// WAV and FLAC through libsndfile: one channel per sample of a frame, at the
// per-channel rate. A WAV is begun as RF64 and turned into a plain WAV when
// it is closed below 4 GiB, so a long recording never overflows the WAV
// header's 32-bit sizes.
#include <sndfile.h>

#include <cmath>
#include <string>

#include "sample_writer.h"

namespace kvqtool {
namespace {

class SoundFileWriter : public SampleWriter {
 public:
  SoundFileWriter(SNDFILE *file, int channels) : SampleWriter(channels), file_(file) {}
  ~SoundFileWriter() override {
    if (file_ != nullptr) sf_close(file_);
  }

  bool Finish() override {
    int result = sf_close(file_);
    file_ = nullptr;
    if (result == 0) return true;
    error_ = sf_error_number(result);
    return false;
  }

 protected:
  bool WriteFrames(const int16_t *samples, size_t frames) override {
    const auto channels = static_cast<size_t>(channels_);
    const auto wanted = static_cast<sf_count_t>(frames);
    sf_count_t written = sf_writef_short(file_, samples, wanted);
    if (written > 0) samples_written_ += static_cast<uint64_t>(written) * channels;
    if (written == wanted) return true;
    error_ = sf_strerror(file_);
    return false;
  }

 private:
  SNDFILE *file_;
};

}  // namespace

std::unique_ptr<SampleWriter> MakeSoundFileWriter(Format format, int fd, const StreamShape &shape,
                                                  std::string *error) {
  SF_INFO info{};
  info.channels = shape.channels;
  info.samplerate = static_cast<int>(std::lround(shape.channel_rate));
  info.format = (format == Format::kFlac ? SF_FORMAT_FLAC : SF_FORMAT_RF64) | SF_FORMAT_PCM_16;
  if (!sf_format_check(&info)) {
    *error = std::string("libsndfile cannot write this ") + FormatName(format) + " format";
    return nullptr;
  }
  SNDFILE *file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr) {
    *error = sf_strerror(nullptr);
    return nullptr;
  }
  if (format == Format::kWav) sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  return std::make_unique<SoundFileWriter>(file, shape.channels);
}

}  // namespace kvqtool
