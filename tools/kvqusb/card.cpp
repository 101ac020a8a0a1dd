#include "card.h"

#include <fmt/format.h>

#include <cstring>

#include "protocol/firmware_protocol.h"
#include "simulate_setting.h"

namespace kvqtool {

int Fail(ResultCode code) {
  fmt::print(stderr, "kvqusb: {} (code {})\n", KVQUSB_GetErrMessage(code), code);
  return kExitFailure;
}

int Complain(const std::string &text, int exit_code) {
  fmt::print(stderr, "kvqusb: {}\n", text);
  return exit_code;
}

int OpenCard(CardRecord *record) {
  if (auto error = CheckSimulateSetting()) return Complain(*error, kExitUsage);
  std::memset(record, 0, sizeof *record);
  ResultCode result = KVQUSB_InitCard(record);
  return result == ResOk ? kExitOk : Fail(result);
}

int Generation(const CardRecord &record) {
  return record.DriverName != nullptr && std::strstr(record.DriverName, "V2.") != nullptr ? 2 : 1;
}

bool HighSpeed(const CardRecord &record) {
  return Generation(record) == 2 ? record.Link.V2.HighSpeed != 0 : record.Link.HighSpeed != 0;
}

std::string VersionText(uint32_t packed) {
  return fmt::format("{}.{}.{}.{}", packed >> 24, (packed >> 16) & 0xFF, (packed >> 8) & 0xFF,
                     packed & 0xFF);
}

std::string FirmwareText(uint32_t firmware) {
  return fmt::format("{}.{}", firmware >> 24, (firmware >> 16) & 0xFF);
}

double StreamRate(const CardRecord &record) {
  if (Generation(record) == 1) return record.ActualFrequency;
  double rate = record.ActualFrequency;
  if ((record.Link.V2.StreamFlags & kvq::kStreamFlagHalfRate) != 0) rate /= 2;
  if ((record.Link.V2.StreamFlags & kvq::kStreamFlagTwoChannels) != 0) rate *= 2;
  return rate;
}

}  // namespace kvqtool
