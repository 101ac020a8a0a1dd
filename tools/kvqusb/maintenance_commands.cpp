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

#include "console.h"
#include "card.h"
#include "commands.h"
#include "numbers.h"
#include "text_encoding.h"

namespace kvqtool {
namespace {

using kvqusb::EepromArea;

// Implements the eeprom, serial, port and reg command groups. The wiring functions at the end tie
// parsed arguments to handlers in the command table, and the handlers call the Run functions.
// Those open a card of their own, do one operation, check its error code before using the result,
// and turn the outcome into an exit status. Arguments are range-checked during parsing, which is
// what lets the handlers narrow them to the card's integer widths. The EEPROM and serial number
// writes are also confirmed by asking the card again.
constexpr size_t kEepromBytes = std::tuple_size_v<EepromArea>;
// Checked in the write-block handler, before the card is opened.
constexpr size_t kMaxBlockBytes = 32;

void PrintEeprom(const uint8_t *area) {
  // The row offset doubles as the printed address, 00 and then 10 in hex for a 32-byte area.
  // HexBytes and PrintableText take a full 16 bytes, so the area size must be a multiple of 16.
  for (size_t row = 0; row < kEepromBytes; row += 16) {
    Out("{:02x}: {}  |{}|\n", row, HexBytes(area + row, 16), PrintableText(area + row, 16));
  }
}

// --- eeprom read ---

struct EepromReadOptions {
  bool raw = false;
};

int RunEepromRead(const EepromReadOptions &options) {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::error_code ec;
  const EepromArea area = card.read_eeprom(ec);
  if (ec) return Fail(ec);
  if (options.raw) {
    // A successful fwrite may only have filled the stdio buffer. The flush brings out an error
    // such as a full disk while the command can still report it.
    if (std::fwrite(area.data(), 1, kEepromBytes, stdout) != kEepromBytes ||
        std::fflush(stdout) != 0) {
      return Complain("cannot write to standard output", kExitOutput);
    }
  } else {
    PrintEeprom(area.data());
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
  // Separators are dropped before digits are paired, so they may stand anywhere, even inside a
  // byte: "4B:56" and "4 B5 6" both give 0x4B, 0x56.
  std::string digits;
  for (char c : text) {
    // The cast matters because isxdigit is undefined for a negative char.
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if (c != ' ' && c != ':' && c != '-') {
      *error = fmt::format("--hex: '{}' is not a hex digit", c);
      return false;
    }
  }
  // Counts digits, not characters, so separators do not affect the length. Both refusals come
  // before the first store, which leaves the area untouched on failure.
  if (digits.size() != 2 * kEepromBytes) {
    *error =
        fmt::format("--hex: the EEPROM area is exactly {} bytes ({} hex digits), not {} digits",
                    kEepromBytes, 2 * kEepromBytes, digits.size());
    return false;
  }
  // Digits 2i and 2i+1 make byte i, high half first. The checks above guarantee two hex digits
  // here, so stoul cannot throw.
  for (size_t i = 0; i < kEepromBytes; ++i) {
    (*area)[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

// Exactly 32 bytes; a 33rd byte or a shorter file is refused.
int ReadAreaFile(const std::string &path, EepromArea *area) {
  // The deleter closes the file on the returns below; unique_ptr does not call it for a null
  // pointer, so a failed fopen is fine.
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file)
    return Complain(fmt::format("cannot read {}: {}", path, std::strerror(errno)), kExitFailure);
  // One byte more than the area holds, so that a longer file shows itself: a count of 33 means
  // "more", without reading the rest.
  std::array<uint8_t, kEepromBytes + 1> bytes{};
  size_t count = std::fread(bytes.data(), 1, bytes.size(), file.get());
  // A read error also gives a short count, so it is tested first; otherwise it would be reported
  // as a file of the wrong size.
  if (std::ferror(file.get())) {
    return Complain(fmt::format("cannot read {}: {}", path, std::strerror(errno)), kExitFailure);
  }
  if (count != kEepromBytes) {
    return Complain(
        fmt::format("--file: the EEPROM area is exactly {} bytes; {} has {}", kEepromBytes, path,
                    count > kEepromBytes ? "more" : std::to_string(count)),
        kExitUsage);
  }
  // Reached only with a full 32 bytes; the extra byte of the buffer is never copied.
  std::memcpy(area->data(), bytes.data(), kEepromBytes);
  return kExitOk;
}

// The new contents are complete before the card is opened, so a bad digit or a file of the wrong
// size leaves the EEPROM as it was. Wrong contents end as a usage error, a file that cannot be
// read as a failure.
int RunEepromWrite(const EepromWriteOptions &options) {
  EepromArea area{};
  if (!options.hex.empty()) {
    std::string error;
    if (!ParseHexArea(options.hex, &area, &error)) return Complain(error, kExitUsage);
  } else if (int status = ReadAreaFile(options.file, &area); status != kExitOk) {
    return status;
  }
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::error_code ec;
  card.write_eeprom(area, ec);
  if (ec) return Fail(ec);
  // Read it back, so that what the card holds now is what is shown.
  const EepromArea read_back = card.read_eeprom(ec);
  if (ec) return Fail(ec);
  // A successful write call alone is not taken as proof. On a difference the bytes actually read
  // are printed first, so the user sees what the card holds.
  if (read_back != area) {
    PrintEeprom(read_back.data());
    return Complain("the EEPROM area read back differs from what was written", kExitFailure);
  }
  Out("EEPROM area written and read back:\n");
  PrintEeprom(read_back.data());
  return kExitOk;
}

// --- serial set ---

int RunSerialSet(uint32_t serial) {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  // Must be read before the number is set and the card reopened, since afterwards the old value is
  // gone; it is shown as "was" at the end.
  const uint32_t previous = card.info().serial_number;
  std::error_code ec;
  card.set_serial_number(serial, ec);
  if (ec) return Fail(ec);
  // The card reports its serial number only when it is located.
  card.reopen(ec);
  if (ec) return Fail(ec);
  // This info comes from the reopened card, so the comparison tests what the card itself now
  // reports rather than the value just sent.
  if (const uint32_t reported = card.info().serial_number; reported != serial) {
    return Complain(
        fmt::format("the card reports serial number {} after setting {}", reported, serial),
        kExitFailure);
  }
  Out("Serial number:     {} (0x{:08x}), was {}\n", serial, serial, previous);
  return kExitOk;
}

// --- port ---

int RunPortRead() {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::error_code ec;
  const uint8_t value = card.read_port(ec);
  if (ec) return Fail(ec);
  Out("Data port:         0x{:02x} ({})\n", value, value);
  return kExitOk;
}

// Success here means that the write call reported no error; the port is not read back.
int RunPortWrite(uint8_t value) {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::error_code ec;
  card.write_port(value, ec);
  if (ec) return Fail(ec);
  Out("Wrote 0x{:02x} ({}) to the data port\n", value, value);
  return kExitOk;
}

int RunPortWriteBlock(uint8_t port, const std::vector<uint64_t> &values) {
  // Narrows the 64-bit values to bytes. Nothing is lost because AddUnsignedList has already
  // refused values above 0xFF.
  std::vector<uint8_t> bytes(values.begin(), values.end());
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::error_code ec;
  card.write_port_block(port, bytes, ec);
  if (ec) return Fail(ec);
  Out("Wrote {} byte{} to port {}: {}\n", bytes.size(), bytes.size() == 1 ? "" : "s", port,
             HexBytes(bytes.data(), bytes.size()));
  return kExitOk;
}

// --- reg ---

int RunRegRead(uint16_t address) {
  kvqusb::Card card;
  if (int status = OpenCard(&card); status != kExitOk) return status;
  std::error_code ec;
  const kvqusb::RegisterReply reply = card.read_register(address, ec);
  if (ec) return Fail(ec);
  Out("Register 0x{:04x}:   reply 0x{:02x}, word 0x{:04x} ({}), byte 0x{:02x} ({})\n",
             address, reply.reply, reply.word, reply.word, reply.byte, reply.byte);
  return kExitOk;
}

// --- wiring ---

void AddEeprom(CLI::App &app, CommandTable *table) {
  auto *eeprom = app.add_subcommand("eeprom", "Read or write the card's 32-byte EEPROM user area");
  // The group does nothing by itself. Requiring a subcommand makes parsing end at read or write,
  // which are the entries the command table holds.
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
  // Exactly one source must be given: both together are excluded above, and neither is refused
  // here.
  write->require_option(1);
  (*table)[write] = [write_options] { return RunEepromWrite(*write_options); };
}

void AddSerial(CLI::App &app, CommandTable *table) {
  auto *serial = app.add_subcommand("serial", "Set the card's serial number");
  serial->require_subcommand(1);
  // The parser gets only a raw pointer to this value, so the handler's shared copy is what keeps
  // it alive between parsing and running.
  auto value = std::make_shared<std::optional<uint64_t>>();
  auto *set = serial->add_subcommand("set", "Set the serial number to N (32 bits)");
  // The upper bound makes the cast to uint32_t lossless, and required() ensures the optional holds
  // a value when the handler unwraps it.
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
  // Positionals are filled in the order they are added, so PORT must come before BYTE:
  // "write-block 3 0x10 0x20" sends 16 and 32 to port 3.
  AddUnsigned(*block, "PORT", target.get(), 0, 0xFF, "The port number")->required();
  AddUnsignedList(*block, "BYTE", bytes.get(), 0, 0xFF, "The bytes to write (at most 32)")
      ->required()
      ->expected(1, -1);
  (*table)[block] = [target, bytes] {
    // The parser is told only a minimum of one byte, the negative maximum leaving the count open,
    // so the upper limit is enforced here.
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
  // The range matches the uint16_t that the handler casts to.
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
