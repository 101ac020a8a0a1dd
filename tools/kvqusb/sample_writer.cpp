#include "sample_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

namespace kvqtool {

std::optional<Format> FormatFromName(std::string_view name) {
  if (name == "raw") return Format::kRaw;
  if (name == "csv") return Format::kCsv;
  if (name == "wav") return Format::kWav;
  if (name == "flac") return Format::kFlac;
  return std::nullopt;
}

std::optional<Format> FormatFromPath(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  std::string extension(path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "bin") return Format::kRaw;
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
  }
  return "?";
}

std::unique_ptr<SampleWriter> MakeSampleWriter(Format format, int fd, const StreamShape &shape,
                                               std::string *error) {
  switch (format) {
    case Format::kRaw:
      return MakeRawWriter(fd);
    case Format::kCsv:
      return MakeCsvWriter(fd, shape.channels, error);
    case Format::kWav:
    case Format::kFlac:
      return MakeSoundFileWriter(format, fd, shape, error);
  }
  return nullptr;
}

bool WriteAll(int fd, const void *data, size_t size) {
  const auto *bytes = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool SampleWriter::Write(const int16_t *samples, size_t count) {
  const auto channels = static_cast<size_t>(channels_);
  if (!CompleteCarriedFrame(&samples, &count)) return false;
  size_t frames = count / channels;
  if (frames > 0 && !WriteFrames(samples, frames)) return false;
  carried_ = count - frames * channels;
  std::copy_n(samples + frames * channels, carried_, carry_.begin());
  return true;
}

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
