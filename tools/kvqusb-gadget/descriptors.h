// The card's interface as FunctionFS takes it: the descriptors of interface
// 0 (vendor class, three bulk endpoints: command OUT, reply IN, stream IN)
// for full and high speed, and its one string. The device descriptor
// (vendor, product by generation) is configfs's, which the setup script
// writes.
#pragma once

#include <cstdint>
#include <vector>

namespace kvqgadget {

// The descriptors block written first to ep0, in FunctionFS's v2 format.
std::vector<uint8_t> InterfaceDescriptors();
// The strings block written second.
std::vector<uint8_t> InterfaceStrings();

// The endpoint files FunctionFS makes, in descriptor order.
inline constexpr const char *kCommandEndpointFile = "ep1";  // PIPE00, bulk OUT
inline constexpr const char *kReplyEndpointFile = "ep2";    // PIPE01, bulk IN
inline constexpr const char *kStreamEndpointFile = "ep3";   // PIPE02, bulk IN

}  // namespace kvqgadget
