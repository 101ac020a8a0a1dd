// kvqusb errors: every result code and its message, as the library gives it.
#include <fmt/format.h>

#include "card.h"
#include "commands.h"

namespace kvqtool {
namespace {

constexpr const char *kCodeNames[] = {"ResOk",
                                      "ResNotConnected",
                                      "ResOtherProcess",
                                      "ResUnknownCode",
                                      "ResDriverFatal",
                                      "ResTransferStarted",
                                      "ResCardRemoved",
                                      "ResTransferNotStarted",
                                      "ResBadParameter",
                                      "ResCardRemovedAlt",
                                      "ResBadCommand",
                                      "ResIoError",
                                      "ResBufferOverwritten",
                                      "ResBadFrequency",
                                      "ResBadFrameLength",
                                      "ResBadPacketSize",
                                      "ResBadBufferLength",
                                      "ResBufferNotReady",
                                      "ResParametersChanged",
                                      "ResStreamTooBig"};

int RunErrors() {
  int code = 0;
  for (const char *name : kCodeNames) {
    fmt::print("{:3}  {:<22} {}\n", code, name, KVQUSB_GetErrMessage(code));
    ++code;
  }
  fmt::print("Any other code (a card status byte, for one): {}\n", KVQUSB_GetErrMessage(code));
  return kExitOk;
}

}  // namespace

void AddErrorsCommand(CLI::App &app, CommandTable *table) {
  auto *errors = app.add_subcommand("errors", "List every result code and its message");
  (*table)[errors] = [] { return RunErrors(); };
}

}  // namespace kvqtool
