// Samples in a unit: the calibration options of `record` and `scope`
// (--scale, --offset, --unit, --calibration FILE or eeprom), the form a
// calibration takes in a file's tags and metadata, and `kvqusb calibration`,
// which reads and writes it in the card's EEPROM user area.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "kvqusb.hpp"

namespace kvqtool {

struct CalibrationRequest {
  std::vector<double> scale;   // one for every channel, or one per channel
  std::vector<double> offset;  // the same
  std::string unit;            // default V when a scale or offset is given
  std::string source;          // --calibration: a file, or "eeprom"
  bool asked() const { return !scale.empty() || !offset.empty() || !source.empty(); }
};

void AddCalibrationOptions(CLI::App &command, CalibrationRequest *request);

// The calibration for frames of `channels` (empty when none was asked),
// from the options, the file or the card's EEPROM. kExitOk, or the status
// to end with after saying why.
int ResolveCalibration(const CalibrationRequest &request, int channels, kvqusb::Card *card,
                       kvqusb::Calibration *calibration);

// The same, with as many channels as were given (one given: one).
int GivenCalibration(const CalibrationRequest &request, kvqusb::Card *card,
                     kvqusb::Calibration *calibration);

// {"unit": "V", "scale": [...], "offset": [...], "formula": "value = code * scale + offset"}:
// the form in SigMF's global object (kvqusb:calibration), a WAV's INFO
// entry IKVC and a FLAC's KVQUSB_CALIBRATION tag.
nlohmann::ordered_json CalibrationObject(const kvqusb::Calibration &calibration, int channels);
std::string CalibrationJson(const kvqusb::Calibration &calibration, int channels);
// A calibration file or tag read back; nullopt with *error.
std::optional<kvqusb::Calibration> ParseCalibration(const std::string &text, std::string *error);

}  // namespace kvqtool
