// The files of one recording: the data file (or standard output) in its
// format, and the SigMF metadata beside it when there is one; opened through
// the run's outputs, written by the format's writer, and at the end
// finished, given their names or kept as FILE.partial. `record` and
// `scope --record` both record through it.
#pragma once

#include <cstdint>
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

class RecordingFiles {
 public:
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

  RecordingRequest request_;
  Format format_;
  OutputFile *data_ = nullptr;
  OutputFile *meta_ = nullptr;
  std::unique_ptr<SampleWriter> writer_;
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
