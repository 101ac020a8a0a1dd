// The Windows error numbers that the driver reports and the library compares
// against: the same numbers on every platform.
#pragma once

#include <cstdint>

namespace kvq {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;    // ERROR_INVALID_FUNCTION
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr uint32_t kErrorInvalidHandle = 6;      // ERROR_INVALID_HANDLE
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorGenFailure = 31;        // ERROR_GEN_FAILURE
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorBusy = 170;             // ERROR_BUSY
inline constexpr uint32_t kErrorAlreadyExists = 183;    // ERROR_ALREADY_EXISTS
inline constexpr uint32_t kErrorNoMoreItems = 259;      // ERROR_NO_MORE_ITEMS
inline constexpr uint32_t kErrorIoDevice = 1117;        // ERROR_IO_DEVICE
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;

}  // namespace kvq
