// The tool's commands. Each adds its subcommand (with its options) to the
// application and registers what runs when that subcommand is chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>

namespace kvqtool {

using CommandTable = std::map<const CLI::App *, std::function<int()>>;

void AddInfoCommand(CLI::App &app, CommandTable *table);
void AddListCommand(CLI::App &app, CommandTable *table);
void AddParamsCommand(CLI::App &app, CommandTable *table);
void AddRecordCommand(CLI::App &app, CommandTable *table);
void AddMaintenanceCommands(CLI::App &app, CommandTable *table);  // eeprom, serial, port, reg
void AddErrorsCommand(CLI::App &app, CommandTable *table);
void AddScopeCommand(CLI::App &app, CommandTable *table);
void AddCalibrationCommand(CLI::App &app, CommandTable *table);  // calibration show, write

}  // namespace kvqtool
