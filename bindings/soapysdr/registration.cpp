// driver=kvqusb: the search and the factory SoapySDR calls.
//
// The library drives one card per process, so this process has at most one
// device open; while it is open, a search reports it from what it read at
// the open instead of asking the library again (a new search would reset
// the card under the running stream).
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>

#include <mutex>
#include <stdexcept>

#include "card_device.h"
#include "card_library.h"
#include "kvqusb.hpp"

namespace kvqsoapy {
namespace {

std::mutex open_mu;
CardDevice *open_device = nullptr;

// The device arguments a search answers for the card; `args` narrows it
// (serial=).
bool Matches(const SoapySDR::Kwargs &card, const SoapySDR::Kwargs &args) {
  for (const char *key : {"serial", "generation"}) {
    auto wanted = args.find(key);
    if (wanted == args.end()) continue;
    auto has = card.find(key);
    if (has == card.end() || has->second != wanted->second) return false;
  }
  return true;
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
  kvqusb::Card card = kvqusb::Card::open(ec);
  if (ec == kvqusb::errc::other_process) {
    // Listed, not opened: another process has the library loaded.
    SoapySDR::Kwargs busy;
    busy["driver"] = "kvqusb";
    busy["label"] = "KVQ USB A/D card (in use by another process)";
    busy["available"] = "no";
    busy["reason"] = ec.message();
    if (args.count("serial") != 0) return {};  // its serial cannot be read
    return {busy};
  }
  if (ec) return {};
  SoapySDR::Kwargs found = DescribeCard(card.info());
  if (!Matches(found, args)) return {};
  return {found};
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
  std::error_code ec;
  kvqusb::Card card = kvqusb::Card::open(ec);
  if (ec) {
    throw std::runtime_error("kvqusb: " + ec.message() + " (code " +
                             std::to_string(ec.value()) + ")");
  }
  if (!Matches(DescribeCard(card.info()), args)) {
    throw std::runtime_error("kvqusb: the card found does not match " +
                             SoapySDR::KwargsToString(args));
  }
  auto *device = new CardDevice(std::move(use), std::move(card));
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
