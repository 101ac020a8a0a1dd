#include "driver/card_link.h"

#include <utility>

#include "protocol/system_errors.h"

namespace kvq::driver {
namespace {

// A card that did not answer GET_STATUS is asked once more after this long.
constexpr uint64_t kGoneRecheckMicros = 20'000;

}  // namespace

CardLink::CardLink(std::unique_ptr<UsbTransport> transport, std::shared_ptr<CardMemory> memory)
    : transport_(std::move(transport)), memory_(std::move(memory)) {
  if (!memory_) memory_ = std::make_shared<CardMemory>();
}

CardLink::~CardLink() = default;

void CardLink::DeviceGone() {
  {
    std::lock_guard<LinkMutex> hold(mu);
    gone = true;
    wake.notify_all();
  }
  // A card that comes back has its power-on parameters.
  std::lock_guard<std::mutex> hold(memory_->mu);
  memory_->programmed.reset();
}

void CardLink::MarkGone() {
  std::lock_guard<LinkMutex> hold(mu);
  gone = true;
  wake.notify_all();
}

uint32_t CardLink::Failure(TransferStatus status) {
  if (status != TransferStatus::kNoDevice && status != TransferStatus::kCompleted && Answers()) {
    return kErrorIoDevice;
  }
  MarkGone();
  return kErrorDeviceNotConnected;
}

// A card that is there always answers (its controller does); while the bus
// is still noticing an unplug the request fails with a transfer error rather
// than "no device", so a failure is asked once more a moment later before it
// counts.
bool CardLink::Answers() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    TransferStatus status = transport_->GetStatus();
    if (status == TransferStatus::kCompleted) return true;
    if (status == TransferStatus::kNoDevice) return false;
    if (attempt == 0) transport_->clock().SleepMicros(kGoneRecheckMicros);
  }
  return false;
}

void CardLink::ClearHaltAfter(uint8_t endpoint, TransferStatus status) {
  if (status == TransferStatus::kStall || status == TransferStatus::kOverflow) {
    if (transport_->ClearHalt(endpoint) == TransferStatus::kNoDevice) MarkGone();
  }
}

}  // namespace kvq::driver
