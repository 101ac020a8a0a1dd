// kvqusb info: the card's identity, as locating it reports it.
#include <fmt/format.h>

#include <memory>

#include "console.h"
#include "card.h"
#include "commands.h"
#include "json_writer.h"
#include "text_encoding.h"

namespace kvqtool {
namespace {

// Registers the info subcommand and, when it runs, opens the card, takes one copy of its identity
// record and prints that as aligned text or as one JSON object. Parsing writes the flag into an
// options object that the handler reads later. Both printers work from the copied record alone, so
// the card is not asked again while output is written.
struct InfoOptions {
  bool json = false;
};

constexpr size_t kEepromBytes = std::tuple_size_v<kvqusb::EepromArea>;

void PrintText(const kvqusb::Info &card) {
  // The record's DriverName is the card's own text, written for the
  // Windows driver; on Linux the driver is the library's, in user space.
  const bool simulated = card.driver_info == KVQUSB_SIMULATED_DRIVER_INFO;
#ifdef _WIN32
  Out("Driver:            {}\n", card.driver);
#else
  Out("Driver:            {}\n", simulated ? "the library's own, for its simulated card"
                                           : "the library's own, in user space over libusb");
  Out("Driver name:       {} (the card's DriverName)\n", card.driver);
#endif
  const kvqusb::CardProfile *profile = kvqusb::profile_for(card.generation);
  // A generation without a profile falls back to the first one, so the line below has something to
  // dereference.
  if (profile == nullptr) profile = &kvqusb::kCardProfiles[0];
  Out("Generation:        {} ({})\n", profile->name, profile->rates_text);
  Out("Library version:   {}\n", card.library_version.to_string());
  Out("Driver info:       0x{:08x}{}\n", card.driver_info,
             card.driver_info == KVQUSB_SIMULATED_DRIVER_INFO ? " (simulated card)" : "");
  Out("Firmware version:  {}\n", card.firmware_version.to_string(2));
  Out("Link:              {}, largest packet {} samples\n",
             card.high_speed ? "high speed" : "full speed", card.max_packet_size);
  Out("Serial number:     {} (0x{:08x})\n", card.serial_number, card.serial_number);
  // Rows are 16 bytes, so 32 bytes give rows at 0 and 16. The area size must stay a multiple of
  // 16, or the last row would read past its end.
  for (size_t row = 0; row < kEepromBytes; row += 16) {
    Out("{}{}  |{}|\n", row == 0 ? "EEPROM area:       " : "                   ",
               HexBytes(card.eeprom.data() + row, 16), PrintableText(card.eeprom.data() + row, 16));
  }
}

void PrintJson(const kvqusb::Info &card) {
  JsonObject json;
  json.String("driver", card.driver)
      .Unsigned("generation", static_cast<uint64_t>(card.generation))
      .String("library_version", card.library_version.to_string())
      .Unsigned("driver_info", card.driver_info)
      .String("firmware_version", card.firmware_version.to_string(2))
      .Bool("high_speed", card.high_speed)
      .Unsigned("max_packet_size", card.max_packet_size)
      .Unsigned("serial_number", card.serial_number)
      .String("eeprom_hex", HexBytes(card.eeprom.data(), kEepromBytes, ""))
      .String("eeprom_text", PrintableText(card.eeprom.data(), kEepromBytes));
  Out("{}\n", json.str());
}

int RunInfo(const InfoOptions &options) {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  // The record is taken only after OpenCard has succeeded.
  const kvqusb::Info info = card.info();
  if (options.json) {
    PrintJson(info);
  } else {
    PrintText(info);
  }
  return kExitOk;
}

}  // namespace

void AddInfoCommand(CLI::App &app, CommandTable *table) {
  // The flag is bound by reference and filled in after this function returns, so the handler's
  // shared copy keeps the options alive until the command runs.
  auto options = std::make_shared<InfoOptions>();
  auto *info = app.add_subcommand(
      "info", "Locate the card and show its driver, versions, link, serial number and EEPROM");
  info->add_flag("--json", options->json, "Print one JSON object");
  (*table)[info] = [options] { return RunInfo(*options); };
}

}  // namespace kvqtool
