// The service commands: EEPROM user area, serial number, data port and
// registers. Each checks its input completely before it touches the card.
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "commands.h"
#include "numbers.h"
#include "text_encoding.h"

namespace kvqtool {
namespace {

constexpr size_t kEepromBytes = sizeof(CardRecord::EepromArea);
constexpr size_t kMaxBlockBytes = 32;

using EepromArea = std::array<uint8_t, kEepromBytes>;

void PrintEeprom(const uint8_t *area) {
  for (size_t row = 0; row < kEepromBytes; row += 16) {
    fmt::print("{:02x}: {}  |{}|\n", row, HexBytes(area + row, 16), PrintableText(area + row, 16));
  }
}

// --- eeprom read ---

struct EepromReadOptions {
  bool raw = false;
};

int RunEepromRead(const EepromReadOptions &options) {
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (ResultCode result = KVQUSB_ReadEEPArea(&card); result != ResOk) return Fail(result);
  if (options.raw) {
    if (std::fwrite(card.EepromArea, 1, kEepromBytes, stdout) != kEepromBytes ||
        std::fflush(stdout) != 0) {
      return Complain("cannot write to standard output", kExitFailure);
    }
  } else {
    PrintEeprom(card.EepromArea);
  }
  return kExitOk;
}

// --- eeprom write ---

struct EepromWriteOptions {
  std::string hex;
  std::string file;
};

// 64 hex digits; spaces, ':' and '-' between them are allowed.
bool ParseHexArea(const std::string &text, EepromArea *area, std::string *error) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if (c != ' ' && c != ':' && c != '-') {
      *error = fmt::format("--hex: '{}' is not a hex digit", c);
      return false;
    }
  }
  if (digits.size() != 2 * kEepromBytes) {
    *error =
        fmt::format("--hex: the EEPROM area is exactly {} bytes ({} hex digits), not {} digits",
                    kEepromBytes, 2 * kEepromBytes, digits.size());
    return false;
  }
  for (size_t i = 0; i < kEepromBytes; ++i) {
    (*area)[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

// Exactly 32 bytes; a 33rd byte or a shorter file is refused.
int ReadAreaFile(const std::string &path, EepromArea *area) {
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file)
    return Complain(fmt::format("cannot read {}: {}", path, std::strerror(errno)), kExitFailure);
  std::array<uint8_t, kEepromBytes + 1> bytes{};
  size_t count = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) {
    return Complain(fmt::format("cannot read {}: {}", path, std::strerror(errno)), kExitFailure);
  }
  if (count != kEepromBytes) {
    return Complain(
        fmt::format("--file: the EEPROM area is exactly {} bytes; {} has {}", kEepromBytes, path,
                    count > kEepromBytes ? "more" : std::to_string(count)),
        kExitUsage);
  }
  std::memcpy(area->data(), bytes.data(), kEepromBytes);
  return kExitOk;
}

int RunEepromWrite(const EepromWriteOptions &options) {
  EepromArea area{};
  if (!options.hex.empty()) {
    std::string error;
    if (!ParseHexArea(options.hex, &area, &error)) return Complain(error, kExitUsage);
  } else if (int status = ReadAreaFile(options.file, &area); status != kExitOk) {
    return status;
  }
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::memcpy(card.EepromArea, area.data(), kEepromBytes);
  if (ResultCode result = KVQUSB_WriteEEPArea(&card); result != ResOk) return Fail(result);
  // Read it back, so that what the card holds now is what is shown.
  std::memset(card.EepromArea, 0, kEepromBytes);
  if (ResultCode result = KVQUSB_ReadEEPArea(&card); result != ResOk) return Fail(result);
  if (std::memcmp(card.EepromArea, area.data(), kEepromBytes) != 0) {
    PrintEeprom(card.EepromArea);
    return Complain("the EEPROM area read back differs from what was written", kExitFailure);
  }
  fmt::print("EEPROM area written and read back:\n");
  PrintEeprom(card.EepromArea);
  return kExitOk;
}

// --- serial set ---

int RunSerialSet(uint32_t serial) {
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  const uint32_t previous = card.SerialNumber;
  card.SerialNumber = serial;
  if (ResultCode result = KVQUSB_SetSerialNo(&card); result != ResOk) return Fail(result);
  // The card reports its serial number only to KVQUSB_InitCard.
  if (ResultCode result = KVQUSB_InitCard(&card); result != ResOk) return Fail(result);
  if (card.SerialNumber != serial) {
    return Complain(fmt::format("the card reports serial number {} after setting {}",
                                card.SerialNumber, serial),
                    kExitFailure);
  }
  fmt::print("Serial number:     {} (0x{:08x}), was {}\n", serial, serial, previous);
  return kExitOk;
}

// --- port ---

int RunPortRead() {
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (ResultCode result = KVQUSB_ReadDataPort(&card); result != ResOk) return Fail(result);
  fmt::print("Data port:         0x{:02x} ({})\n", card.PortInput, card.PortInput);
  return kExitOk;
}

int RunPortWrite(uint8_t value) {
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  card.PortOutput = value;
  if (ResultCode result = KVQUSB_WriteDataPort(&card); result != ResOk) return Fail(result);
  fmt::print("Wrote 0x{:02x} ({}) to the data port\n", value, value);
  return kExitOk;
}

int RunPortWriteBlock(uint8_t port, const std::vector<uint64_t> &values) {
  std::vector<uint8_t> bytes(values.begin(), values.end());
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  if (ResultCode result =
          KVQUSB_WriteNDataToPort(static_cast<uint32_t>(bytes.size()), bytes.data(), port);
      result != ResOk) {
    return Fail(result);
  }
  fmt::print("Wrote {} byte{} to port {}: {}\n", bytes.size(), bytes.size() == 1 ? "" : "s", port,
             HexBytes(bytes.data(), bytes.size()));
  return kExitOk;
}

// --- reg ---

int RunRegRead(uint16_t address) {
  CardRecord card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  card.RegAddress = address;
  if (ResultCode result = KVQUSB_ReadRegisters(&card); result != ResOk) return Fail(result);
  fmt::print("Register 0x{:04x}:   reply 0x{:02x}, word 0x{:04x} ({}), byte 0x{:02x} ({})\n",
             address, card.RegAddress, card.RegWord, card.RegWord, card.RegByte, card.RegByte);
  return kExitOk;
}

// --- wiring ---

void AddEeprom(CLI::App &app, CommandTable *table) {
  auto *eeprom = app.add_subcommand("eeprom", "Read or write the card's 32-byte EEPROM user area");
  eeprom->require_subcommand(1);

  auto read_options = std::make_shared<EepromReadOptions>();
  auto *read = eeprom->add_subcommand("read", "Show the EEPROM user area as hex and text");
  read->add_flag("--raw", read_options->raw, "Write the 32 bytes as they are to standard output");
  (*table)[read] = [read_options] { return RunEepromRead(*read_options); };

  auto write_options = std::make_shared<EepromWriteOptions>();
  auto *write = eeprom->add_subcommand("write", "Write the EEPROM user area (exactly 32 bytes)");
  auto *hex = write->add_option("--hex", write_options->hex,
                                "64 hex digits; spaces, ':' or '-' may separate them");
  auto *file = write->add_option("--file", write_options->file, "A file of exactly 32 bytes");
  hex->excludes(file);
  write->require_option(1);
  (*table)[write] = [write_options] { return RunEepromWrite(*write_options); };
}

void AddSerial(CLI::App &app, CommandTable *table) {
  auto *serial = app.add_subcommand("serial", "Set the card's serial number");
  serial->require_subcommand(1);
  auto value = std::make_shared<std::optional<uint64_t>>();
  auto *set = serial->add_subcommand("set", "Set the serial number to N (32 bits)");
  AddUnsigned(*set, "N", value.get(), 0, 0xFFFFFFFF, "The new serial number")->required();
  (*table)[set] = [value] { return RunSerialSet(static_cast<uint32_t>(value->value())); };
}

void AddPort(CLI::App &app, CommandTable *table) {
  auto *port = app.add_subcommand("port", "Read or write the card's digital data port");
  port->require_subcommand(1);

  auto *read = port->add_subcommand("read", "Read one byte from the data port");
  (*table)[read] = [] { return RunPortRead(); };

  auto byte = std::make_shared<std::optional<uint64_t>>();
  auto *write = port->add_subcommand("write", "Write one byte to the data port");
  AddUnsigned(*write, "BYTE", byte.get(), 0, 0xFF, "The byte to write")->required();
  (*table)[write] = [byte] { return RunPortWrite(static_cast<uint8_t>(byte->value())); };

  auto target = std::make_shared<std::optional<uint64_t>>();
  auto bytes = std::make_shared<std::vector<uint64_t>>();
  auto *block = port->add_subcommand("write-block", "Write 1 to 32 bytes to port PORT");
  AddUnsigned(*block, "PORT", target.get(), 0, 0xFF, "The port number")->required();
  AddUnsignedList(*block, "BYTE", bytes.get(), 0, 0xFF, "The bytes to write (at most 32)")
      ->required()
      ->expected(1, -1);
  (*table)[block] = [target, bytes] {
    if (bytes->size() > kMaxBlockBytes) {
      return Complain(
          fmt::format("write-block: at most {} data bytes, not {}", kMaxBlockBytes, bytes->size()),
          kExitUsage);
    }
    return RunPortWriteBlock(static_cast<uint8_t>(target->value()), *bytes);
  };
}

void AddReg(CLI::App &app, CommandTable *table) {
  auto *reg = app.add_subcommand("reg", "Read the card's registers");
  reg->require_subcommand(1);
  auto address = std::make_shared<std::optional<uint64_t>>();
  auto *read = reg->add_subcommand("read", "Read the register at ADDR (16 bits)");
  AddUnsigned(*read, "ADDR", address.get(), 0, 0xFFFF, "The register address")->required();
  (*table)[read] = [address] { return RunRegRead(static_cast<uint16_t>(address->value())); };
}

}  // namespace

void AddMaintenanceCommands(CLI::App &app, CommandTable *table) {
  AddEeprom(app, table);
  AddSerial(app, table);
  AddPort(app, table);
  AddReg(app, table);
}

}  // namespace kvqtool
