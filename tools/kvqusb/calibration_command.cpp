// kvqusb calibration show | write: the calibration kept in the card's EEPROM
// user area (kvqusb_calibration.hpp's layout). Written only by this explicit
// command; an area that holds anything else is left alone unless --force.
#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "calibration_options.h"
#include "card.h"
#include "commands.h"
#include "console.h"

namespace kvqtool {
namespace {

struct CalibrationWriteOptions {
  CalibrationRequest calibration;
  bool force = false;
};

// Prints a calibration for both show and write, with channels numbered from 1.
void PrintCalibration(const kvqusb::Calibration &c) {
  Out("Unit:              {}\n", c.unit);
  for (size_t i = 0; i < c.channels.size(); ++i) {
    // What the EEPROM keeps is float32: seven digits say it.
    const double offset = c.channels[i].offset;
    // The sign is printed apart from the magnitude, so a scale of 0.001 and an offset of -0.5 read
    // as "code x 0.001 - 0.5" and not "+ -0.5".
    Out("Channel {}:         value = code x {:.7g} {} {:.7g}\n", i + 1, c.channels[i].scale,
        offset < 0 ? '-' : '+', std::fabs(offset));
  }
}

// Reads the raw area and decodes it here, which lets it tell a blank area from one holding foreign
// data. Neither counts as an error: both end with kExitOk.
int RunShow() {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::error_code ec;
  const kvqusb::EepromArea area = card.read_eeprom(ec);
  if (ec) return Fail(ec);
  auto calibration = kvqusb::calibration_from_area(area);
  if (!calibration) {
    Out("EEPROM area:       {}\n",
        kvqusb::area_is_blank(area) ? "blank: no calibration stored"
                                    : "holds something else (no calibration): left alone");
    return kExitOk;
  }
  Out("EEPROM area:       a calibration of {} channel{}\n", calibration->channels.size(),
      calibration->channels.size() == 1 ? "" : "s");
  PrintCalibration(*calibration);
  return kExitOk;
}

// Everything that can refuse the write comes before it: the arguments, the fit into the area, then
// what the area holds now. Keep that order, since the write replaces the old content.
int RunWrite(const CalibrationWriteOptions &options) {
  if (options.calibration.source == "eeprom") {
    return Complain("--calibration eeprom names what is stored already; give --scale/--offset "
                    "or a file",
                    kExitUsage);
  }
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  // As many channels as were given (one given is one for all: one stored).
  kvqusb::Calibration calibration;
  if (int status = GivenCalibration(options.calibration, &card, &calibration); status != kExitOk) {
    return status;
  }
  std::string why;
  // Only a trial conversion: the resulting area is dropped, and why says what did not fit.
  if (!kvqusb::area_from_calibration(calibration, &why)) {
    return Complain("the calibration does not fit the EEPROM area: " + why, kExitUsage);
  }
  std::error_code ec;
  const kvqusb::EepromArea before = card.read_eeprom(ec);
  if (ec) return Fail(ec);
  // Without --force the area must be blank or already hold a calibration. An older calibration is
  // therefore replaced without asking; only foreign content stops the command.
  if (!options.force && !kvqusb::area_is_blank(before) && !kvqusb::calibration_from_area(before)) {
    return Complain("the card's EEPROM area holds something else (see `kvqusb eeprom read`): "
                    "left alone; --force replaces it",
                    kExitFailure);
  }
  card.write_calibration(calibration, true, ec);
  if (ec) return Fail(ec);
  // What is printed below comes from the card and not from the options, so it shows the rounding
  // of the stored format. With four channels an offset of 0.1 is kept as float16 and shows as
  // 0.09997559.
  auto read_back = card.read_calibration(ec);
  if (ec) return Fail(ec);
  if (!read_back) return Complain("the calibration read back is not what was written", kExitFailure);
  Out("Calibration written to the EEPROM area and read back (float32{}):\n",
      read_back->channels.size() == 4 ? ", offsets float16" : "");
  PrintCalibration(*read_back);
  return kExitOk;
}

}  // namespace

// Each subcommand's pointer is the key under which its handler is put in the table; nothing
// touches the card here.
void AddCalibrationCommand(CLI::App &app, CommandTable *table) {
  auto *calibration = app.add_subcommand(
      "calibration", "Show or store a calibration (samples in a unit) in the card's EEPROM area");
  calibration->require_subcommand(1);
  auto *show = calibration->add_subcommand("show", "Show the calibration the EEPROM area holds");
  (*table)[show] = [] { return RunShow(); };
  // Shared ownership is needed because this function returns before the handler runs: the copy
  // captured by the handler keeps the fields alive that the options write to.
  auto options = std::make_shared<CalibrationWriteOptions>();
  auto *write = calibration->add_subcommand(
      "write",
      "Store a calibration in the EEPROM area: 1 to 3 channels as float32 scale and offset, 4 "
      "with float16 offsets; a unit of up to 3 bytes");
  AddCalibrationOptions(*write, &options->calibration);
  write->add_flag("--force", options->force,
                  "Replace an EEPROM area that holds something other than a calibration");
  (*table)[write] = [options, write] {
    // Any one of the three is enough to go on. With none there is nothing to store, and the
    // command ends before the card is opened.
    if (options->calibration.scale.empty() && options->calibration.offset.empty() &&
        options->calibration.source.empty()) {
      return Complain("calibration write needs --scale/--offset or --calibration FILE", kExitUsage);
    }
    return RunWrite(*options);
  };
}

}  // namespace kvqtool
