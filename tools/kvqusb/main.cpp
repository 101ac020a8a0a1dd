// kvqusb: the KVQ USB A/D card from the command line.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <dlfcn.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "console.h"
#include "card.h"
#include "commands.h"
#include "kvqusb.hpp"
#include "simulate_setting.h"

namespace {

using kvqtool::kExitFailure;
using kvqtool::kExitOk;
using kvqtool::kExitOutput;
using kvqtool::kExitUsage;

// The tool's version and the version of the library it has loaded, read
// from the library's own file.
std::string VersionText() {
  std::string text = fmt::format("kvqusb {}", KVQUSB_TOOL_VERSION);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&KVQUSB_InitCard), &info) != 0 && info.dli_fname != nullptr) {
    text += fmt::format("\nlibrary {} ({})", kvqusb::file_version(info.dli_fname).to_string(),
                        info.dli_fname);
  }
  return text;
}

// The innermost subcommand that was chosen.
const CLI::App *ChosenCommand(const CLI::App &app) {
  const CLI::App *chosen = &app;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  return chosen;
}

// The command a command line names, if it names one the tool does not
// have: the first argument that is no option (nor the setting after a bare
// --simulate).
std::optional<std::string> UnknownCommand(const CLI::App &app, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-")) continue;
    try {
      app.get_subcommand(arg);
      return std::nullopt;
    } catch (const CLI::OptionNotFound &) {
    }
    if (i > 1 && std::string(argv[i - 1]) == "--simulate") continue;
    if (i > 1 && (std::string(argv[i - 1]) == "--device" || std::string(argv[i - 1]) == "--serial")) {
      continue;
    }
    return arg;
  }
  return std::nullopt;
}

std::string CommandNames(CLI::App &app) {
  std::string names;
  for (const CLI::App *command : app.get_subcommands([](CLI::App *) { return true; })) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  return names;
}

}  // namespace

namespace {

int Run(int argc, char **argv) {
  CLI::App app("kvqusb: the KVQ USB A/D data-acquisition card from the command line", "kvqusb");
  app.set_version_flag("--version", VersionText());
  app.require_subcommand(1);
  app.fallthrough();  // global options may follow the command
  app.footer(kvqtool::kExitStatusHelp);

  std::optional<std::string> simulate;
  app.add_option_function<std::string>(
         "--simulate", [&simulate](const std::string &value) { simulate = value; },
         "Use the simulated card; SETTING is KVQUSB_SIMULATE's (key=value,...), default 1")
      ->expected(0, 1)
      ->type_name("[=SETTING]");

  std::string device;
  std::optional<uint32_t> serial;
  auto *device_option =
      app.add_option("--device", device,
                     "Use only the card at this path (as `kvqusb list` shows it)")
          ->type_name("PATH");
  app.add_option_function<uint32_t>(
         "--serial", [&serial](const uint32_t &value) { serial = value; },
         "Use only the card with this serial number, wherever it is plugged in")
      ->type_name("N")
      ->excludes(device_option);

  kvqtool::CommandTable commands;
  kvqtool::AddInfoCommand(app, &commands);
  kvqtool::AddListCommand(app, &commands);
  kvqtool::AddParamsCommand(app, &commands);
  kvqtool::AddRecordCommand(app, &commands);
  kvqtool::AddScopeCommand(app, &commands);
  kvqtool::AddMaintenanceCommands(app, &commands);
  kvqtool::AddCalibrationCommand(app, &commands);
  kvqtool::AddErrorsCommand(app, &commands);

  if (auto unknown = UnknownCommand(app, argc, argv)) {
    kvqtool::Err("kvqusb: unknown command '{}'\nCommands: {}\nRun 'kvqusb --help' for more.\n",
               *unknown, CommandNames(app));
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    const int status = app.exit(e);  // --help, --version
    std::cout.flush();
    return std::cout.fail() ? kExitOutput : status;
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return kExitUsage;
  }
  if (app.count("--simulate") > 0) kvqtool::SetSimulateSetting(simulate.value_or("1"));
  kvqtool::SetCardChoice(kvqusb::Choice{device, serial});

  auto command = commands.find(ChosenCommand(app));
  if (command == commands.end()) return kExitUsage;
  return command->second();
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away is a write error (EPIPE) that each command
  // answers, not a signal that ends the tool before it has stopped the card.
  std::signal(SIGPIPE, SIG_IGN);
  int status = kExitFailure;
  try {
    status = Run(argc, argv);
  } catch (const std::bad_alloc &) {
    kvqtool::Err("kvqusb: out of memory\n");
  } catch (const std::exception &e) {
    kvqtool::Err("kvqusb: {}\n", e.what());
  }
  return kvqtool::ExitStatusWithOutputs(status);
}
