// driver=kvqusb: the search and the factory SoapySDR calls.
//
// A search lists every card the library finds (path, generation, serial and
// firmware, or why a card cannot be used); device arguments path= and
// serial= choose one. The library drives one card per process, so this
// process has at most one device open; while it is open, a search reports
// it from what it read at the open instead of asking the library again (a
// new search would reset the card under the running stream).
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "card_device.h"
#include "card_library.h"
#include "kvqusb.hpp"

namespace kvqsoapy {
namespace {

std::mutex open_mu;
CardDevice *open_device = nullptr;

// A serial number as device arguments write it (decimal or 0x hex).
std::optional<uint32_t> ParseSerial(const std::string &text) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || n > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// Whether a card's arguments satisfy what `args` asks (serial=, path=,
// generation=).
bool Matches(const SoapySDR::Kwargs &card, const SoapySDR::Kwargs &args) {
  if (auto wanted = args.find("serial"); wanted != args.end()) {
    auto has = card.find("serial");
    if (has == card.end() || ParseSerial(has->second) != ParseSerial(wanted->second)) {
      return false;
    }
  }
  for (const char *key : {"path", "generation"}) {
    auto wanted = args.find(key);
    if (wanted == args.end()) continue;
    auto has = card.find(key);
    if (has == card.end() || has->second != wanted->second) return false;
  }
  return true;
}

std::string Describe(const std::error_code &ec) {
  return ec.message() + " (code " + std::to_string(ec.value()) + ")";
}

// A library without the listing: the card KVQUSB_InitCard locates.
SoapySDR::KwargsList FindByInit(const SoapySDR::Kwargs &args) {
  std::error_code ec;
  kvqusb::Card card = kvqusb::Card::open(ec);
  if (ec == kvqusb::errc::other_process) {
    if (args.count("serial") != 0 || args.count("path") != 0) return {};
    return {{{"driver", "kvqusb"},
             {"label", "KVQ USB A/D card (in use by another process)"},
             {"available", "no"},
             {"reason", Describe(ec)}}};
  }
  if (ec) return {};
  SoapySDR::Kwargs found = DescribeCard(card.info(), "");
  if (!Matches(found, args)) return {};
  return {found};
}

SoapySDR::KwargsList Find(const SoapySDR::Kwargs &args) {
  std::lock_guard<std::mutex> hold(open_mu);
  if (open_device != nullptr) {
    SoapySDR::Kwargs card = open_device->description();
    if (!Matches(card, args)) return {};
    return {card};
  }
  LibraryUse use;
  if (!use) {
    SoapySDR::logf(SOAPY_SDR_DEBUG, "kvqusb: %s", use.error().c_str());
    return {};
  }
  std::error_code ec;
  const std::vector<kvqusb::CardEntry> cards = kvqusb::list_cards(ec);
  if (ec == kvqusb::errc::needs_newer_library) return FindByInit(args);
  if (ec) {
    SoapySDR::logf(SOAPY_SDR_DEBUG, "kvqusb: listing the cards: %s", Describe(ec).c_str());
    return {};
  }
  SoapySDR::KwargsList found;
  for (const kvqusb::CardEntry &card : cards) {
    SoapySDR::Kwargs described = DescribeEntry(card);
    if (Matches(described, args)) found.push_back(std::move(described));
  }
  return found;
}

// The choice device arguments make: path= or serial= (both: the card at
// that path, which must also have that serial).
kvqusb::Choice ChoiceOf(const SoapySDR::Kwargs &args) {
  kvqusb::Choice choice;
  if (auto path = args.find("path"); path != args.end()) {
    choice.device = path->second;
    return choice;
  }
  if (auto serial = args.find("serial"); serial != args.end()) {
    choice.serial = ParseSerial(serial->second);
    if (!choice.serial) {
      throw std::invalid_argument("kvqusb: serial=" + serial->second +
                                  " is not a serial number");
    }
  }
  return choice;
}

SoapySDR::Device *Make(const SoapySDR::Kwargs &args) {
  std::lock_guard<std::mutex> hold(open_mu);
  if (open_device != nullptr) {
    throw std::runtime_error(
        "kvqusb: the card is already open in this process (the library drives one card per "
        "process)");
  }
  LibraryUse use;
  if (!use) throw std::runtime_error("kvqusb: " + use.error());
  kvqusb::Choice choice = ChoiceOf(args);
  std::error_code ec;
  // The path of the card the choice (or the library's own search) takes,
  // for the device's description.
  std::string path = choice.device;
  const std::vector<kvqusb::CardEntry> cards = kvqusb::list_cards(ec);
  const bool listed = !ec;
  if (listed && path.empty()) {
    for (const kvqusb::CardEntry &card : cards) {
      if (choice.serial && !(card.usable() && card.serial_number == *choice.serial)) continue;
      path = card.path;
      break;
    }
    // Opened by that path: the card described is the card opened.
    if (!path.empty()) choice = kvqusb::Choice{path, std::nullopt};
  }
  kvqusb::Card card = kvqusb::Card::open(choice, ec);
  if (ec) throw std::runtime_error("kvqusb: " + Describe(ec));
  SoapySDR::Kwargs described = DescribeCard(card.info(), listed ? path : "");
  if (!Matches(described, args)) {
    throw std::runtime_error("kvqusb: the card found does not match " +
                             SoapySDR::KwargsToString(args));
  }
  auto *device = new CardDevice(std::move(use), std::move(card), listed ? path : "");
  open_device = device;
  return device;
}

}  // namespace

// Called by the device's destructor: the process may open the card again.
void DeviceClosed(const CardDevice *device) {
  std::lock_guard<std::mutex> hold(open_mu);
  if (open_device == device) open_device = nullptr;
}

}  // namespace kvqsoapy

static SoapySDR::Registry register_kvqusb("kvqusb", &kvqsoapy::Find, &kvqsoapy::Make,
                                          SOAPY_SDR_ABI_VERSION);
