/*
 * Builds the text of a SigMF metadata file from a RecordingMeta, without touching the disk.
 * SigmfMetaJson fills three parts, the global object, the capture segments and the annotations,
 * and joins them at the end; the ordered JSON type keeps keys in the order they were added. One
 * pass over the gaps produces both annotations and captures, so the gaps must come in rising frame
 * order. SigmfBase works on the path's text alone.
 */
#include "sigmf.h"

#include "calibration_options.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace kvqtool {
namespace {

using nlohmann::ordered_json;

constexpr const char *kSigmfVersion = "1.2.0";

std::string GapComment(const Gap &gap) {
  if (gap.lost_frames) {
    return fmt::format("{} sample{} per channel lost before this sample", *gap.lost_frames,
                       *gap.lost_frames == 1 ? "" : "s");
  }
  return "samples lost before this sample (the driver's buffers were overwritten; how many "
         "here is not known)";
}

// The unfinished case is decided first, so metadata left by a killed recording never says it is
// whole, even with no loss so far. Frames are counted per channel, lost_samples over all channels.
std::string Description(const RecordingMeta &meta, bool finished) {
  if (!finished) {
    return fmt::format("written while the recording ran, which did not finish: {} samples per "
                       "channel in the data file as of then{}",
                       meta.frames,
                       meta.gaps.empty() ? std::string()
                                         : fmt::format(", {} place(s) of lost samples so far",
                                                       meta.gaps.size()));
  }
  if (meta.lost_samples == 0) return "recorded whole: no sample was lost";
  return fmt::format("{} samples lost in all (all channels together); the annotations "
                     "labelled \"gap\" say where",
                     meta.lost_samples);
}

}  // namespace

std::string SigmfBase(const std::string &path) {
  for (std::string_view extension : {".sigmf-data", ".sigmf-meta"}) {
    // The name must be longer than the extension, so that the base is never empty: run.sigmf-meta
    // gives run, but a bare .sigmf-data stays as it is.
    if (path.size() > extension.size() &&
        path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
      return path.substr(0, path.size() - extension.size());
    }
  }
  return path;
}

std::string SigmfMetaJson(const RecordingMeta &meta, bool finished) {
  ordered_json global = {
      {"core:datatype", "ri16_le"},
      {"core:version", kSigmfVersion},
      {"core:sample_rate", meta.shape.channel_rate},
      {"core:num_channels", meta.shape.channels},
      {"core:hw", fmt::format("{}, firmware {}, serial {}", meta.facts.card, meta.facts.firmware,
                              meta.facts.serial)},
      {"core:recorder", meta.facts.software},
      {"core:description", Description(meta, finished)},
      {"core:extensions",
       ordered_json::array({{{"name", "kvqusb"}, {"version", "1.0.0"}, {"optional", true}}})},
      {"kvqusb:lost_samples", meta.lost_samples},
      {"kvqusb:sample_count", meta.frames},
  };
  // The samples stay codes; the calibration says how to read them in its
  // unit.
  if (!meta.facts.calibration.empty()) {
    global["kvqusb:calibration"] = CalibrationObject(meta.facts.calibration, meta.shape.channels);
  }
  if (!meta.dataset.empty()) global["core:dataset"] = meta.dataset;
  if (meta.trailing_bytes > 0) global["core:trailing_bytes"] = meta.trailing_bytes;

  // The first segment is always there and is the only one with a start time; later ones are placed
  // by their global index.
  ordered_json first = {{"core:sample_start", 0}, {"core:global_index", 0},
                        {"core:datetime", meta.facts.start_time}};
  if (meta.header_bytes > 0) first["core:header_bytes"] = meta.header_bytes;
  ordered_json captures = ordered_json::array({first});
  ordered_json annotations = ordered_json::array();
  // A gap of known length starts a new capture segment whose global index
  // counts the samples lost before it; after a gap of unknown length the
  // global index is unknown too.
  uint64_t lost_before = 0;
  // Once false it stays false: a later gap of known length cannot restore the count.
  bool indices_known = true;
  for (const Gap &gap : meta.gaps) {
    // A gap falls between two frames and covers none in the file, hence the count of 0.
    ordered_json annotation = {{"core:sample_start", gap.frame_index},
                               {"core:sample_count", 0},
                               {"core:label", "gap"},
                               {"core:comment", GapComment(gap)}};
    if (gap.lost_frames) annotation["kvqusb:lost_frames"] = *gap.lost_frames;
    annotations.push_back(annotation);
    indices_known = indices_known && gap.lost_frames.has_value();
    // The annotation is already added, so a gap of unknown length, and those after it, are still
    // listed but start no segment.
    if (!indices_known) continue;
    lost_before += *gap.lost_frames;
    // A loss before the first frame shifts the existing segment, as a second one would start at
    // the same sample. Otherwise the losses add up: gaps of 50 frames at 1000 and 20 at 3000 give
    // global indices 1050 and 3070.
    if (gap.frame_index == 0 && captures.size() == 1) {
      captures[0]["core:global_index"] = lost_before;
    } else {
      captures.push_back({{"core:sample_start", gap.frame_index},
                          {"core:global_index", gap.frame_index + lost_before}});
    }
  }
  // Must come before the document is put together, which copies global and annotations.
  if (meta.trigger_frame) {
    global["kvqusb:trigger_frame"] = *meta.trigger_frame;
    ordered_json trigger = {{"core:sample_start", *meta.trigger_frame},
                            {"core:sample_count", 1},
                            {"core:label", "trigger"},
                            {"core:comment", meta.trigger}};
    // Annotations go in the order of their first sample.
    auto at = std::find_if(annotations.begin(), annotations.end(), [&](const ordered_json &a) {
      return a["core:sample_start"].get<uint64_t>() > *meta.trigger_frame;
    });
    // Goes before the first annotation that starts later, or at the end if there is none; a gap at
    // the trigger's own frame therefore stays ahead of it.
    annotations.insert(at, trigger);
  }
  ordered_json document = {
      {"global", global}, {"captures", captures}, {"annotations", annotations}};
  return document.dump(2) + "\n";
}

}  // namespace kvqtool
