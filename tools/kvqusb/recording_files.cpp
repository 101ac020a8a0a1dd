#include "recording_files.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include <cerrno>
#include <cstring>

#include "exit_status.h"

namespace kvqtool {
namespace {

// A WAV file's samples begin after its header.
constexpr uint64_t kWavHeaderBytes = 80;

std::optional<Format> ChooseFormat(const RecordingRequest &request) {
  if (!request.format.empty()) return FormatFromName(request.format);
  if (request.output == "-") return Format::kRaw;  // a stream of samples, like rtl_sdr's
  return FormatFromPath(request.output);
}

// The size of a finished file, or 0.
uint64_t FileSize(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

std::unique_ptr<RecordingFiles> Refuse(int status, std::string text, int *out_status,
                                       std::string *error) {
  *out_status = status;
  *error = std::move(text);
  return nullptr;
}

}  // namespace

std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:06d}Z", text, now.tv_nsec / 1000);
}

std::optional<uint64_t> SampleLimit(std::optional<uint64_t> samples, std::optional<double> seconds,
                                    int channels, double channel_rate) {
  const auto frame = static_cast<uint64_t>(channels);
  if (samples) return (*samples + frame - 1) / frame * frame;
  if (seconds) {
    return static_cast<uint64_t>(std::max(1.0, std::round(*seconds * channel_rate))) * frame;
  }
  return std::nullopt;
}

bool NoteGap(std::vector<Gap> *gaps, uint64_t frame) {
  if (!gaps->empty() && gaps->back().frame_index == frame) return true;
  if (gaps->size() >= kMaxGaps) return false;
  gaps->push_back({frame, std::nullopt});
  return true;
}

std::string BaseName(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unique_ptr<RecordingFiles> RecordingFiles::Open(const RecordingRequest &request,
                                                     RunOutputs *outputs, int *status,
                                                     std::string *error,
                                                     std::vector<std::string> *warnings) {
  auto format = ChooseFormat(request);
  if (!format) {
    return Refuse(kExitUsage,
                  fmt::format("cannot tell the format of {}: name one with --format "
                              "raw|csv|wav|flac|sigmf, or use one of those extensions",
                              request.output),
                  status, error);
  }
  const bool to_stdout = request.output == "-";
  if (to_stdout && !FormatStreams(*format)) {
    return Refuse(kExitUsage,
                  fmt::format("{} cannot go to standard output (it needs a file it can seek "
                              "in, or a file name for its metadata); raw and csv stream",
                              FormatName(*format)),
                  status, error);
  }
  if (to_stdout && request.meta) {
    return Refuse(kExitUsage, "--meta needs a file: the metadata goes beside it", status, error);
  }
  const bool sigmf = *format == Format::kSigmf;
  const std::string data_path = sigmf ? SigmfBase(request.output) + ".sigmf-data" : request.output;
  if (!FormatStreams(*format) && OutputFile::IsPipe(data_path)) {
    return Refuse(kExitUsage,
                  fmt::format("{} cannot be written to {}, a pipe, which cannot seek; raw and "
                              "csv stream",
                              FormatName(*format), request.output),
                  status, error);
  }
  std::unique_ptr<RecordingFiles> files(new RecordingFiles(request, *format));
  files->data_ = outputs->Add(data_path, fmt::format("the recording (-o {})", request.output),
                              error, warnings);
  if (files->data_ == nullptr) return Refuse(kExitOutput, *error, status, error);
  if (!FormatStreams(*format) && !files->data_->seekable()) {
    return Refuse(kExitUsage,
                  fmt::format("{} cannot be written to {}, which cannot seek; raw and csv stream",
                              FormatName(*format), request.output),
                  status, error);
  }
  if (sigmf || request.meta) {
    const std::string meta_path = sigmf ? SigmfBase(request.output) + ".sigmf-meta"
                                        : files->data_->final_path() + ".sigmf-meta";
    files->meta_ =
        outputs->Add(meta_path, fmt::format("the metadata ({})", meta_path), error, warnings);
    if (files->meta_ == nullptr) return Refuse(kExitOutput, *error, status, error);
  }
  return files;
}

bool RecordingFiles::StartWriter(const StreamShape &shape, const RecordingFacts &facts,
                                 int *status, std::string *error) {
  // A rate the format cannot hold is the card's setting; a header that
  // cannot be written, the output's failure.
  const bool holds = FormatHolds(format_, shape, error);
  if (holds) writer_ = MakeSampleWriter(format_, data_->fd(), shape, facts, error);
  if (writer_) return true;
  *error = fmt::format("cannot write {} at {} Hz per channel to {}: {}", FormatName(format_),
                       shape.channel_rate, request_.output, *error);
  *status = holds ? kExitOutput : kExitFailure;
  return false;
}

RecordingFiles::Ending RecordingFiles::Finish(bool failed, bool reader_gone, RecordingMeta meta) {
  Ending e;
  // Finish the file whatever happened: it keeps what was recorded.
  const bool finished = writer_->Finish();
  e.samples_written = writer_->samples_written();
  e.write_failed = !finished && !reader_gone;
  failed = failed || e.write_failed;
  const uint64_t written = e.samples_written;
  e.kept_as = data_->final_path();
  if (failed) {
    if (written > 0) {
      e.committed = data_->KeepPartial(&e.kept_as, &e.commit_error);
      e.kept_partial = true;
    } else {
      e.kept_as.clear();  // nothing recorded: no file is left
    }
  }
  if (meta_ != nullptr && (!failed || written > 0)) {
    meta.frames = written / static_cast<uint64_t>(meta.shape.channels);
    if (format_ != Format::kSigmf) {
      meta.dataset = BaseName(e.kept_as);
      if (format_ == Format::kWav) {
        meta.header_bytes = kWavHeaderBytes;
        meta.trailing_bytes = FileSize(data_->fd()) - kWavHeaderBytes - 2 * written;
      }
    }
    const std::string json = SigmfMetaJson(meta);
    bool meta_ok = WriteAll(meta_->fd(), json.data(), json.size());
    if (!meta_ok) {
      e.commit_error = fmt::format("cannot write {}: {}", meta_->path(), std::strerror(errno));
      e.committed = false;
    } else if (failed) {
      meta_ok = meta_->KeepPartial(&e.meta_kept_as, &e.commit_error);
    } else {
      meta_ok = meta_->Commit(&e.commit_error);
      e.meta_kept_as = meta_->final_path();
    }
    e.committed = e.committed && meta_ok;
  }
  if (!failed) e.committed = data_->Commit(&e.commit_error) && e.committed;
  return e;
}

}  // namespace kvqtool
