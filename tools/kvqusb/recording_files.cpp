#include "recording_files.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
  // A FIFO or a character device is a stream too: raw unless its name says
  // otherwise.
  struct stat info {};
  if (stat(request.output.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
    return FormatFromPath(request.output).value_or(Format::kRaw);
  }
  return FormatFromPath(request.output);
}

// The size of a finished file, or 0.
uint64_t FileSize(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

bool IsRegularFile(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// All of `size` bytes at `offset`; false with errno set.
bool WriteAllAt(int fd, const char *data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Grows the file from `*length` to `want` bytes with spaces; *length is
// what it reached. Spaces after a JSON document keep it valid, so a growth
// cut short leaves a valid file.
void GrowWithSpaces(int fd, uint64_t *length, uint64_t want) {
  static const std::string kSpaces(16 * 1024, ' ');
  while (*length < want) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want - *length, kSpaces.size()));
    const ssize_t wrote = pwrite(fd, kSpaces.data(), n, static_cast<off_t>(*length));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    *length += static_cast<uint64_t>(wrote);
  }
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
  if (!writer_) {
    *error = fmt::format("cannot write {} at {} Hz per channel to {}: {}", FormatName(format_),
                         shape.channel_rate, request_.output, *error);
    *status = holds ? kExitOutput : kExitFailure;
    return false;
  }
  shape_ = shape;
  facts_ = facts;
  last_refresh_ = clock_();
  // The metadata from the start, so that a recording killed at any time
  // leaves one; a file that cannot even take it now fails the start.
  meta_in_place_ = meta_ != nullptr && IsRegularFile(meta_->fd());
  if (meta_in_place_ && !WriteMeta(SigmfMetaJson(MetaSoFar(), false), false)) {
    *error = fmt::format("cannot write {}: {}", meta_->path(), std::strerror(errno));
    *status = kExitOutput;
    writer_.reset();
    return false;
  }
  writer_->AfterWrite([this] { KeepCurrent(); });
  return true;
}

RecordingMeta RecordingFiles::MetaSoFar() const {
  RecordingMeta meta{};
  meta.shape = shape_;
  meta.facts = facts_;
  meta.frames = writer_->samples_written() / static_cast<uint64_t>(shape_.channels);
  if (gaps_ != nullptr) {
    meta.gaps = *gaps_;
    for (const Gap &gap : meta.gaps) {
      meta.lost_samples += gap.lost_frames.value_or(0) * static_cast<uint64_t>(shape_.channels);
    }
  }
  // Where the data is while the recording runs: its temporary name.
  const std::string &data_now = data_->direct() ? data_->final_path() : data_->temp_path();
  if (format_ == Format::kSigmf) {
    if (!data_->direct()) meta.dataset = BaseName(data_now);
  } else {
    meta.dataset = BaseName(data_now);
    if (format_ == Format::kWav) meta.header_bytes = kWavHeaderBytes;
  }
  return meta;
}

void RecordingFiles::KeepCurrent() {
  const auto now = clock_();
  if (now - last_refresh_ < kRefreshInterval) return;
  last_refresh_ = now;
  // Neither failing ends the recording: its data goes on, and the end
  // reports what could not be written.
  writer_->Checkpoint();
  if (meta_in_place_) WriteMeta(SigmfMetaJson(MetaSoFar(), false), false);
}

bool RecordingFiles::WriteMeta(const std::string &json, bool last) {
  const int fd = meta_->fd();
  const uint64_t size = json.size();
  // The room first: what the file cannot take is refused before a byte of
  // the version before is touched.
  GrowWithSpaces(fd, &meta_length_, last ? size : size + kMetaReserve);
  if (meta_length_ < size) {
    errno = ENOSPC;
    return false;
  }
  // The document, and spaces over the rest of a longer one before it, in
  // one write within the room the file already has.
  std::string version = json;
  if (meta_document_ > size) version.append(meta_document_ - size, ' ');
  if (!WriteAllAt(fd, version.data(), version.size(), 0)) return false;
  meta_document_ = size;
  if (last) {
    // The reserve given back (no room is needed to shrink a file).
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    meta_length_ = size;
  }
  return true;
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
    bool meta_ok = meta_in_place_ ? WriteMeta(json, true)
                                  : WriteAll(meta_->fd(), json.data(), json.size());
    if (!meta_ok) {
      e.commit_error = fmt::format("cannot write {}: {}", meta_->path(), std::strerror(errno));
      e.committed = false;
      // In place, the file still holds the last version written while the
      // recording ran: kept, it describes the data as of then.
      if (meta_in_place_) meta_->KeepPartial(&e.meta_kept_as, &e.commit_error);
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
