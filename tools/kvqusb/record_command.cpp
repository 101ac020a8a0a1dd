// kvqusb record: program the card, run an acquisition and write what it
// delivers to a file, until a limit, Ctrl-C or an error; the file is valid
// in every case, and a summary tells what was recorded and what was lost.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "acquisition_setup.h"
#include "card.h"
#include "commands.h"
#include "counter_check.h"
#include "numbers.h"
#include "output_file.h"
#include "progress.h"
#include "sample_writer.h"
#include "stop_signal.h"

namespace kvqtool {
namespace {

using Clock = std::chrono::steady_clock;

// Not-ready answers are waited out, but a card that has delivered nothing
// for this long beyond two buffers' time is not coming back.
constexpr double kStallSeconds = 10;

struct RecordOptions {
  std::string output;
  std::string format;
  AcquisitionRequest request;
  std::optional<uint64_t> samples;
  std::optional<uint64_t> buffers;
  std::optional<double> time;
  bool last = false;
  bool verify = false;
  bool force = false;
  bool quiet = false;
};

// What the loop leaves behind.
struct Recording {
  RecordCounts counts;
  std::error_code failure;  // a buffer request that ended the recording
  std::string write_error;
};

std::optional<Format> ChooseFormat(const RecordOptions &options) {
  if (!options.format.empty()) return FormatFromName(options.format);
  return FormatFromPath(options.output);
}

// --samples counts samples of all channels together; a file holds whole
// frames, so the limit is rounded up to one.
std::optional<uint64_t> SampleLimit(const RecordOptions &options, uint16_t frame_length) {
  if (!options.samples) return std::nullopt;
  return (*options.samples + frame_length - 1) / frame_length * frame_length;
}

class RecordLoop {
 public:
  RecordLoop(const RecordOptions &options, kvqusb::Acquisition &acquisition, SampleWriter &writer,
             const kvqusb::SampleBuffer &buffer, CounterCheck *check)
      : options_(options),
        acquisition_(acquisition),
        buffer_length_(acquisition.buffer_length()),
        sample_limit_(SampleLimit(options, acquisition.parameters().frame_length)),
        stall_seconds_(kStallSeconds +
                       2 * acquisition.buffer_length() / acquisition.parameters().stream_rate()),
        writer_(writer),
        buffer_(buffer),
        check_(check),
        progress_(!options.quiet) {}

  // Runs until a limit, a stop signal, a write error or a failed request.
  // Allocates nothing.
  Recording Run() {
    const auto start = Clock::now();
    auto last_delivery = start;
    auto gap = options_.last ? CounterCheck::Gap::kSkipped : CounterCheck::Gap::kNone;
    Recording recording;
    RecordCounts &counts = recording.counts;
    while (!StopRequested() && !LimitReached(counts)) {
      std::error_code error;
      const kvqusb::Fetch fetch =
          options_.last ? acquisition_.newest(buffer_, error) : acquisition_.next(buffer_, error);
      const auto now = Clock::now();
      counts.elapsed = Seconds(now - start);
      if (fetch == kvqusb::Fetch::filled) {
        if (!Deliver(&recording, gap)) break;
        last_delivery = now;
        gap = options_.last ? CounterCheck::Gap::kSkipped : CounterCheck::Gap::kNone;
      } else if (fetch == kvqusb::Fetch::not_ready) {
        ++counts.not_ready;
        if (Seconds(now - last_delivery) > stall_seconds_) {
          recording.failure = kvqusb::errc::buffer_not_ready;
          break;
        }
      } else if (fetch == kvqusb::Fetch::overwritten) {
        ++counts.overwritten;
        gap = CounterCheck::Gap::kLost;
      } else {
        recording.failure = error;
        break;
      }
      progress_.Update(counts);
    }
    progress_.Finish(counts);
    return recording;
  }

 private:
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  bool LimitReached(const RecordCounts &counts) const {
    if (sample_limit_ && counts.samples >= *sample_limit_) return true;
    if (options_.buffers && counts.buffers >= *options_.buffers) return true;
    return options_.time && counts.elapsed >= *options_.time;
  }

  // The buffer just fetched, or as much of it as the sample limit wants.
  bool Deliver(Recording *recording, CounterCheck::Gap gap) {
    RecordCounts &counts = recording->counts;
    uint64_t count = buffer_length_;
    if (sample_limit_) count = std::min(count, *sample_limit_ - counts.samples);
    if (check_ != nullptr) {
      // The counter is an unsigned pattern in the signed samples.
      check_->Check(reinterpret_cast<const uint16_t *>(buffer_.data()), count, gap);
    }
    if (!writer_.Write(buffer_.data(), count)) {
      recording->write_error = writer_.error();
      return false;
    }
    counts.samples += count;
    ++counts.buffers;
    return true;
  }

  const RecordOptions &options_;
  kvqusb::Acquisition &acquisition_;
  const uint64_t buffer_length_;
  const std::optional<uint64_t> sample_limit_;
  const double stall_seconds_;
  SampleWriter &writer_;
  const kvqusb::SampleBuffer &buffer_;
  CounterCheck *check_;
  Progress progress_;
};

double PerMillion(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 1e6 * static_cast<double>(part) / static_cast<double>(whole);
}

struct Summary {
  const RecordOptions &options;
  Format format;
  StreamShape shape;
  double stream_rate;
  const Recording &recording;
  uint64_t samples_written;
  const kvqusb::Counters &counters;
  bool counters_valid;  // the stop answered with the counters
  const CounterCheck *check;
};

void PrintSummary(const Summary &s) {
  const auto channels = static_cast<uint64_t>(s.shape.channels);
  fmt::print("Recorded:          {} ({}, {} channel{} at {} Hz", s.options.output,
             FormatName(s.format), channels, channels == 1 ? "" : "s", s.shape.channel_rate);
  // WAV and FLAC headers hold a whole number of hertz.
  const auto file_rate = static_cast<double>(std::llround(s.shape.channel_rate));
  const bool sound_file = s.format == Format::kWav || s.format == Format::kFlac;
  if (sound_file && file_rate != s.shape.channel_rate) {
    fmt::print("; the file says {} Hz", file_rate);
  }
  fmt::print(")\n");
  fmt::print("Samples written:   {} ({} per channel)\n", s.samples_written,
             s.samples_written / channels);
  fmt::print("Duration:          {:.3f} s of signal, {:.3f} s elapsed\n",
             static_cast<double>(s.samples_written) / s.stream_rate, s.recording.counts.elapsed);
  fmt::print("Buffers:           {} fetched, {} not ready, {} overwritten\n",
             s.recording.counts.buffers, s.recording.counts.not_ready,
             s.recording.counts.overwritten);
  if (s.counters_valid) {
    fmt::print("Card counters:     {} samples sent, {} dropped\n", s.counters.card_count1,
               s.counters.card_count2);
    fmt::print("Driver counters:   {} samples received, {} lost\n", s.counters.driver_count1,
               s.counters.driver_count2);
    fmt::print("Lost samples:      {}\n",
               static_cast<uint64_t>(s.counters.card_count2) + s.counters.driver_count2);
  } else {
    fmt::print("Counters:          not available (the acquisition did not stop normally)\n");
  }
  if (s.check != nullptr) {
    const CounterCheck &c = *s.check;
    fmt::print(
        "Verify:            {} checked, {} lost ({:.1f} per million), {} repeated ({:.1f} per "
        "million), {} discontinuities",
        c.checked(), c.lost(), PerMillion(c.lost(), c.checked() + c.lost()), c.repeated(),
        PerMillion(c.repeated(), c.checked()), c.discontinuities());
    if (s.options.last) fmt::print(", {} skipped by --last", c.skipped());
    if (c.unsized_gaps() > 0) fmt::print(", {} overrun(s) of unknown size", c.unsized_gaps());
    fmt::print("\n");
  }
  if (const char *signal_name = StopSignalName()) {
    fmt::print("Stopped by:        {}\n", signal_name);
  }
}

int RunRecord(const RecordOptions &options) {
  auto format = ChooseFormat(options);
  if (!format) {
    return Complain(fmt::format("cannot tell the format of {}: name one with --format "
                                "raw|csv|wav|flac, or use one of those extensions",
                                options.output),
                    kExitUsage);
  }
  std::string error;
  auto output = OutputFile::Create(options.output, options.force, &error);
  if (!output) return Complain(error, kExitFailure);
  InstallStopHandlers();

  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (int status = ProgramCard(options.request, &card); status != kExitOk) return status;

  const kvqusb::Parameters parameters = card.parameters();
  const double stream_rate = parameters.stream_rate();
  const StreamShape shape{parameters.frame_length, parameters.channel_rate()};
  auto writer = MakeSampleWriter(*format, output->fd(), shape, &error);
  if (!writer) {
    return Complain(fmt::format("cannot write {} at {} Hz per channel to {}: {}",
                                FormatName(*format), shape.channel_rate, options.output, error),
                    kExitFailure);
  }
  std::error_code allocation;
  kvqusb::SampleBuffer buffer(parameters, allocation);
  if (allocation) {
    return Complain(fmt::format("cannot allocate a buffer of {} samples", parameters.buffer_length),
                    kExitFailure);
  }
  std::optional<CounterCheck> check;
  if (options.verify) check.emplace(parameters.buffer_length, !options.last);

  std::error_code start;
  kvqusb::Acquisition acquisition(card, start);
  if (start) return Fail(start);
  RecordLoop loop(options, acquisition, *writer, buffer, check ? &*check : nullptr);
  const Recording recording = loop.Run();
  std::error_code stop;
  const kvqusb::Counters counters = acquisition.stop(stop);

  // Finish the file whatever happened: it keeps what was recorded.
  std::string write_error = recording.write_error;
  if (!writer->Finish() && write_error.empty()) write_error = writer->error();
  std::string commit_error;
  const bool committed = output->Commit(&commit_error);

  PrintSummary({options, *format, shape, stream_rate, recording, writer->samples_written(),
                counters, !stop, check ? &*check : nullptr});

  int status = kExitOk;
  if (!write_error.empty()) {
    status = Complain(fmt::format("cannot write {}: {}; the recording stopped there and keeps {} "
                                  "samples",
                                  options.output, write_error, writer->samples_written()),
                      kExitFailure);
  }
  if (recording.failure) status = Fail(recording.failure);
  // After a failed buffer request the library has ended the acquisition.
  if (stop && !recording.failure) status = Fail(stop);
  if (!committed) status = Complain(commit_error, kExitFailure);
  return status;
}

}  // namespace

void AddRecordCommand(CLI::App &app, CommandTable *table) {
  auto options = std::make_shared<RecordOptions>();
  auto *record = app.add_subcommand(
      "record", "Record from the card to a file (raw, CSV, WAV or FLAC) until a limit or Ctrl-C");
  record->add_option("-o,--output", options->output, "The file to write")->required();
  record
      ->add_option("--format", options->format,
                   "raw, csv, wav or flac (default: from the file's extension)")
      ->check(CLI::IsMember({"raw", "csv", "wav", "flac"}));
  AddAcquisitionOptions(*record, &options->request);
  auto *samples = AddUnsigned(*record, "--samples", &options->samples, 1, UINT64_MAX / 2,
                              "Stop after N samples (all channels together)");
  auto *time = AddReal(*record, "--time", &options->time, 0.001, 1e9, "Stop after S seconds");
  time->type_name("S");
  auto *buffers =
      AddUnsigned(*record, "--buffers", &options->buffers, 1, UINT64_MAX, "Stop after N buffers");
  samples->excludes(time)->excludes(buffers);
  time->excludes(buffers);
  record->add_flag("--last", options->last,
                   "Fetch the newest buffer each time, skipping any not yet fetched");
  record->add_flag("--verify", options->verify,
                   "Check the counter signal (KVQUSB_SIMULATE=signal=counter) for lost or "
                   "repeated samples");
  record->add_flag("--force", options->force, "Replace FILE if it exists");
  record->add_flag("-q,--quiet", options->quiet, "No progress line");
  (*table)[record] = [options] { return RunRecord(*options); };
}

}  // namespace kvqtool
