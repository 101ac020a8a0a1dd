// kvqusb params: what the card will really do for a parameter request.
#include <fmt/format.h>

#include <memory>

#include "console.h"
#include "acquisition_setup.h"
#include "card.h"
#include "commands.h"
#include "json_writer.h"

namespace kvqtool {
namespace {

struct ParamsOptions {
  AcquisitionRequest request;
  bool json = false;
};

// The text report, read from one copy of the card's parameters so that its lines agree with each
// other; the request supplies only the per-channel rate.
void PrintText(const kvqusb::Card &card, const AcquisitionRequest &request) {
  const kvqusb::Parameters p = card.parameters();
  const kvqusb::Info info = card.info();
  const double stream = p.stream_rate();
  Out("Card:              V{}.x, {} link, largest packet {} samples\n",
             static_cast<int>(p.generation), info.high_speed ? "high-speed" : "full-speed",
             info.max_packet_size);
  if (request.channel_rate) {
    Out("Requested rate:    {} Hz per channel ({} Hz for a frame of {})\n", *request.channel_rate,
        p.requested_rate, p.frame_length);
  } else if (p.requested_rate > 0) {
    // No positive requested rate means that none was asked for, and the last branch shows the
    // sampling frequency instead.
    Out("Requested rate:    {} Hz\n", p.requested_rate);
  } else {
    Out("Requested rate:    {} Hz (the card's own set)\n", p.sampling_frequency);
  }
  if (p.generation == kvqusb::Generation::v1) {
    // A divider of 4 goes with 2.5 MHz.
    Out("Achieved rate:     {} Hz (10 MHz / {})\n", p.actual_frequency, p.clock_divider());
  } else {
    Out("Achieved rate:     {} Hz\n", p.actual_frequency);
    Out("Stream flags:      0x{:02x}, options 0x{:02x} 0x{:02x}\n", p.stream_flags,
               p.stream_option1, p.stream_option2);
  }
  // Without a requested rate there is nothing to deviate from, so the line is left out; PrintJson
  // writes rate_deviation either way.
  if (p.requested_rate > 0) {
    Out("Deviation:         {}{}\n", kvqusb::detail::percent(p.rate_deviation()),
        p.rate_deviates() ? " (warning: above 0.01 %; the card's rate nearest the request)" : "");
  }
  Out("Frame length:      {} sample{} (channels)\n", p.frame_length,
             p.frame_length == 1 ? "" : "s");
  Out("Per-channel rate:  {} Hz\n", p.channel_rate());
  Out("Packet size:       {} samples ({} bytes)\n", p.packet_size, 2u * p.packet_size);
  // A sample takes two bytes. 2ull makes the product 64 bits wide, so 2^31 samples would give
  // 4294967296 bytes instead of wrapping to 0.
  Out("Buffer length:     {} samples ({} bytes)\n", p.buffer_length,
             2ull * p.buffer_length);
  // The library's BufferRate divides the sampling frequency, not the stream,
  // by the buffer length; a recording sees buffers at the stream's pace.
  const double buffer_rate = stream / p.buffer_length;
  // The comparison is exact: even a rounding difference in the last digit picks the longer line
  // with both rates. At 8000000 samples/s and 4000 samples a buffer, the stream's rate is 2000
  // buffers/s.
  if (buffer_rate == p.buffer_rate) {
    Out("Buffer rate:       {} buffers/s\n", buffer_rate);
  } else {
    Out("Buffer rate:       {} buffers/s (the stream's; the library's BufferRate says {})\n",
               buffer_rate, p.buffer_rate);
  }
  // Decimal megabytes at two bytes a sample: 12000000 samples/s is 24.000 MB/s.
  Out("Stream rate:       {} samples/s ({:.3f} MB/s)\n", stream, 2 * stream / 1e6);
}

// Some keys depend on the case: clock_divider is written for v1 only, the stream flags and options
// otherwise, and requested_channel_rate only when one was given. requested_rate falls back to the
// sampling frequency, so its presence does not tell that a rate was asked for.
void PrintJson(const kvqusb::Card &card, const AcquisitionRequest &request) {
  const kvqusb::Parameters p = card.parameters();
  const kvqusb::Info info = card.info();
  JsonObject json;
  json.Unsigned("generation", static_cast<uint64_t>(p.generation))
      .Bool("high_speed", info.high_speed)
      .Unsigned("max_packet_size", info.max_packet_size)
      .Real("requested_rate", p.requested_rate > 0 ? p.requested_rate : p.sampling_frequency)
      .Real("sampling_frequency", p.sampling_frequency)
      .Real("actual_frequency", p.actual_frequency)
      .Real("rate_deviation", p.rate_deviation());
  if (request.channel_rate) json.Real("requested_channel_rate", *request.channel_rate);
  if (p.generation == kvqusb::Generation::v1) {
    json.Unsigned("clock_divider", p.clock_divider());
  } else {
    json.Unsigned("stream_flags", p.stream_flags)
        .Unsigned("stream_option1", p.stream_option1)
        .Unsigned("stream_option2", p.stream_option2);
  }
  json.Unsigned("frame_length", p.frame_length)
      .Real("channel_rate", p.channel_rate())
      .Unsigned("packet_size", p.packet_size)
      .Unsigned("packet_bytes", 2u * p.packet_size)
      .Unsigned("buffer_length", p.buffer_length)
      .Unsigned("buffer_bytes", 2ull * p.buffer_length)
      .Real("buffer_rate", p.buffer_rate)
      // The buffers a recording really gets per second: the stream's rate,
      // not the sampling frequency, over the buffer length.
      .Real("stream_buffer_rate", p.stream_rate() / p.buffer_length)
      .Real("stream_rate", p.stream_rate());
  Out("{}\n", json.str());
}

// The card is programmed before anything is printed, because the report shows the parameters read
// back from it. The first step that fails ends the run with its status and no report.
int RunParams(const ParamsOptions &options) {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (int status = ProgramCard(options.request, &card); status != kExitOk) return status;
  if (options.json) {
    PrintJson(card, options.request);
  } else {
    PrintText(card, options.request);
  }
  return kExitOk;
}

}  // namespace

void AddParamsCommand(CLI::App &app, CommandTable *table) {
  // Shared because the option bindings point into this object and outlast this function; the copy
  // in the command's lambda keeps it alive until the command runs.
  auto options = std::make_shared<ParamsOptions>();
  auto *params = app.add_subcommand(
      "params", "Check a parameter set with the card and show what it will really do");
  AddAcquisitionOptions(*params, &options->request);
  params->add_flag("--json", options->json, "Print one JSON object");
  (*table)[params] = [options] { return RunParams(*options); };
}

}  // namespace kvqtool
