// kvqusb record: program the card, run an acquisition and write what it
// delivers to a file or down a pipe, until a limit, a stop signal, the
// reader going away or an error; the file is valid in every case, and a
// summary on standard error accounts for every sample the driver received.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "acquisition_setup.h"
#include "calibration_options.h"
#include "card.h"
#include "commands.h"
#include "counter_check.h"
#include "numbers.h"
#include "output_file.h"
#include "progress.h"
#include "reconnect.h"
#include "recording_files.h"
#include "run_outputs.h"
#include "sample_writer.h"
#include "sigmf.h"
#include "stop_signal.h"
#include "triggered_start.h"

namespace kvqtool {
namespace {

// The frames kept before a trigger are held in memory: 64 Mi samples (128 MiB).
constexpr uint64_t kMaxPretrigger = uint64_t{1} << 26;

// Filled in by the options AddRecordCommand declares; RunRecord and its RecordLoops only read it.
struct RecordOptions {
  std::string output;
  std::string format;
  AcquisitionRequest request;
  CalibrationRequest calibration;
  // The three limits exclude each other on the command line, so at most one of them holds a value.
  std::optional<uint64_t> samples;
  std::optional<uint64_t> buffers;
  std::optional<double> time;
  bool last = false;
  bool verify = false;
  bool force = false;
  bool quiet = false;
  bool meta = false;
  bool json = false;
  std::string json_file;  // empty: standard error
  std::optional<TriggerOption> trigger;
  uint64_t pretrigger = 0;  // samples, all channels together
  std::optional<uint64_t> pretrigger_option;
  std::optional<double> trigger_timeout;
  bool reconnect = false;                    // wait for a card that went away, go on
  std::optional<double> reconnect_timeout;   // for at most this long each time
};

// What the loop leaves behind.
struct Recording {
  RecordCounts counts;
  // Cleared after a successful reconnect and set again when the acquisition cannot be restarted,
  // so at the end it holds only a failure the recording did not get over.
  std::error_code failure;  // a buffer request that ended the recording
  bool write_failed = false;
  bool output_closed = false;  // the reader went away
  bool output_given_up = false;  // still blocked when the stop's grace ended
  std::vector<Gap> gaps;
  uint64_t gaps_not_listed = 0;
  bool verify_gave_up = false;  // the first buffer was no counter run
  bool trigger_timed_out = false;  // --trigger-timeout passed with no trigger
  uint64_t reconnects = 0;         // --reconnect: times the card came back
  uint64_t frames_away = 0;        // frames it would have sent meanwhile (the clock's)
};

// Fetches and writes over one acquisition; a reconnect gets a new RecordLoop, while the Recording,
// the writer, the counter check and the trigger carry on from the last one. Run hands its hooks to
// the FetchLoop, which requests buffers and calls back; Deliver then takes each filled buffer
// through the trigger, the sample limit, the counter check and the writer. It owns none of what it
// is given, so all of that has to outlive it.
class RecordLoop {
 public:
  RecordLoop(const RecordOptions &options, kvqusb::Acquisition &acquisition,
             std::optional<uint64_t> limit, SampleWriter &writer,
             const kvqusb::SampleBuffer &buffer, CounterCheck *check, TriggeredStart *trigger)
      : options_(options),
        acquisition_(acquisition),
        buffer_length_(acquisition.buffer_length()),
        channels_(acquisition.parameters().frame_length),
        sample_limit_(limit),
        loop_(acquisition.buffer_length(), acquisition.parameters().stream_rate()),
        writer_(writer),
        buffer_(buffer),
        check_(check),
        trigger_(trigger),
        progress_(!options.quiet) {}

  // Runs until a limit, a stop signal, a write error or a failed request
  // (the card stalling among them: kvqusb::FetchLoop's rule).
  // Allocates nothing per buffer (the list of gaps is reserved before); the
  // refresh of the files twice a second (recording_files.h) does.
  // `resumed`: the card came back (--reconnect); its stream starts afresh.
  void Run(Recording *recording, bool resumed = false) {
    recording->gaps.reserve(kMaxGaps);
    // With --last, requests pass over older buffers on purpose, so a jump in the counter is put
    // down as skipped and not as lost.
    const auto untouched = options_.last ? CounterCheck::Gap::kSkipped : CounterCheck::Gap::kNone;
    // Describes what lies between the previous buffer and the next one. It is kLost at the start
    // of a resumed run and after an overrun, and goes back to `untouched` once a buffer has been
    // delivered, so one loss is charged to one buffer.
    auto gap = resumed ? CounterCheck::Gap::kLost : untouched;
    RecordCounts &counts = recording->counts;
    // A class local to a member function may use the private members of RecordLoop. `gap` is a
    // reference, so overwritten() and filled() change the one variable in Run.
    struct Hooks : kvqusb::FetchLoop::Hooks {
      RecordLoop &loop;
      Recording *recording;
      CounterCheck::Gap &gap;
      CounterCheck::Gap untouched;
      void Copy() {
        const kvqusb::FetchCounts &seen = loop.loop_.counts();
        recording->counts.elapsed = seen.elapsed;
        recording->counts.not_ready = seen.not_ready;
        recording->counts.overwritten = seen.overwritten;
      }
      bool WaitedTooLongForTheTrigger() const {
        const TriggeredStart *trigger = loop.trigger_;
        const auto &timeout = loop.options_.trigger_timeout;
        return trigger != nullptr && !trigger->triggered() && timeout &&
               recording->counts.elapsed > *timeout;
      }
      bool keep_going() {
        if (WaitedTooLongForTheTrigger()) {
          recording->trigger_timed_out = true;
          return false;
        }
        return !StopRequested() && !loop.LimitReached(recording->counts);
      }
      bool filled() {
        Copy();
        if (!loop.Deliver(recording, gap)) return false;
        gap = untouched;
        return true;
      }
      void overwritten() {
        // Set whether or not the trigger has fallen, since the counter check follows the stream
        // from its start and has to expect a jump at the next buffer.
        gap = CounterCheck::Gap::kLost;
        if (loop.trigger_ != nullptr && !loop.trigger_->triggered()) {
          // Before the trigger nothing is in the file yet: the frames kept
          // so far no longer join the stream, and there is no gap to note.
          loop.trigger_->Discontinuity();
        } else {
          loop.NoteGap(recording);
        }
      }
      void answered() {
        Copy();
        if (!WaitedTooLongForTheTrigger()) loop.progress_.Update(recording->counts);
      }
    } hooks{{}, *this, recording, gap, untouched};
    recording->failure = loop_.run(
        [this](std::error_code &error) {
          return options_.last ? acquisition_.newest(buffer_, error)
                               : acquisition_.next(buffer_, error);
        },
        hooks);
    hooks.Copy();
    progress_.Finish(counts);
  }

 private:
  // Compares the totals of the whole recording, so the limits go on counting across a reconnect.
  // Deliver cuts the last buffer to fit the sample limit, whereas --buffers counts fetched
  // buffers, including those that came before a trigger.
  bool LimitReached(const RecordCounts &counts) const {
    if (sample_limit_ && counts.samples >= *sample_limit_) return true;
    return options_.buffers && counts.buffers >= *options_.buffers;
  }

  // Samples were lost before the next frame written.
  void NoteGap(Recording *recording) const {
    // The qualified name is needed: the member of the same name hides the free function. The
    // position is in frames of the file, so 8192 samples written in 2 channels put the gap at
    // frame 4096. False means that the gap was not listed, and it is counted instead.
    if (!kvqtool::NoteGap(&recording->gaps, writer_.samples_written() / channels_)) {
      ++recording->gaps_not_listed;
    }
  }

  // The buffer just fetched, or as much of it as the sample limit wants.
  bool Deliver(Recording *recording, CounterCheck::Gap gap) {
    RecordCounts &counts = recording->counts;
    // What goes to the file: the buffer, or with a trigger nothing until it
    // falls, then the frames kept before it and the rest.
    std::span<const int16_t> samples(buffer_.data(), buffer_length_);
    if (trigger_ != nullptr) samples = trigger_->Feed(samples);
    uint64_t count = samples.size();
    // The subtraction cannot wrap, because counts.samples grows by at most this difference. With a
    // limit of 10000 and 8192 samples written, a buffer of 8192 gives 1808.
    if (sample_limit_) count = std::min(count, *sample_limit_ - counts.samples);
    // The counter check follows the stream, written or not.
    const uint64_t check_count = trigger_ != nullptr ? buffer_length_ : count;
    // The counter is an unsigned pattern in the signed samples.
    const auto *pattern = reinterpret_cast<const uint16_t *>(buffer_.data());
    // Only the recording's first buffer is tested: when it is not the counter signal, the losses
    // and repeats a check would report mean nothing.
    if (check_ != nullptr && counts.buffers == 0 && !check_->IsCounterRun(pattern, check_count)) {
      check_ = nullptr;
      recording->verify_gave_up = true;
    }
    if (check_ != nullptr) {
      // lost() is a running total, so the size of this gap is the difference across the call: 1000
      // samples more in 2 channels make a gap of 500 frames.
      const uint64_t lost_before = check_->lost();
      check_->Check(pattern, check_count, gap);
      // Only a gap not sized yet (a reconnect's is sized by the clock).
      if (gap == CounterCheck::Gap::kLost && !recording->gaps.empty() &&
          !recording->gaps.back().lost_frames) {
        recording->gaps.back().lost_frames = (check_->lost() - lost_before) / channels_;
      }
    }
    // Counted before the writing, so a buffer whose write fails is still accounted for. `fetched`
    // takes the whole buffer even when a limit or the trigger keeps part of it out of the file;
    // Account derives the samples not written from the difference.
    ++counts.buffers;
    counts.fetched += buffer_length_;
    if (count == 0) return true;  // the trigger still waits
    const bool written = writer_.Write(samples.data(), count);
    // A failed write may have kept part of the buffer, so the writer's own total replaces the sum.
    // RawWriter keeps whole frames: 10 bytes written of 4-byte frames are 2 frames, or 4 samples
    // in 2 channels.
    counts.samples = written ? counts.samples + count : writer_.samples_written();
    if (!written) {
      // A closed pipe and a stop that found the output blocked are kept apart from write_failed,
      // which leads to the "cannot write" message and, unless the card failed, to kExitOutput.
      // EINTR counts as giving up only when a stop was requested; otherwise it is a write error
      // like the rest.
      if (writer_.error_number() == EPIPE) {
        recording->output_closed = true;
      } else if (writer_.error_number() == EINTR && StopRequested()) {
        recording->output_given_up = true;
      } else {
        recording->write_failed = true;
      }
    }
    return written;
  }

  const RecordOptions &options_;
  kvqusb::Acquisition &acquisition_;
  const uint64_t buffer_length_;
  const uint64_t channels_;
  const std::optional<uint64_t> sample_limit_;
  kvqusb::FetchLoop loop_;
  SampleWriter &writer_;
  const kvqusb::SampleBuffer &buffer_;
  CounterCheck *check_;
  TriggeredStart *trigger_;
  Progress progress_;
};

double PerMillion(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 1e6 * static_cast<double>(part) / static_cast<double>(whole);
}

// Where the driver's received samples went: written, fetched but not
// written (beyond the limit, after a write error), lost in the ring, and
// left in the ring at the stop, which discards them. The counters are the
// acquisition's 64-bit ones, unwrapped from the card's and driver's 32 bits.
struct Accounting {
  uint64_t received, written, not_written, lost_driver, left_in_ring, sent_card, dropped_card;
};

// `written` must not exceed the samples fetched, or the unsigned difference wraps. With 50000
// received, 40960 fetched, 40000 written and none lost, 960 are not written and 9040 were left in
// the ring.
Accounting Account(const Recording &recording, uint64_t written, const kvqusb::Counters &c) {
  const uint64_t fetched = recording.counts.fetched;
  Accounting a{};
  a.received = c.driver_received;
  a.written = written;
  a.not_written = fetched - written;
  a.lost_driver = c.driver_lost;
  const uint64_t handed_or_lost = fetched + c.driver_lost;
  // Held at 0 because the difference can be negative: after a reconnect `fetched` covers the whole
  // recording, but the counters only the last plug.
  a.left_in_ring = c.driver_received > handed_or_lost ? c.driver_received - handed_or_lost : 0;
  a.sent_card = c.card_sent;
  a.dropped_card = c.card_dropped;
  return a;
}

// What PrintSummary and SummaryJson both read. It refers to RunRecord's locals and must not
// outlive them, and it is filled in by position there, so a field added or moved here has to be
// added or moved there as well.
struct Summary {
  const RecordOptions &options;
  std::string kept_as;  // the file that holds the recording
  Format format;
  StreamShape shape;
  double stream_rate;
  const Recording &recording;
  uint64_t samples_written;
  const kvqusb::Counters &counters;
  bool counters_valid;  // the stop answered with the counters
  const CounterCheck *check;
  std::string stopped_by;
  std::string meta_file;
  int exit_status;
  const TriggeredStart *trigger = nullptr;

  // The card's and the driver's, and what the card would have sent while
  // it was away (--reconnect).
  uint64_t lost() const {
    // The clock's estimate is in frames and the counters are in samples, hence the factor: 1500
    // frames away in 2 channels add 3000. It counts even when the counters could not be read.
    const uint64_t away = recording.frames_away * static_cast<uint64_t>(shape.channels);
    return (counters_valid ? counters.lost() : 0) + away;
  }
};

void PrintSummary(const Summary &s) {
  const auto channels = static_cast<uint64_t>(s.shape.channels);
  const std::string where = s.kept_as == "-" ? "standard output" : s.kept_as;
  std::string text = fmt::format("Recorded:          {} ({}, {} channel{} at {} Hz", where,
                                 FormatName(s.format), channels, channels == 1 ? "" : "s",
                                 s.shape.channel_rate);
  // WAV and FLAC headers hold a whole number of hertz.
  const auto file_rate = static_cast<double>(std::llround(s.shape.channel_rate));
  const bool sound_file = s.format == Format::kWav || s.format == Format::kFlac;
  // A rate of 33333.4 Hz gives the note that the file says 33333 Hz; a whole rate gives none.
  if (sound_file && file_rate != s.shape.channel_rate) {
    text += fmt::format("; the file says {} Hz", file_rate);
  }
  text += ")\n";
  if (!s.meta_file.empty()) text += fmt::format("Metadata:          {}\n", s.meta_file);
  const RecordCounts &counts = s.recording.counts;
  text += fmt::format("Samples written:   {} ({} per channel)\n", s.samples_written,
                      s.samples_written / channels);
  text += fmt::format("Duration:          {:.3f} s of signal, {:.3f} s elapsed\n",
                      static_cast<double>(s.samples_written) / s.stream_rate, counts.elapsed);
  text += fmt::format("Buffers:           {} fetched, {} not ready, {} overwritten\n",
                      counts.buffers, counts.not_ready, counts.overwritten);
  if (s.counters_valid) {
    const Accounting a = Account(s.recording, s.samples_written, s.counters);
    text += fmt::format("Driver received:   {} samples (its counter)\n", a.received);
    text += fmt::format("  written:         {}\n", a.written);
    text += fmt::format("  not written:     {} (fetched {}beyond the limit or after a write error)\n",
                        a.not_written, s.options.trigger ? "before the trigger, " : "");
    text += fmt::format("  lost:            {} (overwritten in the driver's ring, its counter)\n",
                        a.lost_driver);
    text += fmt::format("  left in ring:    {} ({}discarded by the stop)\n", a.left_in_ring,
                        s.options.last ? "skipped by --last or " : "");
    text += fmt::format("Card counters:     {} samples sent, {} dropped\n", a.sent_card,
                        a.dropped_card);
    text += fmt::format("Driver counters:   {} samples received, {} lost\n", a.received,
                        a.lost_driver);
    text += fmt::format("Lost samples:      {}\n", s.lost());
  } else {
    text += "Counters:          not available (the acquisition did not stop normally)\n";
  }
  // Asked first, because `check` still points to RunRecord's CounterCheck after the loop dropped
  // it, and its figures would be printed as a result.
  if (s.recording.verify_gave_up) {
    text += "Verify:            not done: the first buffer is not the counter signal "
            "(KVQUSB_SIMULATE=signal=counter)\n";
  } else if (s.check != nullptr) {
    // Losses are measured against what should have come, checked and lost together, and repeats
    // against what was checked: 990 checked and 10 lost are 10000.0 per million.
    const CounterCheck &c = *s.check;
    text += fmt::format(
        "Verify:            {} checked, {} lost ({:.1f} per million), {} repeated ({:.1f} per "
        "million), {} discontinuities",
        c.checked(), c.lost(), PerMillion(c.lost(), c.checked() + c.lost()), c.repeated(),
        PerMillion(c.repeated(), c.checked()), c.discontinuities());
    if (s.options.last) text += fmt::format(", {} skipped by --last", c.skipped());
    if (c.unsized_gaps() > 0) text += fmt::format(", {} overrun(s) of unknown size", c.unsized_gaps());
    text += "\n";
  }
  if (s.options.trigger) {
    const std::string what = DescribeTrigger(*s.options.trigger);
    if (s.trigger != nullptr && s.trigger->triggered()) {
      text += fmt::format("Trigger:           {}, at frame {} of the file (frame {} of the stream)\n",
                          what, s.trigger->frame_in_file(), s.trigger->frame_in_stream());
    } else {
      text += fmt::format("Trigger:           {}, not found\n", what);
    }
  }
  if (s.recording.reconnects > 0) {
    text += fmt::format("Reconnected:       {} time{}, {} frames missed while the card was away "
                        "(the counters are the last plug's)\n",
                        s.recording.reconnects, s.recording.reconnects == 1 ? "" : "s",
                        s.recording.frames_away);
  }
  if (!s.stopped_by.empty()) text += fmt::format("Stopped by:        {}\n", s.stopped_by);
  Err("{}", text);
}

// The object keeps its keys in the order they are added here. A key that does not apply is left
// out, such as `verify` without --verify or the counters after a failed stop; for `verify` and
// `trigger`, null means asked for but without a result.
nlohmann::ordered_json SummaryJson(const Summary &s) {
  nlohmann::ordered_json json = {
      {"output", s.kept_as},
      {"format", FormatName(s.format)},
      {"channels", s.shape.channels},
      {"channel_rate", s.shape.channel_rate},
      {"stream_rate", s.stream_rate},
      {"samples_written", s.samples_written},
      {"frames_written", s.samples_written / static_cast<uint64_t>(s.shape.channels)},
      {"elapsed_seconds", s.recording.counts.elapsed},
      {"buffers_fetched", s.recording.counts.buffers},
      {"not_ready", s.recording.counts.not_ready},
      {"overwritten", s.recording.counts.overwritten},
      {"counters_valid", s.counters_valid},
  };
  if (!s.meta_file.empty()) json["metadata"] = s.meta_file;
  if (s.counters_valid) {
    const Accounting a = Account(s.recording, s.samples_written, s.counters);
    json["driver_received"] = a.received;
    json["not_written"] = a.not_written;
    json["driver_lost"] = a.lost_driver;
    json["left_in_ring"] = a.left_in_ring;
    json["card_sent"] = a.sent_card;
    json["card_dropped"] = a.dropped_card;
    json["lost_samples"] = s.lost();
  }
  if (s.check != nullptr && !s.recording.verify_gave_up) {
    json["verify"] = {{"checked", s.check->checked()},
                      {"lost", s.check->lost()},
                      {"repeated", s.check->repeated()},
                      {"discontinuities", s.check->discontinuities()}};
  } else if (s.recording.verify_gave_up) {
    json["verify"] = nullptr;
  }
  if (s.options.trigger) {
    if (s.trigger != nullptr && s.trigger->triggered()) {
      const TriggerOption &t = *s.options.trigger;
      json["trigger"] = {{"level", t.level},
                         {"edge", t.edge == kvqscope::Edge::kRising ? "rising" : "falling"},
                         {"channel", t.channel + 1},
                         {"frame_in_file", s.trigger->frame_in_file()},
                         {"frame_in_stream", s.trigger->frame_in_stream()}};
    } else {
      json["trigger"] = nullptr;
    }
  }
  if (s.options.reconnect) {
    json["reconnects"] = s.recording.reconnects;
    json["frames_away"] = s.recording.frames_away;
  }
  json["stopped_by"] = s.stopped_by.empty() ? nlohmann::ordered_json(nullptr)
                                            : nlohmann::ordered_json(s.stopped_by);
  json["exit_status"] = s.exit_status;
  return json;
}

// Writes the summary's JSON to standard error or to its file (which takes
// its name once it is complete); false with a message when it cannot.
bool WriteJsonSummary(const Summary &s, OutputFile *file) {
  const std::string text = SummaryJson(s).dump() + "\n";
  if (file == nullptr) {
    Err("{}", text);
    return true;
  }
  std::string error;
  // errno is read right after the failed write, before another call can change it. Commit runs
  // only after a complete write and fills in `error` itself, so both failures end in the one
  // message below.
  if (!WriteAll(file->fd(), text.data(), text.size())) {
    error = fmt::format("{}", std::strerror(errno));
  } else if (file->Commit(&error)) {
    return true;
  }
  Complain(fmt::format("cannot write the summary to {}: {}", s.options.json_file, error),
           kExitOutput);
  return false;
}

std::string CardName(kvqusb::Generation generation) {
  return fmt::format("KVQ USB V{}.x A/D card", static_cast<int>(generation));
}

// Opens the outputs first, then the card, then the writer, whose shape and facts come from the
// programmed card; the acquisition comes last. A loop then records, one pass per plug, after which
// the files are finished, the exit status is chosen, and the summary and messages are printed. Up
// to the loop a refusal returns at once; from there on no return comes before the end, so what was
// recorded is finished and accounted for.
int RunRecord(const RecordOptions &options) {
  // Before the outputs are opened: a FIFO's wait for its reader ends at a
  // stop signal.
  InstallStopHandlers();
  RunOutputs outputs(options.force);
  std::vector<std::string> warnings;
  std::string error;
  int refused = kExitOk;
  auto files = RecordingFiles::Open({options.output, options.format, options.meta}, &outputs,
                                    &refused, &error, &warnings);
  if (!files) return Complain(error, refused);
  OutputFile *json_output = nullptr;
  if (options.json && !options.json_file.empty()) {
    json_output = outputs.Add(options.json_file,
                              fmt::format("the summary (--json={})", options.json_file), &error,
                              &warnings);
    if (!json_output) return Complain(error, kExitOutput);
  }
  for (const std::string &warning : warnings) Complain("warning: " + warning, kExitOk);

  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (int status = ProgramCard(options.request, &card); status != kExitOk) return status;

  // A copy and not a reference: `card` is replaced on a reconnect, and the card that comes back is
  // compared with these first parameters.
  const kvqusb::Parameters parameters = card.parameters();
  const kvqusb::Info info = card.info();
  const double stream_rate = parameters.stream_rate();
  const uint16_t frame_length = parameters.frame_length;
  const StreamShape shape{frame_length, parameters.channel_rate()};
  RecordingFacts facts{CardName(parameters.generation), info.firmware_version.to_string(2),
                       info.serial_number, UtcNow(),
                       fmt::format("kvqusb {}", KVQUSB_TOOL_VERSION)};
  // Has to come before StartWriter, which is handed `facts` with the calibration in it.
  if (int status = ResolveCalibration(options.calibration, frame_length, &card, &facts.calibration);
      status != kExitOk) {
    return status;
  }
  if (int status = kExitOk; !files->StartWriter(shape, facts, &status, &error)) {
    return Complain(error, status);
  }
  SampleWriter *writer = &files->writer();
  std::error_code allocation;
  // Allocated once, for the programmed parameters, and used again after a reconnect; WaitForCard
  // turns down a card whose buffer length or packet size differs.
  kvqusb::SampleBuffer buffer(parameters, allocation);
  if (allocation) {
    return Complain(fmt::format("cannot allocate a buffer of {} samples", parameters.buffer_length),
                    kExitFailure);
  }
  std::optional<CounterCheck> check;
  if (options.verify) check.emplace(parameters.buffer_length, !options.last);
  std::optional<TriggeredStart> trigger;
  if (options.trigger) {
    // Only now can the channel be checked, since the frame length comes from the programmed card.
    // It is stored from 0: channel 3 is held as 2 and refused when a frame holds 2.
    if (options.trigger->channel >= frame_length) {
      return Complain(fmt::format("--trigger: channel {}, but a frame holds {} channel{}",
                                  options.trigger->channel + 1, frame_length,
                                  frame_length == 1 ? "" : "s"),
                      kExitUsage);
    }
    // Samples are rounded up to whole frames, so no fewer are asked for than the option said: 1001
    // samples in 2 channels are (1001 + 1) / 2 = 501 frames.
    trigger.emplace(*options.trigger, (options.pretrigger + frame_length - 1) / frame_length,
                    frame_length, parameters.buffer_length);
  }

  std::error_code start;
  // Comes after the steps above that can refuse, so their returns have no acquisition to stop.
  kvqusb::Acquisition acquisition(card, start);
  if (start) return Fail(start);
  Recording recording;
  files->FollowGaps(&recording.gaps);  // listed in the metadata kept current as it runs
  const auto limit = SampleLimit(options.samples, options.time, frame_length, shape.channel_rate);
  std::error_code stop;
  kvqusb::Counters counters;
  // Worked out before the card can go away: without --device or --serial, the serial number read
  // at the start is what finds it again at another port.
  const kvqusb::Choice reconnect_to = ReconnectChoice(ChosenCard(), info.serial_number);
  // One pass for each plug of the card. It leaves by a break: when the recording ended for another
  // reason than a lost card, when the wait failed, or when the acquisition would not restart.
  // `limit` is for the whole recording, as `recording` keeps its sample count from pass to pass.
  for (bool resumed = false;; resumed = true) {
    RecordLoop loop(options, acquisition, limit,
                    *writer, buffer, check ? &*check : nullptr, trigger ? &*trigger : nullptr);
    loop.Run(&recording, resumed);
    // Called after each run, failed or not, and before `card` is replaced. `stop` and `counters`
    // are overwritten each time, so what follows the loop sees the last plug's.
    counters = acquisition.stop(stop);
    // CardWentAway is false for an empty error, so a recording that reached its limit leaves here
    // as well; a stop signal outranks the wait.
    if (!options.reconnect || !CardWentAway(recording.failure) || StopRequested()) break;
    // The time away runs from here until the acquisition has restarted, so finding and programming
    // the card are part of the gap.
    const auto went = std::chrono::steady_clock::now();
    Complain("the card went away; waiting for it to come back (--reconnect)", kExitOk);
    std::string why;
    std::optional<kvqusb::Card> back =
        WaitForCard(reconnect_to, options.request, parameters, options.reconnect_timeout, &why);
    if (!back) {
      if (!why.empty()) Complain(why, kExitFailure);
      break;  // the recording ends with the card's failure
    }
    card = std::move(*back);
    acquisition = kvqusb::Acquisition(card, start);
    if (start) {
      recording.failure = start;
      break;
    }
    const uint64_t away = FramesBetween(went, std::chrono::steady_clock::now(), shape.channel_rate);
    // Left set, the failure just recovered from would end the recording with kExitFailure.
    recording.failure.clear();
    ++recording.reconnects;
    recording.frames_away += away;
    if (trigger && !trigger->triggered()) {
      trigger->Discontinuity();  // nothing of the file yet: no gap
    } else if (NoteGap(&recording.gaps, writer->samples_written() / frame_length)) {
      // Sized by the clock: 3 s away at 50000 Hz are 150000 frames. Deliver fills in only a gap
      // without a size, so the counter check does not replace this one.
      recording.gaps.back().lost_frames = away;
    } else {
      ++recording.gaps_not_listed;
    }
    Complain(fmt::format("the card is back: recording again ({} frames missed by the clock)", away),
             kExitOk);
  }
  const bool counters_valid = !stop;

  // Stopped by a signal before a sample was written: no empty file is left
  // behind to pass for a recording.
  const bool stopped_empty = StopSignalName() != nullptr && recording.counts.samples == 0 &&
                             !recording.output_closed && !recording.failure && !stop;
  const bool failed_before = recording.write_failed || recording.failure || stop ||
                             recording.trigger_timed_out || stopped_empty;

  // Where samples were lost: the counter check sized each gap; without it
  // a single gap is the driver's whole count.
  if (counters_valid && recording.gaps.size() == 1 && !recording.gaps[0].lost_frames) {
    // driver_lost counts samples and a gap counts frames: 4096 samples in 4 channels are 1024
    // frames. With several gaps the total does not say how it divides among them, so they keep
    // what size they have.
    recording.gaps[0].lost_frames = counters.driver_lost / frame_length;
  }
  RecordingMeta meta{shape, facts, recording.gaps, 0, 0, "", 0, 0, {}, {}};
  if (counters_valid) meta.lost_samples = counters.lost();
  meta.lost_samples += recording.frames_away * frame_length;
  if (trigger && trigger->triggered()) {
    meta.trigger_frame = trigger->frame_in_file();
    meta.trigger = DescribeTrigger(*options.trigger);
  }
  // Finish the files whatever happened: they keep what was recorded.
  const RecordingFiles::Ending ending = files->Finish(
      failed_before, recording.output_closed || recording.output_given_up, std::move(meta));
  const uint64_t written = ending.samples_written;
  const bool write_failed = recording.write_failed || ending.write_failed;
  const bool failed = failed_before || write_failed;
  const std::string &kept_as = ending.kept_as;
  const std::string &meta_kept_as = ending.meta_kept_as;
  const std::string &commit_error = ending.commit_error;
  const bool committed = ending.committed;
  const bool kept_partial = ending.kept_partial;

  std::string stopped_by;
  if (const char *signal_name = StopSignalName()) stopped_by = signal_name;
  if (recording.output_closed) stopped_by = "output closed";

  const uint64_t lost =
      (counters_valid ? counters.lost() : 0) + recording.frames_away * frame_length;
  // The card failing outranks a file that could not be written, which
  // outranks samples lost.
  int status = kExitOk;
  // A stop by signal with samples written is no failure and falls through; so does a reader that
  // went away. Frames missed during a reconnect are part of `lost`, so such a recording ends with
  // kExitLost even when the driver lost nothing.
  if (recording.failure || stop || recording.trigger_timed_out || stopped_empty) {
    status = kExitFailure;
  } else if (write_failed || !committed) {
    status = kExitOutput;
  } else if (lost > 0 || recording.counts.overwritten > 0) {
    status = kExitLost;
  }
  Summary summary{options,      kept_as.empty() ? "nothing" : kept_as,
                  files->format(), shape,
                  stream_rate,  recording,
                  written,      counters,
                  counters_valid, check ? &*check : nullptr,
                  stopped_by,   meta_kept_as,
                  status,       trigger ? &*trigger : nullptr};
  // A bare --json puts the JSON on standard error in place of the text; with --json=FILE both are
  // written.
  if (!options.json || !options.json_file.empty()) PrintSummary(summary);
  // The order of the conditions matters: the JSON is written whenever it was asked for, and only
  // then is the status looked at. A failed write of it replaces kExitOk and kExitLost but not
  // kExitFailure.
  if (options.json && !WriteJsonSummary(summary, json_output) && status != kExitFailure) {
    status = kExitOutput;
  }

  if (write_failed) {
    const std::string where =
        written == 0 ? "nothing was recorded"
        : kept_partial
            ? fmt::format("the recording stopped there and keeps {} samples in {}", written,
                          kept_as)
            : fmt::format("the recording stopped there and keeps {} samples", written);
    Complain(fmt::format("cannot write {}: {}; {}", options.output, writer->error(), where),
             kExitOutput);
  }
  if (recording.trigger_timed_out) {
    Complain(fmt::format("no trigger ({}) within {} s; nothing was recorded",
                         DescribeTrigger(*options.trigger), *options.trigger_timeout),
             kExitFailure);
  }
  if (stopped_empty) {
    Complain(fmt::format("stopped by {} before the first sample: nothing was recorded{}",
                         StopSignalName(), options.output == "-" ? "" : " and no file is left"),
             kExitFailure);
  }
  if (recording.failure) {
    Fail(recording.failure);
  } else if (stop) {
    // After a failed buffer request the library has ended the acquisition.
    Fail(stop);
  }
  // Left out where another message has already told the outcome: a failed write, a missed trigger,
  // or nothing written at all, as after an early stop.
  if (failed && !write_failed && !recording.trigger_timed_out && written > 0) {
    Complain(fmt::format("the recording failed; the {} samples recorded are kept in {}", written,
                         kept_as),
             kExitFailure);
  }
  if (!commit_error.empty()) Complain(commit_error, kExitOutput);
  if (recording.output_given_up) {
    Complain(fmt::format("warning: the output took nothing more within {} ms of the stop; what "
                         "was fetched and not written is counted as not written",
                         kStopGrace.count()),
             kExitOk);
  }
  if (status == kExitLost) {
    Complain(fmt::format("{} samples were lost (exit status 3)", lost), kExitLost);
  }
  return status;
}

}  // namespace

// Declares the options, which write into one shared RecordOptions, and puts the command's action
// into `table`. The options hold plain pointers into that object, so it has to live on after this
// function returns: the lambdas share its ownership.
void AddRecordCommand(CLI::App &app, CommandTable *table) {
  auto options = std::make_shared<RecordOptions>();
  auto *record = app.add_subcommand(
      "record",
      "Record from the card to a file (raw, CSV, WAV, FLAC or SigMF) or to standard output "
      "(-o -) until a limit or Ctrl-C");
  record->add_option("-o,--output", options->output, "The file to write; - for standard output")
      ->required();
  record
      ->add_option("--format", options->format,
                   "raw, csv, wav, flac or sigmf (default: from the file's extension)")
      ->check(CLI::IsMember({"raw", "csv", "wav", "flac", "sigmf"}, CLI::ignore_case));
  AddAcquisitionOptions(*record, &options->request);
  AddCalibrationOptions(*record, &options->calibration);
  auto *samples = AddCount(*record, "--samples", &options->samples, 1, UINT64_MAX / 2,
                           "Stop after N samples (all channels together; 5M, 2.5k, 1e6...)");
  auto *time = AddDuration(*record, "--time", &options->time, 1e-6, 1e9,
                           "Stop after T of signal: round(T x rate) frames (1.5, 250ms, 90s, 2m)");
  auto *buffers =
      AddCount(*record, "--buffers", &options->buffers, 1, UINT64_MAX, "Stop after N buffers");
  // excludes() returns the option it is called on, so this line covers samples with time and with
  // buffers; the pair of time and buffers needs its own.
  samples->excludes(time)->excludes(buffers);
  time->excludes(buffers);
  record->add_flag("--last", options->last,
                   "Fetch the newest buffer each time, skipping any not yet fetched");
  record->add_flag("--verify", options->verify,
                   "Check the counter signal (KVQUSB_SIMULATE=signal=counter) for lost or "
                   "repeated samples");
  record->add_flag("--force", options->force, "Replace FILE if it exists");
  record->add_flag("--meta", options->meta, "Also write FILE.sigmf-meta, the SigMF metadata");
  record
      ->add_option_function<std::string>(
          "--json",
          [options](const std::string &file) {
            options->json = true;
            options->json_file = file;
          },
          "The summary as one JSON object, on standard error or to FILE")
      ->expected(0, 1)
      ->type_name("[=FILE]");
  auto *trigger =
      record
          ->add_option_function<std::string>(
              "--trigger",
              [options](const std::string &text) {
                std::string error;
                options->trigger = ParseTriggerOption(text, &error);
                if (!options->trigger) throw CLI::ValidationError(error);
              },
              "Start the recording where channel CHANNEL (1 when not given) crosses LEVEL (a "
              "sample code), rising (the default) or falling")
          ->type_name("LEVEL[:rising|falling][:CHANNEL]");
  AddCount(*record, "--pretrigger", &options->pretrigger_option, 0, kMaxPretrigger,
           "With --trigger: keep N samples (all channels together) from before the trigger")
      ->needs(trigger);
  AddDuration(*record, "--trigger-timeout", &options->trigger_timeout, 1e-3, 1e9,
              "With --trigger: give up when no trigger came within T (nothing is recorded)")
      ->needs(trigger);
  // --last passes over buffers without a call to Discontinuity, and the frames kept before a
  // trigger have to join the stream.
  trigger->excludes("--last");
  auto *reconnect = record->add_flag(
      "--reconnect", options->reconnect,
      "When the card goes away, wait for it to come back (the same --device, or the same serial "
      "number), program it as before and go on; the time away is a gap in the metadata");
  AddDuration(*record, "--reconnect-timeout", &options->reconnect_timeout, 1e-3, 1e9,
              "With --reconnect: end the recording when the card is not back within T")
      ->needs(reconnect);
  record->add_flag("-q,--quiet", options->quiet, "No progress line");
  (*table)[record] = [options, record] {
    // --json may be given without a file; counting the option makes the flag hold then as well,
    // and json_file stays empty, which means standard error.
    if (record->count("--json") > 0) options->json = true;
    if (options->pretrigger_option) options->pretrigger = *options->pretrigger_option;
    return RunRecord(*options);
  };
}

}  // namespace kvqtool
