// Recordings in five formats. Every writer takes the samples as the card
// delivers them (16-bit, frames of interleaved channels) in pieces of any
// size, and needs no memory of its own once it is made.
//
// A write that fails (a full disk, a file-size limit, a reader that went
// away) leaves the file its format's readers accept: a regular file is cut
// back to its last whole frame (CSV: its last complete row), and Finish
// still completes the header. samples_written() is then the count the file
// holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kvqusb_calibration.hpp"

namespace kvqtool {

enum class Format { kRaw, kCsv, kWav, kFlac, kSigmf };

std::optional<Format> FormatFromName(std::string_view name);  // raw, csv, wav, flac, sigmf
std::optional<Format> FormatFromPath(std::string_view path);  // by its extension
const char *FormatName(Format format);                        // "WAV"...
// WAV and FLAC go back to their header when they finish; SigMF needs a file
// name for its metadata. Raw and CSV can go down a pipe.
bool FormatStreams(Format format);

struct StreamShape {
  int channels;         // samples per frame
  double channel_rate;  // frames per second
};

// What a recording says about itself, in the tags of a WAV or FLAC file.
struct RecordingFacts {
  std::string card;        // "KVQ USB V2.x A/D card"
  std::string firmware;    // "1.0"
  uint32_t serial = 0;
  std::string start_time;  // ISO 8601, UTC
  std::string software;    // "kvqusb 0.1.0.0"
  // The samples in a unit (empty: codes only): CSV gets a column in it per
  // channel, WAV and FLAC a tag, SigMF its global object's
  // kvqusb:calibration; the samples themselves stay codes.
  kvqusb::Calibration calibration{};
};

class SampleWriter {
 public:
  virtual ~SampleWriter() = default;

  // Writes `count` samples; a frame split between two calls is completed by
  // the next. False on a write error, with error() saying what it is.
  bool Write(const int16_t *samples, size_t count);
  // Completes the file (header, buffered data, tags), also after a failed
  // Write. A frame left incomplete by the last Write is dropped, since a
  // file holds whole frames.
  virtual bool Finish() = 0;
  // Brings what the file says of itself (a WAV header's sizes) up to the
  // samples written so far, so that a file whose writing ends here without
  // Finish (the process killed) reads as the recording up to now. Formats
  // that need nothing for it (raw, CSV, FLAC) do nothing. False when it
  // cannot be written; the recording goes on.
  virtual bool Checkpoint() { return true; }
  // Called after every Write that wrote whole frames: the recording's files
  // keep themselves current from here (recording_files.h).
  void AfterWrite(std::function<void()> hook) { after_write_ = std::move(hook); }

  uint64_t samples_written() const { return samples_written_; }
  const std::string &error() const { return error_; }
  // The error number of the first failed write (EPIPE: the reader went away).
  int error_number() const { return error_number_; }

 protected:
  explicit SampleWriter(int channels) : channels_(channels) {}
  // Writes whole frames; false on a write error.
  virtual bool WriteFrames(const int16_t *samples, size_t frames) = 0;
  // Notes a failed system call (errno) as the writer's error, once.
  void NoteError();
  void NoteError(const std::string &text);

  int channels_;
  uint64_t samples_written_ = 0;
  std::string error_;
  int error_number_ = 0;

 private:
  bool CompleteCarriedFrame(const int16_t **samples, size_t *count);

  std::array<int16_t, 4> carry_{};  // the start of a frame split between calls
  size_t carried_ = 0;
  std::function<void()> after_write_;
};

// nullptr with *error when the file cannot be made in that format (a FLAC
// stream at a rate FLAC cannot hold, a header that cannot be written...).
// `fd` stays the caller's. A SigMF writer writes the data file (its
// metadata is written apart, see sigmf.h).
std::unique_ptr<SampleWriter> MakeSampleWriter(Format format, int fd, const StreamShape &shape,
                                               const RecordingFacts &facts, std::string *error);
// Whether the format can hold the stream, before any file is touched.
bool FormatHolds(Format format, const StreamShape &shape, std::string *why);

// The writers behind it, one file each.
std::unique_ptr<SampleWriter> MakeRawWriter(int fd, int channels);
std::unique_ptr<SampleWriter> MakeCsvWriter(int fd, int channels, std::string *error,
                                            const kvqusb::Calibration &calibration = {});
// `plain_limit`: the largest RIFF size a plain WAV carries; beyond it the
// file becomes RF64. Tests lower it.
inline constexpr uint64_t kRiffLimit = 0xFFFFFFFF;
std::unique_ptr<SampleWriter> MakeWavWriter(int fd, const StreamShape &shape,
                                            const RecordingFacts &facts, std::string *error,
                                            uint64_t plain_limit = kRiffLimit);
std::unique_ptr<SampleWriter> MakeFlacWriter(int fd, const StreamShape &shape,
                                             const RecordingFacts &facts, std::string *error);
// The facts as one line of text, for a file's comment tag.
std::string FactsComment(const StreamShape &shape, const RecordingFacts &facts);

// Writes all of `size` bytes to `fd`, across short writes and interrupted
// calls. False with errno set on an error, and with EINTR when a stop signal
// came more than kStopGrace ago and the write is still blocked (stop_signal.h);
// *written (when given) counts the bytes that went out.
bool WriteAll(int fd, const void *data, size_t size, size_t *written = nullptr);
// Cuts a regular file back to `size` bytes; does nothing to anything else.
void CutBack(int fd, uint64_t size);

}  // namespace kvqtool
