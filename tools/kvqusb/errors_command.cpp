// kvqusb errors: every result code and its message, as the library gives it.
#include <fmt/format.h>

#include "console.h"
#include "card.h"
#include "commands.h"

namespace kvqtool {
namespace {

int RunErrors() {
  int code = 0;
  for (; kvqusb::result_name(code) != nullptr; ++code) {
    Out("{:3}  {:<22} {}\n", code, kvqusb::result_name(code),
               kvqusb::to_error_code(code).message());
  }
  Out("Any other code (a card status byte, for one): {}\n",
             kvqusb::to_error_code(code).message());
  return kExitOk;
}

}  // namespace

void AddErrorsCommand(CLI::App &app, CommandTable *table) {
  auto *errors = app.add_subcommand("errors", "List every result code and its message");
  (*table)[errors] = [] { return RunErrors(); };
}

}  // namespace kvqtool
