#include "descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cstring>
#include <string>

namespace kvqgadget {
namespace {

constexpr uint8_t kVendorClass = 0xff;
constexpr char kInterfaceName[] = "KVQ USB A/D card (kvqusb-gadget)";

void Put16(std::vector<uint8_t> *out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v & 0xFF));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t> *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Patch32(std::vector<uint8_t> *out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Interface 0 and its three endpoints at one speed. The endpoint numbers
// are the controller's to choose (dummy_hcd picks its own): the host reads
// them from these descriptors.
void Interface(std::vector<uint8_t> *out, uint16_t packet) {
  out->insert(out->end(), {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 3, kVendorClass, 0, 0, 1});
  const uint8_t endpoints[] = {1 | USB_DIR_OUT, 2 | USB_DIR_IN, 3 | USB_DIR_IN};
  for (uint8_t address : endpoints) {
    out->insert(out->end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address,
                             USB_ENDPOINT_XFER_BULK});
    Put16(out, packet);
    out->push_back(0);  // bInterval
  }
}

}  // namespace

std::vector<uint8_t> InterfaceDescriptors() {
  std::vector<uint8_t> out;
  Put32(&out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  Put32(&out, 0);  // length, patched below
  Put32(&out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  Put32(&out, 4);  // full speed: the interface and three endpoints
  Put32(&out, 4);  // high speed: the same
  Interface(&out, 64);
  Interface(&out, 512);
  Patch32(&out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

std::vector<uint8_t> InterfaceStrings() {
  std::vector<uint8_t> out;
  Put32(&out, FUNCTIONFS_STRINGS_MAGIC);
  Put32(&out, 0);  // length, patched below
  Put32(&out, 1);  // strings per language
  Put32(&out, 1);  // languages
  Put16(&out, 0x0409);
  out.insert(out.end(), kInterfaceName, kInterfaceName + sizeof kInterfaceName);
  Patch32(&out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace kvqgadget
