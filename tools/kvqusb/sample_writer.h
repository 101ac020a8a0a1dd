// Recordings in four formats. Every writer takes the samples as the card
// delivers them (16-bit, frames of interleaved channels) in pieces of any
// size, and needs no memory of its own once it is made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvqtool {

enum class Format { kRaw, kCsv, kWav, kFlac };

std::optional<Format> FormatFromName(std::string_view name);  // raw, csv, wav, flac
std::optional<Format> FormatFromPath(std::string_view path);  // by its extension
const char *FormatName(Format format);                        // "WAV"...

struct StreamShape {
  int channels;         // samples per frame
  double channel_rate;  // frames per second
};

class SampleWriter {
 public:
  virtual ~SampleWriter() = default;

  // Writes `count` samples; a frame split between two calls is completed by
  // the next. False on a write error, with error() saying what it is.
  bool Write(const int16_t *samples, size_t count);
  // Completes the file (header, buffered data). A frame left incomplete by
  // the last Write is dropped, since a file holds whole frames.
  virtual bool Finish() = 0;

  uint64_t samples_written() const { return samples_written_; }
  const std::string &error() const { return error_; }

 protected:
  explicit SampleWriter(int channels) : channels_(channels) {}
  // Writes whole frames; false on a write error.
  virtual bool WriteFrames(const int16_t *samples, size_t frames) = 0;

  int channels_;
  uint64_t samples_written_ = 0;
  std::string error_;

 private:
  bool CompleteCarriedFrame(const int16_t **samples, size_t *count);

  std::array<int16_t, 4> carry_{};  // the start of a frame split between calls
  size_t carried_ = 0;
};

// nullptr with *error when the file cannot be made in that format (a FLAC
// stream at a rate FLAC cannot hold, for instance). `fd` stays the caller's.
std::unique_ptr<SampleWriter> MakeSampleWriter(Format format, int fd, const StreamShape &shape,
                                               std::string *error);

// The writers behind it, one file each.
std::unique_ptr<SampleWriter> MakeRawWriter(int fd);  // every sample, frames or not
std::unique_ptr<SampleWriter> MakeCsvWriter(int fd, int channels, std::string *error);
std::unique_ptr<SampleWriter> MakeSoundFileWriter(Format format, int fd, const StreamShape &shape,
                                                  std::string *error);  // WAV or FLAC

// Writes all of `size` bytes to `fd`, across short writes and interrupted
// calls. False with errno set on an error.
bool WriteAll(int fd, const void *data, size_t size);

}  // namespace kvqtool
