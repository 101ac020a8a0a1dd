/*
 * Picks a recording's format from a name or path, checks that it can hold the stream's rate, makes
 * the matching writer, and holds code for writers to share. MakeSampleWriter gives a SampleWriter,
 * whose Write passes whole frames to WriteFrames and then runs the after-write hook. WriteAll and
 * CutBack work on a bare descriptor, while the NoteError pair keeps the first failure for later
 * report.
 */
#include "sample_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "stop_signal.h"

namespace kvqtool {

std::optional<Format> FormatFromName(std::string_view given) {
  // RAW, Raw and raw alike.
  std::string name(given);
  // The unsigned char matters: tolower is undefined for a negative char, which a byte above 127
  // can be.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "raw") return Format::kRaw;
  if (name == "csv") return Format::kCsv;
  if (name == "wav") return Format::kWav;
  if (name == "flac") return Format::kFlac;
  if (name == "sigmf") return Format::kSigmf;
  return std::nullopt;
}

std::optional<Format> FormatFromPath(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "run.1/take" has no extension, while
  // "run.1/take.wav" is WAV.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  std::string extension(path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "bin") return Format::kRaw;
  if (extension == "sigmf-data" || extension == "sigmf-meta") return Format::kSigmf;
  return FormatFromName(extension);
}

const char *FormatName(Format format) {
  switch (format) {
    case Format::kRaw:
      return "raw";
    case Format::kCsv:
      return "CSV";
    case Format::kWav:
      return "WAV";
    case Format::kFlac:
      return "FLAC";
    case Format::kSigmf:
      return "SigMF";
  }
  return "?";
}

// RecordingFiles::Open relies on this to refuse the other formats on standard output, pipes and
// whatever else cannot seek.
bool FormatStreams(Format format) { return format == Format::kRaw || format == Format::kCsv; }

std::string FactsComment(const StreamShape &shape, const RecordingFacts &facts) {
  return fmt::format("{} channel{} at {} Hz; {}, firmware {}, serial {}; started {}",
                     shape.channels, shape.channels == 1 ? "" : "s", shape.channel_rate,
                     facts.card, facts.firmware, facts.serial, facts.start_time);
}

bool FormatHolds(Format format, const StreamShape &shape, std::string *why) {
  // Judged as rounded to whole hertz: 0.5 becomes 1 and passes, 0.4 becomes 0 and is refused for
  // WAV and FLAC. The negated range tests below also refuse NaN, which fails every comparison.
  const double rate = std::round(shape.channel_rate);
  if (format == Format::kWav && !(rate >= 1 && rate <= 0xFFFFFFFF)) {
    *why = "a WAV header holds rates from 1 Hz to 4294967295 Hz";
    return false;
  }
  // FLAC's header has 20 bits for the rate.
  if (format == Format::kFlac && !(rate >= 1 && rate <= 1048575)) {
    *why = "FLAC holds rates up to 1048575 Hz";
    return false;
  }
  return true;
}

std::unique_ptr<SampleWriter> MakeSampleWriter(Format format, int fd, const StreamShape &shape,
                                               const RecordingFacts &facts, std::string *error) {
  if (!FormatHolds(format, shape, error)) return nullptr;
  switch (format) {
    case Format::kRaw:
    // SigMF data is plain raw samples; RecordingFiles writes its metadata to a file of its own.
    case Format::kSigmf:
      return MakeRawWriter(fd, shape.channels);
    case Format::kCsv:
      return MakeCsvWriter(fd, shape.channels, error, facts.calibration);
    case Format::kWav:
      return MakeWavWriter(fd, shape, facts, error);
    case Format::kFlac:
      return MakeFlacWriter(fd, shape, facts, error);
  }
  return nullptr;
}

// Loops because write may take only part of the bytes, as a pipe often does. On failure errno is
// still that of the write, and *written, when asked for, tells how many bytes went out before it.
bool WriteAll(int fd, const void *data, size_t size, size_t *written) {
  const auto *bytes = static_cast<const char *>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0) {
      // Interrupted: by a stop's kick, among others. A reader that has not
      // taken the bytes by the end of the stop's grace never gets them.
      if (errno == EINTR && !StopGraceOver()) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

void CutBack(int fd, uint64_t size) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const int saved = errno;
    // ftruncate leaves the file offset where it was, so without the seek the next write would land
    // past the new end and leave a gap of zeros.
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) lseek(fd, static_cast<off_t>(size), SEEK_SET);
    // The caller may still have to report the failure that led here, so its errno outlives these
    // calls.
    errno = saved;
  }
}

void SampleWriter::NoteError() {
  // Copied first, before a later call can change errno. Number and text are each set once, so the
  // first cause is not replaced by errors that follow from it.
  const int number = errno;
  if (error_number_ == 0) error_number_ = number;
  if (error_.empty()) error_ = std::strerror(number);
}

void SampleWriter::NoteError(const std::string &text) {
  if (error_.empty()) error_ = text;
}

bool SampleWriter::Write(const int16_t *samples, size_t count) {
  const auto channels = static_cast<size_t>(channels_);
  if (!CompleteCarriedFrame(&samples, &count)) return false;
  size_t frames = count / channels;
  if (frames > 0 && !WriteFrames(samples, frames)) return false;
  carried_ = count - frames * channels;
  std::copy_n(samples + frames * channels, carried_, carry_.begin());
  // Reached only when the writes above succeeded. RecordingFiles refreshes its header and metadata
  // from this hook, so samples_written() is read between writes and not during one.
  if (after_write_) after_write_();
  return true;
}

// Moves the caller's pointer and count past what it takes. With 2 channels, 1 sample carried and 5
// given, the first completes a frame, written here, and Write goes on with the other 4 as 2
// frames.
bool SampleWriter::CompleteCarriedFrame(const int16_t **samples, size_t *count) {
  if (carried_ == 0) return true;
  const auto channels = static_cast<size_t>(channels_);
  size_t take = std::min(channels - carried_, *count);
  std::copy_n(*samples, take, carry_.begin() + static_cast<std::ptrdiff_t>(carried_));
  carried_ += take;
  *samples += take;
  *count -= take;
  if (carried_ < channels) return true;
  carried_ = 0;
  return WriteFrames(carry_.data(), 1);
}

}  // namespace kvqtool
