/*
 * Turns the buffers of a running acquisition into a series of recordings, one file after another.
 * Buffer drives it: it compares the wanted_ flag with whether files_ is open, calls End or Begin
 * to make them agree, writes the samples, and ends the recording at a limit or a failed write.
 * Requests cross threads through the atomic flag, and mutex_ guards status_ alone. The files, gaps
 * and counters have no lock and belong to the thread that calls Buffer and Overrun, so Finish may
 * run only once that thread is done.
 */
#include "scope_recorder.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

#include "console.h"
#include "exit_status.h"

namespace kvqtool {
namespace {

// lstat does not follow links, so a dangling symbolic link counts as a name in use.
bool Exists(const std::string &path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

ScopeRecorder::ScopeRecorder(ScopeRecordOptions options, StreamShape shape, RecordingFacts facts,
                             std::function<uint64_t()> lost_so_far)
    : options_(std::move(options)),
      shape_(shape),
      facts_(std::move(facts)),
      lost_so_far_(std::move(lost_so_far)) {
  status_.available = true;
  // Begin only clears the vector, which keeps this capacity, so up to kMaxGaps entries never move
  // while files_ holds a pointer to it.
  gaps_.reserve(kMaxGaps);
}

ScopeRecorder::~ScopeRecorder() = default;

bool ScopeRecorder::Check(const ScopeRecordOptions &options, std::string *error, int *status) {
  const RecordingRequest &r = options.request;
  // A format named explicitly wins over the extension.
  auto format = r.format.empty() ? FormatFromPath(r.output) : FormatFromName(r.format);
  *status = kExitUsage;
  if (!format) {
    *error = fmt::format("cannot tell the format of {}: name one with --format "
                         "raw|csv|wav|flac|sigmf, or use one of those extensions",
                         r.output);
    return false;
  }
  struct stat info {};
  // stat follows links, so a link to a regular file passes, and so does a name that does not exist
  // yet.
  if (r.output == "-" || (stat(r.output.c_str(), &info) == 0 && !S_ISREG(info.st_mode))) {
    *error = fmt::format("--record {}: the scope records to files (FILE, FILE-2...), not to "
                         "standard output, a pipe or a device",
                         r.output);
    return false;
  }
  return true;
}

// The second recording to out/a.wav is out/a-2.wav; 0 and 1 both give the name unchanged.
std::string ScopeRecorder::NthName(const std::string &file, unsigned n) {
  if (n <= 1) return file;
  // Before the extension, so that the name still tells the format.
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  // A dot in a directory name or at the start of the file name begins no extension: run.d/scope
  // becomes run.d/scope-2, and .wav becomes .wav-2.
  const bool has_extension = dot != std::string::npos && dot > 0 &&
                             (slash == std::string::npos || dot > slash + 1);
  if (!has_extension) return fmt::format("{}-{}", file, n);
  return fmt::format("{}-{}{}", file.substr(0, dot), n, file.substr(dot));
}

// Counts the samples of all channels together, like the writer's samples_written it is compared
// with; nullopt means no limit.
std::optional<uint64_t> ScopeRecorder::SampleLimit() const {
  return kvqtool::SampleLimit(options_.samples, options_.time, shape_.channels, shape_.channel_rate);
}

// Leaves either an open files_ with status_.on set, or no files, wanted_ cleared and the reason in
// status_.error.
void ScopeRecorder::Begin() {
  // The first name nobody has: a recording never replaces a file.
  RecordingRequest request = options_.request;
  const bool sigmf = (request.format.empty() ? FormatFromPath(request.output)
                                             : FormatFromName(request.format)) == Format::kSigmf;
  if (sigmf) request.format = "sigmf";  // the names below are SigMF base names
  const std::string first = sigmf ? SigmfBase(options_.request.output) : options_.request.output;
  // next_name_ lasts from one recording to the next. If scope.wav and scope-2.wav.part exist, the
  // first recording takes scope-3.wav and the next search starts at 4.
  for (;; ++next_name_) {
    request.output = NthName(first, next_name_);
    const std::string data = sigmf ? request.output + ".sigmf-data" : request.output;
    const std::string meta = sigmf ? request.output + ".sigmf-meta" : data + ".sigmf-meta";
    const bool taken = Exists(data) || Exists(data + ".part") ||
                       ((sigmf || request.meta) && (Exists(meta) || Exists(meta + ".part")));
    if (!taken) break;
  }
  // Moves on even if opening fails below, so a later attempt tries another name.
  ++next_name_;
  outputs_ = std::make_unique<RunOutputs>(/*force=*/false, std::chrono::milliseconds(0));
  std::vector<std::string> warnings;
  std::string error;
  int status = kExitOk;
  files_ = RecordingFiles::Open(request, outputs_.get(), &status, &error, &warnings);
  RecordingFacts facts = facts_;
  facts.start_time = UtcNow();
  if (files_ && !files_->StartWriter(shape_, facts, &status, &error)) files_.reset();
  if (!files_) {
    outputs_.reset();
    failed_any_ = true;
    // Without this the next buffer would try, and fail, again; now it takes a new request.
    wanted_.store(false, std::memory_order_relaxed);
    Err("kvqusb: cannot record to {}: {}\n", request.output, error);
    std::lock_guard lock(mutex_);
    status_.on = false;
    status_.error = error;
    return;
  }
  gaps_.clear();
  files_->FollowGaps(&gaps_);  // listed in the metadata kept current as it runs
  buffers_ = 0;
  // The stream's count runs across recordings, so each one measures its own loss from here.
  lost_at_start_ = lost_so_far_();
  Err("Recording:         {}\n", files_->data().path());
  std::lock_guard lock(mutex_);
  status_.on = true;
  status_.bytes = 0;
  status_.lost = 0;
  status_.error.clear();
}

void ScopeRecorder::End(bool write_failed) {
  if (!files_) return;
  const uint64_t lost = lost_so_far_() - lost_at_start_;
  // With a single gap, all the loss happened there: 4096 samples lost on 2 channels make 2048
  // frames. With more gaps the split between them is unknown, so their lengths stay unset.
  if (gaps_.size() == 1 && !gaps_[0].lost_frames) {
    gaps_[0].lost_frames = lost / static_cast<uint64_t>(shape_.channels);
  }
  RecordingMeta meta{shape_, facts_, gaps_, 0, lost, "", 0, 0, {}, {}};
  const RecordingFiles::Ending e = files_->Finish(write_failed, false, std::move(meta));
  const bool failed = write_failed || e.write_failed || !e.committed;
  if (lost > 0 || !gaps_.empty()) lost_any_ = true;
  if (failed) failed_any_ = true;
  std::string error = e.commit_error;
  if (write_failed || e.write_failed) {
    error = fmt::format("cannot write {}: {}", files_->data().path(), files_->writer().error());
  }
  Err("Recorded:          {} ({}, {} samples, {} lost{}{})\n",
      e.kept_as.empty() ? "nothing" : e.kept_as, FormatName(files_->format()), e.samples_written,
      lost, error.empty() ? "" : "; ", error);
  // files_ was opened with a plain pointer to outputs_, so it goes first. The messages above still
  // needed its path and writer.
  files_.reset();
  outputs_.reset();
  std::lock_guard lock(mutex_);
  status_.on = false;
  status_.lost = lost;
  status_.error = error;
  ++status_.done;
}

void ScopeRecorder::Buffer(const int16_t *samples, size_t count) {
  const bool wanted = wanted_.load(std::memory_order_relaxed);
  // Ending comes before beginning, and only the flag's latest value counts: a stop and a start
  // that both fall between two buffers leave the recording running.
  if (files_ && !wanted) End(false);
  if (!files_ && wanted) Begin();
  if (!files_) return;
  SampleWriter &writer = files_->writer();
  const auto limit = SampleLimit();
  uint64_t take = count;
  // Cuts the last buffer so that the file stops exactly at the limit: with a limit of 10000 and
  // buffers of 8192, the second gives 1808. The subtraction cannot wrap, as a recording that
  // reaches its limit ends in the same call.
  if (limit) take = std::min<uint64_t>(take, *limit - writer.samples_written());
  const bool ok = writer.Write(samples, static_cast<size_t>(take));
  ++buffers_;
  {
    std::lock_guard lock(mutex_);
    // The descriptor's position serves as the size so far, file header included; a failed lseek
    // shows as 0.
    const off_t at = lseek(files_->data().fd(), 0, SEEK_CUR);
    status_.bytes = at > 0 ? static_cast<uint64_t>(at) : 0;
    status_.lost = lost_so_far_() - lost_at_start_;
  }
  const bool reached = (limit && writer.samples_written() >= *limit) ||
                       (options_.buffers && buffers_ >= *options_.buffers);
  if (!ok || reached) {
    // Cleared first, or the next buffer would begin another recording.
    wanted_.store(false, std::memory_order_relaxed);
    End(!ok);
  }
}

// The gap lies before the next frame to be written: after 6000 samples on 2 channels, that is
// frame 3000. Overruns between recordings are not noted.
void ScopeRecorder::Overrun() {
  if (!files_) return;
  NoteGap(&gaps_, files_->writer().samples_written() / static_cast<uint64_t>(shape_.channels));
}

void ScopeRecorder::Finish() { End(false); }

kvqscope::RecordStatus ScopeRecorder::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace kvqtool
