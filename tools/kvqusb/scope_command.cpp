// kvqusb scope: program the card as `record` does, start the acquisition and
// serve a live view of it to the browser: the waveform with a trigger, the
// spectrum and the measurements, until Ctrl-C. Standard output has only the
// page's URL; the summary at the stop goes to standard error, as `record`'s. One thread fetches every
// buffer; the server on another sends each page only what it draws.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "console.h"
#include "acquisition_setup.h"
#include "calibration_options.h"
#include "card.h"
#include "commands.h"
#include "numbers.h"
#include "scope/capture.h"
#include "scope/frame.h"
#include "scope/history.h"
#include "scope/server.h"
#include "scope_recorder.h"
#include "stop_signal.h"

extern char **environ;

namespace kvqtool {
namespace {

namespace asio = boost::asio;

struct ScopeOptions {
  AcquisitionRequest request;
  CalibrationRequest calibration;
  std::optional<uint64_t> port;
  std::string bind = "127.0.0.1";
  bool open = false;
  ScopeRecordOptions record;  // record.request.output empty: no --record
};

constexpr uint16_t kDefaultPort = 8088;

// The running acquisition's buffers in order, as the capture loop counts
// them: 0 for a buffer, else the library's code.
class CardSource : public kvqscope::SampleSource {
 public:
  explicit CardSource(kvqusb::Acquisition &acquisition) : acquisition_(acquisition) {}
  int Read(int16_t *buffer) override {
    std::error_code error;
    switch (acquisition_.next({buffer, acquisition_.buffer_length()}, error)) {
      case kvqusb::Fetch::filled:
        return ResOk;
      case kvqusb::Fetch::not_ready:
        return ResBufferNotReady;
      case kvqusb::Fetch::overwritten:
        return ResBufferOverwritten;
      case kvqusb::Fetch::failed:
        break;
    }
    return error.value();
  }

 private:
  kvqusb::Acquisition &acquisition_;
};

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Hello(const kvqusb::Info &card, const kvqusb::Parameters &p, bool can_record,
                  const kvqusb::Calibration &calibration) {
  nlohmann::json hello = {
      {"type", "hello"},
      // The page shows its record button only when the scope can record.
      {"record", can_record},
      {"card",
       {{"driver", card.driver},
        {"generation", static_cast<int>(card.generation)},
        {"serial", card.serial_number},
        {"firmware", card.firmware_version.to_string(2)},
        {"library", card.library_version.to_string()},
        {"high_speed", card.high_speed}}},
      {"stream",
       {{"channels", p.frame_length},
        {"actual_frequency", p.actual_frequency},
        {"stream_rate", p.stream_rate()},
        {"channel_rate", p.channel_rate()},
        {"buffer_length", p.buffer_length},
        {"packet_size", p.packet_size},
        {"buffer_rate", p.buffer_rate},
        // The window the server can show, in frames: the page offers only
        // the time/div steps that fit.
        {"span_frames", {{"min", 2}, {"max", kvqscope::kMaxSpanFrames}}}}}};
  // The page labels its axes in the unit: value = code * scale + offset.
  if (!calibration.empty()) {
    nlohmann::json channels = nlohmann::json::array();
    for (size_t c = 0; c < p.frame_length; ++c) {
      channels.push_back({{"scale", calibration.channel(c).scale},
                          {"offset", calibration.channel(c).offset},
                          {"unit", calibration.unit}});
    }
    hello["stream"]["calibration"] = channels;
  }
  return hello.dump();
}

// The desktop's browser, without a shell between (the URL is ours, but a
// shell has no business here).
void OpenBrowser(const std::string &url) {
  const char *argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
    Complain("cannot start xdg-open; open " + url + " in a browser", kExitOk);
    return;
  }
  // xdg-open hands the URL on and returns; reap it in the background.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

void PrintSummary(const kvqscope::CaptureCounts &counts, const kvqusb::Counters &card,
                  bool counters_valid) {
  Err("Elapsed:           {:.3f} s\n", counts.elapsed);
  Err("Buffers:           {} fetched, {} not ready, {} overwritten\n", counts.buffers,
             counts.not_ready, counts.overwritten);
  if (counters_valid) {
    Err("Card counters:     {} samples sent, {} dropped\n", card.card_sent,
               card.card_dropped);
    Err("Driver counters:   {} samples received, {} lost\n", card.driver_received,
               card.driver_lost);
    Err("Lost samples:      {}\n",
               card.lost());
  } else {
    Err("Counters:          not available (the acquisition did not stop normally)\n");
  }
  if (const char *signal_name = StopSignalName()) {
    Err("Stopped by:        {}\n", signal_name);
  }
}

int RunScope(const ScopeOptions &options) {
  boost::system::error_code bad_address;
  const auto address = asio::ip::make_address(options.bind, bad_address);
  if (bad_address) {
    return Complain(fmt::format("--bind: '{}' is not an IPv4 or IPv6 address", options.bind),
                    kExitUsage);
  }
  const bool can_record = !options.record.request.output.empty();
  if (std::string error; can_record) {
    if (int status = kExitOk; !ScopeRecorder::Check(options.record, &error, &status)) {
      return Complain(error, status);
    }
  }
  InstallStopHandlers();

  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (int status = ProgramCard(options.request, &card); status != kExitOk) return status;

  const kvqusb::Parameters parameters = card.parameters();
  const double stream_rate = parameters.stream_rate();
  const unsigned channels = parameters.frame_length;
  kvqusb::Calibration calibration;
  if (int status = ResolveCalibration(options.calibration, static_cast<int>(channels), &card,
                                      &calibration);
      status != kExitOk) {
    return status;
  }
  std::error_code allocation;
  kvqusb::SampleBuffer buffer(parameters, allocation);
  if (allocation) {
    return Complain(fmt::format("cannot allocate a buffer of {} samples", parameters.buffer_length),
                    kExitFailure);
  }
  kvqscope::History history(kvqscope::kHistoryFrames, channels);
  kvqusb::Acquisition run;  // started once the server listens
  CardSource source(run);
  kvqscope::Capture capture(source, history, parameters.buffer_length, stream_rate,
                            SteadySeconds);
  std::optional<ScopeRecorder> recorder;
  if (can_record) {
    const kvqusb::Info info = card.info();
    RecordingFacts facts{fmt::format("KVQ USB V{}.x A/D card", static_cast<int>(parameters.generation)),
                         info.firmware_version.to_string(2), info.serial_number, "",
                         fmt::format("kvqusb {}", KVQUSB_TOOL_VERSION)};
    facts.calibration = calibration;
    recorder.emplace(options.record, StreamShape{static_cast<int>(channels), stream_rate / channels},
                     facts,
                     [&capture] { return capture.counts().lost_samples; });
    capture.set_sink(&*recorder);
  }

  asio::io_context io;
  kvqscope::ServerSettings settings;
  settings.address = address;
  settings.port = static_cast<uint16_t>(options.port.value_or(kDefaultPort));
  settings.hello = Hello(card.info(), parameters, can_record, calibration);
  settings.stream = {channels, stream_rate / channels};
  if (recorder) settings.record = [&recorder](bool on) { recorder->Request(on); };
  kvqscope::Server server(io, history, [&capture, &recorder] {
    kvqscope::CaptureCounts counts = capture.counts();
    if (recorder) counts.record = recorder->status();
    return counts;
  }, settings);
  std::string error;
  if (!server.Listen(&error)) return Complain(error, kExitFailure);

  // The address to open: listening on every address (0.0.0.0, ::), this
  // machine's own loopback address reaches it; 0.0.0.0 is no address a
  // browser can open.
  const bool every_address = address.is_unspecified();
  const std::string host = every_address ? (address.is_v6() ? "[::1]" : "127.0.0.1")
                           : address.is_v6() ? "[" + address.to_string() + "]"
                                             : address.to_string();
  const std::string url = fmt::format("http://{}:{}/", host, server.port());
  if (!address.is_loopback()) {
    Err("kvqusb: warning: listening on {} port {}: anyone on that network can watch the "
               "card\n",
               address.to_string(), server.port());
  }

  std::error_code start;
  run = kvqusb::Acquisition(card, start);
  if (start) return Fail(start);
  Out("Scope:             {} (Ctrl-C stops)\n", url);
  if (every_address) {
    Err("kvqusb: from another machine, open http://<this machine's address>:{}/\n",
        server.port());
  }
  std::fflush(stdout);
  if (options.open) OpenBrowser(url);

  std::atomic<bool> stop{false};
  std::thread acquisition([&] {
    pthread_setname_np(pthread_self(), "kvq-acquire");
    capture.Run(stop, buffer.data());
  });

  // Ctrl-C, or an acquisition that ended, stops the server; once its
  // connections have ended their work, io.run returns (or, should a peer
  // hold on, after a grace period).
  asio::steady_timer watch(io);
  std::optional<std::chrono::steady_clock::time_point> grace_until;
  std::function<void()> check = [&] {
    if (!grace_until && (StopRequested() || capture.counts().ended)) {
      server.Stop();
      grace_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    if (grace_until) {
      if (server.Idle()) return;  // nothing left: io.run returns
      if (std::chrono::steady_clock::now() > *grace_until) return io.stop();
    }
    watch.expires_after(std::chrono::milliseconds(grace_until ? 20 : 100));
    watch.async_wait([&](boost::system::error_code e) {
      if (!e) check();
    });
  };
  check();
  io.run();

  stop = true;
  acquisition.join();
  if (recorder) recorder->Finish();
  const kvqscope::CaptureCounts counts = capture.counts();
  // After a failed buffer request the library has ended the acquisition.
  std::error_code stopped;
  const kvqusb::Counters counters = run.stop(stopped);
  PrintSummary(counts, counters, !stopped);
  if (counts.failure != 0) return Fail(kvqusb::to_error_code(counts.failure));
  if (stopped) return Fail(stopped);
  // The view's losses end nothing; a recording's are its own, as `record`'s.
  if (recorder && recorder->failed_any()) return kExitOutput;
  if (recorder && recorder->lost_any()) {
    return Complain("a recording lost samples (exit status 3)", kExitLost);
  }
  return kExitOk;
}

}  // namespace

void AddScopeCommand(CLI::App &app, CommandTable *table) {
  auto options = std::make_shared<ScopeOptions>();
  auto *scope = app.add_subcommand(
      "scope", "Start an acquisition and show it live in the browser, until Ctrl-C");
  AddAcquisitionOptions(*scope, &options->request);
  AddCalibrationOptions(*scope, &options->calibration);
  AddUnsigned(*scope, "--port", &options->port, 0, 65535,
              "TCP port to serve the page on (default 8088; 0 picks a free one)");
  scope->add_option("--bind", options->bind,
                    "Address to listen on (default 127.0.0.1; another address lets anyone on "
                    "that network watch)");
  scope->add_flag("--open", options->open, "Open the page in the desktop's browser");
  auto *record = scope->add_option(
      "--record", options->record.request.output,
      "Give the page a record button: each recording goes to FILE, then FILE-2, FILE-3... "
      "(never over a file), as `record` writes it");
  record->type_name("FILE");
  scope
      ->add_option("--format", options->record.request.format,
                   "--record: raw, csv, wav, flac or sigmf (default: from FILE's extension)")
      ->check(CLI::IsMember({"raw", "csv", "wav", "flac", "sigmf"}, CLI::ignore_case))
      ->needs(record);
  scope->add_flag("--meta", options->record.request.meta,
                  "--record: also write FILE.sigmf-meta, the SigMF metadata")
      ->needs(record);
  auto *samples = AddCount(*scope, "--samples", &options->record.samples, 1, UINT64_MAX / 2,
                           "--record: each recording stops after N samples (all channels)");
  auto *time = AddDuration(*scope, "--time", &options->record.time, 1e-6, 1e9,
                           "--record: each recording stops after T of signal");
  auto *buffers = AddCount(*scope, "--buffers", &options->record.buffers, 1, UINT64_MAX,
                           "--record: each recording stops after N buffers");
  samples->needs(record)->excludes(time)->excludes(buffers);
  time->needs(record)->excludes(buffers);
  buffers->needs(record);
  (*table)[scope] = [options] { return RunScope(*options); };
}

}  // namespace kvqtool
