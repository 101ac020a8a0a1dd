// Result-code messages.
#pragma once

#include <cstdint>

namespace kvq {

inline constexpr int kMessageCount = 20;
extern const char *const MessageTable[kMessageCount];

// Codes 0 to 19 give their message, every other code that of code 3.
const char *GetErrMessage(int32_t code);

}  // namespace kvq
