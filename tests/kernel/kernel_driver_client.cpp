// The user-space driver alone on the card of the kernel-stack tests: a card
// unplugged with its stream transfers in flight must be reported as gone
// (ERROR_DEVICE_NOT_CONNECTED), whatever status the kernel failed the
// transfers with, and every later request of that plug too.
//
//   kernel_driver_client gone ROUNDS
//
// Talks to kvqusb-gadget's control socket ($KVQ_GADGET_CONTROL, default
// /run/kvqusb-gadget.sock) to unplug and replug the card.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gadget_control.h"
#include "driver/device_host.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "protocol/system_errors.h"
#include "usb/usb_bus.h"

namespace {

std::string Ctl(const std::string &line) {
  std::string answer = kvqtest::GadgetControl(line);
  std::printf("  gadget: %s -> %s\n", line.c_str(), answer.c_str());
  return answer;
}

std::string FindCard(kvq::usb::UsbBus &bus) {
  for (int i = 0; i < 100; ++i) {
    std::vector<kvq::InterfaceEntry> cards;
    bus.ListCards(&cards);
    if (!cards.empty()) return cards[0].path;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// A pipe opened on the device host, closed with the object.
class Pipe {
 public:
  explicit Pipe(kvq::driver::UsbDeviceHost &host) : host_(host) {}
  ~Pipe() { Close(); }
  bool Open(const std::string &path, uint32_t *error) {
    Close();
    handle_ = host_.CreateFile(path.c_str(), 0, error);
    return handle_ != nullptr;
  }
  void Close() {
    if (handle_ != nullptr) host_.CloseHandle(handle_);
    handle_ = nullptr;
  }
  explicit operator bool() const { return handle_ != nullptr; }
  uint32_t Control(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
                   uint32_t *returned) {
    return host_.DeviceIoControl(handle_, code, in, in_size, out, out_size, returned);
  }

 private:
  kvq::driver::UsbDeviceHost &host_;
  kvq::Handle handle_ = nullptr;
};

uint32_t Command(Pipe &pipe0, uint8_t opcode) {
  uint8_t packet[64] = {kvq::PacketMarker, opcode};
  uint32_t returned = 0;
  return pipe0.Control(kvq::IOCTL_WRITE_COMMAND, packet, 2, packet, sizeof packet, &returned);
}

// One round: the stream runs, the card goes; what the buffer requests and a
// command then answer.
bool Round(kvq::usb::UsbBus &bus, kvq::driver::UsbDeviceHost &host, int round) {
  std::string path = FindCard(bus);
  if (path.empty()) {
    std::printf("  FAIL round %d: no card\n", round);
    return false;
  }
  uint32_t error = 0;
  Pipe pipe0(host), pipe2(host);
  // A card just replugged may still be listed as it was before.
  for (int i = 0; i < 50 && !(pipe0 && pipe2); ++i) {
    pipe0.Open(path + "\\PIPE00", &error);
    pipe2.Open(path + "\\PIPE02", &error);
    if (!(pipe0 && pipe2)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!pipe0 || !pipe2) {
    std::printf("  FAIL round %d: %s does not open (%u)\n", round, path.c_str(), error);
    return false;
  }
  kvq::StreamBlock block{};
  block.BufferSamples = 32768;
  block.BufferBytes = 65536;
  block.PacketSamples = 512;
  uint32_t returned = 0;
  uint32_t r = pipe2.Control(kvq::IOCTL_STREAM_BEGIN, &block, sizeof block, &block, sizeof block,
                              &returned);
  if (r == 0) r = Command(pipe0, kvq::CMD_PREPARE_START);
  if (r == 0) r = Command(pipe0, kvq::CMD_START_STREAM);
  std::vector<uint8_t> buffer(65536);
  int buffers = 0;
  for (int i = 0; i < 20 && r == 0; ++i) {
    r = pipe2.Control(kvq::IOCTL_READ_BUFFER, nullptr, 0, buffer.data(),
                       static_cast<uint32_t>(buffer.size()), &returned);
    if (r == 0) ++buffers;
    if (r == kvq::kErrorNotReady) r = 0;
  }
  if (r != 0) {
    std::printf("  FAIL round %d: the stream does not run (%u)\n", round, r);
    return false;
  }
  Ctl("unplug");
  uint32_t first = 0;
  for (int i = 0; i < 200 && first == 0; ++i) {
    first = pipe2.Control(kvq::IOCTL_READ_BUFFER, nullptr, 0, buffer.data(),
                           static_cast<uint32_t>(buffer.size()), &returned);
    if (first == kvq::kErrorNotReady) first = 0;
  }
  uint32_t later = Command(pipe0, kvq::CMD_STOP);
  bool ok = first == kvq::kErrorDeviceNotConnected && later == kvq::kErrorDeviceNotConnected;
  std::printf("  %s round %d: %d buffers, then the buffer request answers %u and a command %u "
              "(gone: %u)\n",
              ok ? "ok  " : "FAIL", round, buffers, first, later, kvq::kErrorDeviceNotConnected);
  pipe2.Close();
  pipe0.Close();
  Ctl("replug");
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3 || std::strcmp(argv[1], "gone") != 0) {
    std::fprintf(stderr, "usage: kernel_driver_client gone ROUNDS\n");
    return 2;
  }
  int rounds = std::atoi(argv[2]);
  auto bus = std::make_shared<kvq::usb::UsbBus>();
  kvq::driver::UsbDeviceHost host;
  host.AddBus(bus);
  int failed = 0;
  for (int i = 1; i <= rounds; ++i) failed += Round(*bus, host, i) ? 0 : 1;
  return failed == 0 ? 0 : 1;
}
