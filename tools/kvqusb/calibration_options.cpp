/*
 * Turns the calibration options, a JSON file or the card's stored calibration into one
 * kvqusb::Calibration, and turns such a value into JSON. AddCalibrationOptions ties a
 * CalibrationRequest to the command, and the request is filled while the command line is parsed.
 * ResolveCalibration then has GivenCalibration pick the source and FitChannels match the result to
 * the frame's channel count. Option lists and JSON lists follow the same rules: at most four
 * numbers, and a single one stands for every channel.
 */
#include "calibration_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "card.h"

namespace kvqtool {
namespace {

constexpr size_t kMaxChannels = 4;
constexpr size_t kMaxFileBytes = 64 * 1024;

// "0.000305,-1e-3": reals with a sign, as many as there are channels.
std::string ParseReals(const std::string &text, std::vector<double> *out) {
  out->clear();
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    // strtod reports a range error only through errno and never clears it, so a leftover ERANGE
    // would refuse a good number.
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(item.c_str(), &end);
    // Comparing end with the item's end refuses trailing text such as 1x, and isfinite refuses inf
    // and nan, which strtod reads as numbers.
    if (item.empty() || end != item.c_str() + item.size() || errno == ERANGE ||
        !std::isfinite(value)) {
      return "'" + item + "' is no number";
    }
    out->push_back(value);
  }
  // getline gives no empty item after a final comma, so "1," would pass as one number without the
  // ends_with test.
  if (out->empty() || out->size() > kMaxChannels || text.ends_with(",")) {
    return "give one number, or one per channel (at most 4), separated by commas";
  }
  return {};
}

CLI::Option *AddReals(CLI::App &command, const std::string &name, std::vector<double> *out,
                      const std::string &help) {
  // The callback runs during parsing, after this function has returned: it keeps its own copy of
  // name, while out is a bare pointer that must still be valid then.
  return command
      .add_option_function<std::string>(
          name,
          [name, out](const std::string &text) {
            if (std::string error = ParseReals(text, out); !error.empty()) {
              throw CLI::ValidationError(name, error);
            }
          },
          help)
      ->type_name("X[,X...]")
      ->allow_extra_args(false);
}

std::optional<kvqusb::Calibration> FromFile(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = fmt::format("cannot read the calibration file {}", path);
    return std::nullopt;
  }
  // One byte more than the limit is requested, so 65536 bytes pass and 65537 show the file is too
  // long without reading the rest of it.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) {
    *error = fmt::format("the calibration file {} is over 64 KiB: no calibration", path);
    return std::nullopt;
  }
  auto calibration = ParseCalibration(text, error);
  if (!calibration) *error = fmt::format("the calibration file {}: {}", path, *error);
  return calibration;
}

// A calibration given for fewer channels than the frame has: one for all,
// or one each.
bool FitChannels(kvqusb::Calibration *c, int channels, std::string *error) {
  const auto want = static_cast<size_t>(channels);
  if (c->channels.size() == 1) c->channels.resize(want, c->channels[0]);
  if (c->channels.size() != want) {
    *error = fmt::format("the calibration has {} channels, the frame {}: give one for all, or "
                         "one per channel",
                         c->channels.size(), channels);
    return false;
  }
  return true;
}

}  // namespace

void AddCalibrationOptions(CLI::App &command, CalibrationRequest *request) {
  auto *scale = AddReals(command, "--scale", &request->scale,
                         "Samples in a unit: value = code x scale + offset; one scale for every "
                         "channel or one each (0.000305,0.000305)");
  auto *offset = AddReals(command, "--offset", &request->offset,
                          "The offset in the unit (default 0), one or one per channel");
  command.add_option("--unit", request->unit,
                     "The unit of --scale and --offset (default V): CSV gets a column in it, "
                     "the file's tags and metadata the calibration");
  auto *source = command.add_option(
      "--calibration", request->source,
      "The calibration from FILE ({\"unit\": \"V\", \"scale\": [...], \"offset\": [...]}) or "
      "from the card's EEPROM (eeprom, as `kvqusb calibration write` stored it)");
  source->excludes(scale)->excludes(offset);
}

int ResolveCalibration(const CalibrationRequest &request, int channels, kvqusb::Card *card,
                       kvqusb::Calibration *calibration) {
  if (int status = GivenCalibration(request, card, calibration); status != kExitOk) return status;
  if (calibration->empty()) return kExitOk;
  std::string error;
  if (!FitChannels(calibration, channels, &error)) return Complain(error, kExitUsage);
  return kExitOk;
}

int GivenCalibration(const CalibrationRequest &request, kvqusb::Card *card,
                     kvqusb::Calibration *calibration) {
  *calibration = {};
  // --unit alone does not count as asking, so it leaves the calibration in its reset state.
  if (!request.asked()) return kExitOk;
  std::string error;
  // The exact word selects the card, so a file of that name needs a path such as ./eeprom. card is
  // used on this branch only.
  if (request.source == "eeprom") {
    std::error_code ec;
    auto stored = card->read_calibration(ec);
    if (ec) return Fail(ec);
    if (!stored) {
      return Complain("the card's EEPROM area holds no calibration (see `kvqusb calibration "
                      "show`)",
                      kExitFailure);
    }
    *calibration = *stored;
  } else if (!request.source.empty()) {
    auto read = FromFile(request.source, &error);
    if (!read) return Complain(error, kExitUsage);
    *calibration = *read;
  } else {
    calibration->unit = request.unit.empty() ? "V" : request.unit;
    // The longer list sets the count and a single number is repeated: scale {0.5} with offset {1,
    // 2} gives (0.5, 1) and (0.5, 2). A list not given leaves its field at the default.
    const size_t n = std::max(request.scale.size(), request.offset.size());
    for (size_t i = 0; i < n; ++i) {
      kvqusb::ChannelCalibration c;
      if (!request.scale.empty()) c.scale = request.scale[std::min(i, request.scale.size() - 1)];
      if (!request.offset.empty()) c.offset = request.offset[std::min(i, request.offset.size() - 1)];
      calibration->channels.push_back(c);
    }
    if (request.scale.size() > 1 && request.offset.size() > 1 &&
        request.scale.size() != request.offset.size()) {
      return Complain("--scale and --offset name different numbers of channels", kExitUsage);
    }
  }
  // This relabels a file or EEPROM calibration too; the scale and offset numbers are not
  // converted.
  if (!request.unit.empty()) calibration->unit = request.unit;
  return kExitOk;
}

// ordered_json keeps the keys as listed, and both lists get one entry per channel.
// ParseCalibration looks up only the keys it needs, so it passes over formula.
nlohmann::ordered_json CalibrationObject(const kvqusb::Calibration &c, int channels) {
  nlohmann::ordered_json scale = nlohmann::ordered_json::array();
  nlohmann::ordered_json offset = nlohmann::ordered_json::array();
  for (int i = 0; i < channels; ++i) {
    scale.push_back(c.channel(static_cast<size_t>(i)).scale);
    offset.push_back(c.channel(static_cast<size_t>(i)).offset);
  }
  return {{"unit", c.unit},
          {"scale", scale},
          {"offset", offset},
          {"formula", "value = code * scale + offset"}};
}

std::string CalibrationJson(const kvqusb::Calibration &c, int channels) {
  return CalibrationObject(c, channels).dump();
}

std::optional<kvqusb::Calibration> ParseCalibration(const std::string &text, std::string *error) {
  // With exceptions off, bad syntax gives a discarded value, which is no object and so falls under
  // the same message as a bare list or number.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) {
    *error = "it is no JSON object such as {\"unit\": \"V\", \"scale\": 0.000305, \"offset\": 0}";
    return std::nullopt;
  }
  kvqusb::Calibration c;
  const auto unit = json.find("unit");
  c.unit = unit != json.end() && unit->is_string() ? unit->get<std::string>() : "V";
  if (c.unit.empty()) {
    *error = "its unit is empty";
    return std::nullopt;
  }
  // True with nothing added when the key is absent. A bare number is treated as a list of one,
  // while an empty list, a fifth number or an element of another type is refused.
  auto numbers = [&json](const char *key, std::vector<double> *out) {
    const auto it = json.find(key);
    if (it == json.end()) return true;
    for (const auto &v : it->is_array() ? *it : nlohmann::json::array({*it})) {
      if (!v.is_number() || !std::isfinite(v.get<double>())) return false;
      out->push_back(v.get<double>());
    }
    return out->size() <= kMaxChannels && (it->is_number() || !out->empty());
  };
  std::vector<double> scale, offset;
  if (!numbers("scale", &scale) || !numbers("offset", &offset) || (scale.empty() && offset.empty()) ||
      (scale.size() > 1 && offset.size() > 1 && scale.size() != offset.size())) {
    *error = "\"scale\" and \"offset\" must be a number or a list of 1 to 4 numbers, one per "
             "channel";
    return std::nullopt;
  }
  // Widened as in GivenCalibration; the lengths were checked above, so min repeats only a list of
  // one.
  const size_t n = std::max(scale.size(), offset.size());
  for (size_t i = 0; i < n; ++i) {
    kvqusb::ChannelCalibration ch;
    if (!scale.empty()) ch.scale = scale[std::min(i, scale.size() - 1)];
    if (!offset.empty()) ch.offset = offset[std::min(i, offset.size() - 1)];
    c.channels.push_back(ch);
  }
  return c;
}

}  // namespace kvqtool
