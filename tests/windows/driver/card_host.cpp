// The card process: the card behind the test kernel driver (kvqcard.sys).
//
//   kvq_card_host TAG GENERATIONS SETTINGS
//
// It presents simulated cards of the GENERATIONS given ("1", "2" or "12",
// each with the KVQUSB_SIMULATE-style SETTINGS, its generation added) and
// serves every open, close and device-control request the driver carries to
// it with the project's own user-space driver over the simulated card: the
// same device host, bus and CardDriver that serve the library on Linux. So
// the eight requests behave as they do there (ring, 7/12/17, counters, ready,
// gone).
//
// Named events, all "kvqusb-card-host-TAG-<what>", tell the test what it does
// and let the test drive it:
//   ready    set once the driver has the cards (their interfaces present)
//   drop     when set: every card is pulled out (a surprise removal); then
//            it sets "dropped"
//   quit     when set: the process ends, and its cards with it
//
// IOCTL_GET_INFO answers this driver's own version word, CARRIER_DRIVER_INFO,
// not the simulated card's: a client that sees it went through the driver.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// The device host's member is CreateFile, not the API's A/W macro.
#undef CreateFile

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card_carrier.h"
#include "platform/clock.h"
#include "driver/device_host.h"
#include "protocol/driver_interface.h"
#include "sim/card_files.h"
#include "sim/card_settings.h"
#include "sim/sim_bus.h"

namespace {

struct Card {
  unsigned product;
  kvq::sim::SimulatedCard *sim;
};

class Host {
 public:
  explicit Host(HANDLE control) : control_(control) {}

  bool AddCards(const std::string &generations, const std::string &settings_text) {
    std::string error;
    auto bus = std::make_shared<kvq::sim::SimBus>(kvq::MonotonicClock());
    for (char generation : generations) {
      if (generation != '1' && generation != '2') return Fail("generation " + generations);
      std::string text = settings_text.empty() ? "" : settings_text + ",";
      text += std::string("gen=") + generation;
      std::optional<kvq::sim::CardSettings> settings = kvq::sim::ParseSettings(text, &error);
      if (!settings) return Fail(error);
      if (cards_.empty()) {
        std::shared_ptr<kvq::sim::TraceFile> trace;
        if (!kvq::sim::OpenCardFiles(*settings, &trace, &error)) return Fail(error);
        if (trace) devices_.SetTrace(trace);
      }
      kvq::sim::SimulatedCard &sim = bus->AddCard(*settings);
      sim.EnableLog(false);
      sim.SetInfoWords(CARRIER_DRIVER_INFO, settings->high_speed ? 1u : 0u);
      cards_.push_back(Card{generation == '1' ? 0x00f1u : 0x00f3u, &sim});
    }
    devices_.AddBus(bus);
    return true;
  }

  // Tells the driver which cards are present.
  bool Present(bool present) {
    uint32_t mask = 0;
    if (present) {
      for (const Card &card : cards_) mask |= CARRIER_CARD_BIT(card.product);
    }
    return Control(CARRIER_PRESENT, &mask, sizeof mask, nullptr, 0) ||
           Fail("CARRIER_PRESENT: error " + std::to_string(GetLastError()));
  }

  // Pulls every card out: requests on their open handles fail as a gone
  // card's do, and their interfaces go.
  void Drop() {
    for (Card &card : cards_) card.sim->Unplug();
    Present(false);
  }

  void Serve(const CarrierRequest &request) {
    switch (request.kind) {
      case CARRIER_OPEN:
        Send(request.id, Open(request), 0);
        break;
      case CARRIER_CLOSE:
        Close(request.file);
        break;
      case CARRIER_CONTROL:
        ServeControl(request);
        break;
      default:
        Send(request.id, ERROR_INVALID_FUNCTION, 0);
    }
  }

  // A synchronous request on the overlapped control handle.
  bool Control(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(control_, code, const_cast<void *>(in), in_size, out, out_size,
                              &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      ok = GetOverlappedResult(control_, &overlapped, &returned, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    return ok != FALSE;
  }

 private:
  bool Fail(const std::string &what) {
    std::printf("kvq_card_host: %s\n", what.c_str());
    return false;
  }

  const Card *Find(unsigned product) const {
    for (const Card &card : cards_) {
      if (card.product == product) return &card;
    }
    return nullptr;
  }

  uint32_t Open(const CarrierRequest &request) {
    const Card *card = Find(request.product);
    if (card == nullptr || request.pipe > CARRIER_PIPE_DEVICE) return ERROR_FILE_NOT_FOUND;
    std::string path = card->sim->path();
    if (request.pipe < CARRIER_PIPE_DEVICE) {
      path += kvq::kPipeSeparator;
      path += kvq::kPipeNames[request.pipe];
    }
    uint32_t error = 0;
    kvq::Handle handle = devices_.CreateFile(path.c_str(), 0, &error);
    if (handle == nullptr) {
      refused_[request.file] = error;
      return error;
    }
    files_[request.file] = handle;
    return 0;
  }

  void Close(uint32_t file) {
    refused_.erase(file);
    auto it = files_.find(file);
    if (it == files_.end()) return;
    devices_.CloseHandle(it->second);
    files_.erase(it);
  }

  void ServeControl(const CarrierRequest &request) {
    auto it = files_.find(request.file);
    if (it == files_.end()) {
      // wine gives the client its handle before the open is answered, and
      // never tells it the open failed: its requests fail with the open's
      // error instead.
      auto refused = refused_.find(request.file);
      Send(request.id, refused != refused_.end() ? refused->second : ERROR_INVALID_HANDLE, 0);
      return;
    }
    answer_.resize(sizeof(CarrierAnswer) + request.out_size);
    uint8_t *out = request.out_size > 0 ? answer_.data() + sizeof(CarrierAnswer) : nullptr;
    uint32_t returned = 0;
    uint32_t error = devices_.DeviceIoControl(it->second, request.code,
                                              request.in_size > 0 ? request.input : nullptr,
                                              request.in_size, out, request.out_size, &returned);
    if (returned > request.out_size) returned = request.out_size;
    Send(request.id, error, error == 0 ? returned : 0);
  }

  // The answer, with `bytes` output bytes already in place after its header.
  void Send(uint32_t id, uint32_t error, uint32_t bytes) {
    if (answer_.size() < sizeof(CarrierAnswer) + bytes) answer_.resize(sizeof(CarrierAnswer) + bytes);
    CarrierAnswer header{id, error, bytes};
    std::memcpy(answer_.data(), &header, sizeof header);
    if (!Control(CARRIER_ANSWER, answer_.data(),
                 static_cast<uint32_t>(sizeof(CarrierAnswer) + bytes), nullptr, 0)) {
      Fail("CARRIER_ANSWER " + std::to_string(GetLastError()));
    }
  }

  HANDLE control_;
  kvq::driver::UsbDeviceHost devices_;
  std::vector<Card> cards_;
  std::map<uint32_t, kvq::Handle> files_;  // the driver's file number -> host handle
  std::map<uint32_t, uint32_t> refused_;   // file number -> the error its open met
  std::vector<uint8_t> answer_;
};

HANDLE NamedEvent(const std::string &tag, const char *what) {
  std::string name = "kvqusb-card-host-" + tag + "-" + what;
  return CreateEventA(nullptr, TRUE, FALSE, name.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc != 4) {
    std::printf("usage: kvq_card_host TAG GENERATIONS SETTINGS\n");
    return 2;
  }
  const std::string tag = argv[1];
  HANDLE ready = NamedEvent(tag, "ready"), drop = NamedEvent(tag, "drop");
  HANDLE dropped = NamedEvent(tag, "dropped"), quit = NamedEvent(tag, "quit");
  HANDLE next_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE control = CreateFileA(CARRIER_WIN32_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (control == INVALID_HANDLE_VALUE) {
    std::printf("kvq_card_host: cannot open %s: error %lu (is the test driver loaded?)\n",
                CARRIER_WIN32_PATH, static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  Host host(control);
  if (!host.AddCards(argv[2], argv[3]) || !host.Present(true)) return 1;
  SetEvent(ready);

  CarrierRequest request;
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = next_done;
    ResetEvent(next_done);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(control, CARRIER_NEXT, nullptr, 0, &request, sizeof request,
                              &returned, &overlapped);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      std::printf("kvq_card_host: CARRIER_NEXT: error %lu\n",
                  static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    for (;;) {
      HANDLE waits[3] = {next_done, drop, quit};
      DWORD which = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      if (which == WAIT_OBJECT_0 + 1) {
        ResetEvent(drop);
        host.Drop();
        SetEvent(dropped);
        continue;
      }
      if (which != WAIT_OBJECT_0) {
        CancelIo(control);
        GetOverlappedResult(control, &overlapped, &returned, TRUE);
        CloseHandle(control);
        return 0;
      }
      break;
    }
    if (!GetOverlappedResult(control, &overlapped, &returned, TRUE) ||
        returned < sizeof request) {
      std::printf("kvq_card_host: CARRIER_NEXT: error %lu\n",
                  static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    host.Serve(request);
  }
}
