#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/messages.h"
#include "kvqusb.h"

namespace kvq {
namespace {

// The texts clients show to users, code by code.
TEST(Messages, EveryCodeOfTheTableHasItsText) {
  const std::string expected[kMessageCount] = {
      "OK",
      "KVQ USB A/D card not connected!",
      "Another process uses KVQ USB A/D card!",
      "Unknown error code!",
      "Fatal driver internal error!",
      "Data transfer started now!",
      "KVQ USB A/D card removed!",
      "Data transfer not started!",
      "Bad parameter of function call!",
      "KVQ A/D card removed!",
      "Bad command received in hardware!",
      "Device I/O error in read/write operation!",
      "Data buffer overwritten!",
      "Bad sampling frequency!",
      "Bad length of frame!",
      "Bad size of USB data packet!",
      "Bad length of data buffer!",
      "Data buffer not ready!",
      "Changed function parameter from call to call!",
      "Too big generated USB data stream!",
  };
  for (int32_t code = 0; code < kMessageCount; ++code) {
    ASSERT_NE(GetErrMessage(code), nullptr) << code;
    EXPECT_EQ(GetErrMessage(code), expected[code]) << "code " << code;
    EXPECT_EQ(GetErrMessage(code), MessageTable[code]) << "code " << code;
  }
}

TEST(Messages, NamedCodesMatchTheirTexts) {
  EXPECT_STREQ(GetErrMessage(ResOk), "OK");
  EXPECT_STREQ(GetErrMessage(ResBadCommand), "Bad command received in hardware!");
  EXPECT_STREQ(GetErrMessage(ResStreamTooBig), "Too big generated USB data stream!");
}

// Card status bytes outside the table and every other 32-bit value get the
// text of the unknown code: the very same constant text, never null.
TEST(Messages, CodesOutsideTheTableGetTheUnknownCodeText) {
  const char *unknown = GetErrMessage(ResUnknownCode);
  ASSERT_STREQ(unknown, "Unknown error code!");
  const int32_t outside[] = {-1, 20, 21, 200, 255, 256, -20, INT32_MIN, INT32_MIN + 1, INT32_MAX};
  for (int32_t code : outside) {
    EXPECT_EQ(GetErrMessage(code), unknown) << "code " << code;
  }
}

}  // namespace
}  // namespace kvq
