// kvqusb info: the card's identity, as KVQUSB_InitCard reports it.
#include <fmt/format.h>

#include <memory>

#include "card.h"
#include "commands.h"
#include "json_writer.h"
#include "text_encoding.h"

namespace kvqtool {
namespace {

struct InfoOptions {
  bool json = false;
};

constexpr size_t kEepromBytes = sizeof(CardRecord::EepromArea);

void PrintText(const CardRecord &card) {
  fmt::print("Driver:            {}\n", Cp1252ToUtf8(card.DriverName));
  fmt::print("Generation:        {}\n",
             Generation(card) == 2 ? "V2.x (6, 12 or 24 MHz)" : "V1.x (1250 Hz to 500 kHz)");
  fmt::print("Library version:   {}\n", VersionText(card.LibraryVersion));
  fmt::print("Driver info:       0x{:08x}\n", card.DriverInfo);
  fmt::print("Firmware version:  {}\n", FirmwareText(card.FirmwareVersion));
  fmt::print("Link:              {}, largest packet {} samples\n",
             HighSpeed(card) ? "high speed" : "full speed", card.MaxPacketSize);
  fmt::print("Serial number:     {} (0x{:08x})\n", card.SerialNumber, card.SerialNumber);
  for (size_t row = 0; row < kEepromBytes; row += 16) {
    fmt::print("{}{}  |{}|\n", row == 0 ? "EEPROM area:       " : "                   ",
               HexBytes(card.EepromArea + row, 16), PrintableText(card.EepromArea + row, 16));
  }
}

void PrintJson(const CardRecord &card) {
  JsonObject json;
  json.String("driver", Cp1252ToUtf8(card.DriverName))
      .Unsigned("generation", static_cast<uint64_t>(Generation(card)))
      .String("library_version", VersionText(card.LibraryVersion))
      .Unsigned("driver_info", card.DriverInfo)
      .String("firmware_version", FirmwareText(card.FirmwareVersion))
      .Bool("high_speed", HighSpeed(card))
      .Unsigned("max_packet_size", card.MaxPacketSize)
      .Unsigned("serial_number", card.SerialNumber)
      .String("eeprom_hex", HexBytes(card.EepromArea, kEepromBytes, ""))
      .String("eeprom_text", PrintableText(card.EepromArea, kEepromBytes));
  fmt::print("{}\n", json.str());
}

int RunInfo(const InfoOptions &options) {
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (options.json) {
    PrintJson(card);
  } else {
    PrintText(card);
  }
  return kExitOk;
}

}  // namespace

void AddInfoCommand(CLI::App &app, CommandTable *table) {
  auto options = std::make_shared<InfoOptions>();
  auto *info = app.add_subcommand(
      "info", "Locate the card and show its driver, versions, link, serial number and EEPROM");
  info->add_flag("--json", options->json, "Print one JSON object");
  (*table)[info] = [options] { return RunInfo(*options); };
}

}  // namespace kvqtool
