// kvqusb params: what the card will really do for a parameter request.
#include <fmt/format.h>

#include <cmath>
#include <memory>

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

constexpr double kBaseClock = 10000000;  // the first generation divides this

uint64_t ClockDivider(const CardRecord &card) {
  return static_cast<uint64_t>(std::llround(kBaseClock / card.ActualFrequency));
}

void PrintText(const CardRecord &card) {
  const int generation = Generation(card);
  const double stream = StreamRate(card);
  fmt::print("Card:              V{}.x, {} link, largest packet {} samples\n", generation,
             HighSpeed(card) ? "high-speed" : "full-speed", card.MaxPacketSize);
  fmt::print("Requested rate:    {} Hz\n", card.SamplingFrequency);
  if (generation == 1) {
    fmt::print("Achieved rate:     {} Hz (10 MHz / {})\n", card.ActualFrequency,
               ClockDivider(card));
  } else {
    fmt::print("Achieved rate:     {} Hz\n", card.ActualFrequency);
    fmt::print("Stream flags:      0x{:02x}, options 0x{:02x} 0x{:02x}\n", card.Link.V2.StreamFlags,
               card.Link.V2.StreamOption1, card.Link.V2.StreamOption2);
  }
  fmt::print("Frame length:      {} sample{} (channels)\n", card.FrameLength,
             card.FrameLength == 1 ? "" : "s");
  fmt::print("Per-channel rate:  {} Hz\n", stream / card.FrameLength);
  fmt::print("Packet size:       {} samples ({} bytes)\n", card.PacketSize, 2u * card.PacketSize);
  fmt::print("Buffer length:     {} samples ({} bytes)\n", card.BufferLength,
             2ull * card.BufferLength);
  fmt::print("Buffer rate:       {} buffers/s\n", card.BufferRate);
  fmt::print("Stream rate:       {} samples/s ({:.3f} MB/s)\n", stream, 2 * stream / 1e6);
}

void PrintJson(const CardRecord &card) {
  const int generation = Generation(card);
  const double stream = StreamRate(card);
  JsonObject json;
  json.Unsigned("generation", static_cast<uint64_t>(generation))
      .Bool("high_speed", HighSpeed(card))
      .Unsigned("max_packet_size", card.MaxPacketSize)
      .Real("sampling_frequency", card.SamplingFrequency)
      .Real("actual_frequency", card.ActualFrequency);
  if (generation == 1) {
    json.Unsigned("clock_divider", ClockDivider(card));
  } else {
    json.Unsigned("stream_flags", card.Link.V2.StreamFlags)
        .Unsigned("stream_option1", card.Link.V2.StreamOption1)
        .Unsigned("stream_option2", card.Link.V2.StreamOption2);
  }
  json.Unsigned("frame_length", card.FrameLength)
      .Real("channel_rate", stream / card.FrameLength)
      .Unsigned("packet_size", card.PacketSize)
      .Unsigned("packet_bytes", 2u * card.PacketSize)
      .Unsigned("buffer_length", card.BufferLength)
      .Unsigned("buffer_bytes", 2ull * card.BufferLength)
      .Real("buffer_rate", card.BufferRate)
      .Real("stream_rate", stream);
  fmt::print("{}\n", json.str());
}

int RunParams(const ParamsOptions &options) {
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (int status = ProgramCard(options.request, &card); status != kExitOk) return status;
  if (options.json) {
    PrintJson(card);
  } else {
    PrintText(card);
  }
  return kExitOk;
}

}  // namespace

void AddParamsCommand(CLI::App &app, CommandTable *table) {
  auto options = std::make_shared<ParamsOptions>();
  auto *params = app.add_subcommand(
      "params", "Check a parameter set with the card and show what it will really do");
  AddAcquisitionOptions(*params, &options->request);
  params->add_flag("--json", options->json, "Print one JSON object");
  (*table)[params] = [options] { return RunParams(*options); };
}

}  // namespace kvqtool
