// A recording's metadata as a SigMF metadata file: the samples' type, the
// exact rate, the channels, the card, the start time, and every place where
// samples were lost. For a SigMF recording it describes BASE.sigmf-data;
// with --meta it sits beside a file of another format and names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace kvqtool {

// Samples lost between two frames of the file: before frame `frame_index`,
// `lost_frames` frames (per channel) that never arrived, when known.
struct Gap {
  uint64_t frame_index = 0;
  std::optional<uint64_t> lost_frames;
};

struct RecordingMeta {
  StreamShape shape;
  RecordingFacts facts;
  std::vector<Gap> gaps;
  uint64_t frames = 0;          // in the file
  uint64_t lost_samples = 0;    // in all, the card's and the driver's
  std::string dataset;          // the data file's name, when it is not BASE.sigmf-data
  uint64_t header_bytes = 0;    // before the first sample in that file
  uint64_t trailing_bytes = 0;  // after the last
  // record --trigger: the frame of the file at which the trigger fell, and
  // the trigger ("rising through 0 on ch 1").
  std::optional<uint64_t> trigger_frame;
  std::string trigger;
};

// The metadata as SigMF 1.x JSON text. `finished` false: a version written
// while the recording runs, which a recording killed before it finishes
// keeps: `frames` and the gaps are those as of then (the data file may hold
// more), and the description says so.
std::string SigmfMetaJson(const RecordingMeta &meta, bool finished = true);

// Where a SigMF recording's two files go: BASE.sigmf-data and
// BASE.sigmf-meta, for a name given as either, or as BASE.
std::string SigmfBase(const std::string &path);

}  // namespace kvqtool
