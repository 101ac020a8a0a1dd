// The files of one recording: the data file (or standard output) in its
// format, and the SigMF metadata beside it when there is one; opened through
// the run's outputs, written by the format's writer, and at the end
// finished, given their names or kept as FILE.partial. `record` and
// `scope --record` both record through it.
//
// A recording that is killed (SIGKILL, a crash, the power) never finishes,
// so its files are kept readable while it runs: after a write, once
// kRefreshInterval has passed on the recording's clock since the last time,
// the writer brings its header up to date (a WAV file's sizes) and the
// metadata is written again with the samples and gaps as of then. The
// metadata is first written when the writer starts, and every version is
// written over the last in place, from its first byte and padded with
// spaces (which JSON allows after the document) to the length of the one
// before, so the file always holds one whole version. Room for the final
// version is kept in the file (kMetaReserve bytes of spaces beyond the
// document, given back when it is finished), so that a disk that fills up
// with the data still takes the final metadata.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_outputs.h"
#include "sample_writer.h"
#include "sigmf.h"

namespace kvqtool {

struct RecordingRequest {
  std::string output;  // "-" for standard output
  std::string format;  // empty: from the name
  bool meta = false;   // also the SigMF metadata, beside a file of another format
};

// The recording's clock, which decides when the files are brought up to
// date: the steady clock, or a test's.
using RecordingClock = std::function<std::chrono::steady_clock::time_point()>;

class RecordingFiles {
 public:
  // How often at most the header and the metadata are brought up to date
  // (after a write that finds this much time passed since the last).
  static constexpr std::chrono::milliseconds kRefreshInterval{500};
  // Spaces kept beyond the metadata while the recording runs.
  static constexpr size_t kMetaReserve = 64 * 1024;

  // Checks the request and opens its files through `outputs` (before the
  // card is touched). nullptr with *status (kExitUsage, kExitOutput) and
  // *error when it is refused; warnings for the user go to *warnings.
  static std::unique_ptr<RecordingFiles> Open(const RecordingRequest &request,
                                              RunOutputs *outputs, int *status,
                                              std::string *error,
                                              std::vector<std::string> *warnings);

  // The writer for the stream's shape, its header written. False with
  // *status and *error when the format cannot hold the stream (kExitFailure)
  // or the header cannot be written (kExitOutput).
  bool StartWriter(const StreamShape &shape, const RecordingFacts &facts, int *status,
                   std::string *error);

  // The clock the files are refreshed by (a test's virtual one; before
  // StartWriter), and the caller's list of gaps, which the metadata written
  // while the recording runs lists (before the first write; it must outlive
  // the writer).
  void SetClock(RecordingClock clock) { clock_ = std::move(clock); }
  void FollowGaps(const std::vector<Gap> *gaps) { gaps_ = gaps; }

  SampleWriter &writer() { return *writer_; }
  Format format() const { return format_; }
  const OutputFile &data() const { return *data_; }

  struct Ending {
    bool write_failed = false;   // the data file could not be written or finished
    bool committed = true;       // every file is where it belongs
    bool kept_partial = false;   // the recording failed and keeps what it has
    std::string kept_as;         // the file that holds the recording ("" for none)
    std::string meta_kept_as;    // its metadata, when written
    std::string commit_error;    // what went wrong in naming or writing them
    uint64_t samples_written = 0;
  };
  // Finishes the writer and names the files: `failed` keeps what was
  // written as FILE.partial (or nothing when nothing was), else the files
  // take their names. `reader_gone` (the reader went away, or the output was
  // given up at a stop) is no write failure. `meta` is completed here with
  // the frames written and where the data lies.
  Ending Finish(bool failed, bool reader_gone, RecordingMeta meta);

 private:
  RecordingFiles(const RecordingRequest &request, Format format) : request_(request), format_(format) {}

  // The metadata as of now, for a version written while the recording runs.
  RecordingMeta MetaSoFar() const;
  // After each write: brings the files up to date when it is time.
  void KeepCurrent();
  // One version of the metadata over the last, in place; `last` gives the
  // reserve back. False (errno set) with the last version left whole when
  // the file cannot take it.
  bool WriteMeta(const std::string &json, bool last);

  RecordingRequest request_;
  Format format_;
  OutputFile *data_ = nullptr;
  OutputFile *meta_ = nullptr;
  std::unique_ptr<SampleWriter> writer_;
  RecordingClock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point last_refresh_{};
  const std::vector<Gap> *gaps_ = nullptr;
  StreamShape shape_{1, 0};
  RecordingFacts facts_;
  bool meta_in_place_ = false;  // the metadata is a regular file, rewritten as it goes
  uint64_t meta_length_ = 0;    // the metadata file's length: its document and spaces
  uint64_t meta_document_ = 0;  // the length of the version it holds
};

std::string BaseName(const std::string &path);

// Now, as ISO 8601 in UTC with microseconds: a recording's start time.
std::string UtcNow();

// The samples a recording takes (all channels together, whole frames):
// `samples` rounded up to a frame, or `seconds`' round(seconds x rate)
// frames; nullopt for no limit.
std::optional<uint64_t> SampleLimit(std::optional<uint64_t> samples, std::optional<double> seconds,
                                    int channels, double channel_rate);

// Places of lost samples listed in a recording's metadata; more are counted only.
inline constexpr size_t kMaxGaps = 4096;

// Samples were lost before `frame` of the file: a gap in `gaps` (one per
// frame). False when the list is full and the gap is only to be counted.
bool NoteGap(std::vector<Gap> *gaps, uint64_t frame);

}  // namespace kvqtool
