// The identifier of a device-interface class, as Windows' SetupAPI has it.
#pragma once

#include <cstdint>

namespace kvq {

// A device-interface class (a GUID).
struct InterfaceClass {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend bool operator==(const InterfaceClass &, const InterfaceClass &) = default;
};

}  // namespace kvq
