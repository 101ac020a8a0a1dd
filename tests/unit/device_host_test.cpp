// The device host's handles: each request reaches the file its handle was
// opened on, and a closed handle stays invalid while the others work on.
#include <gtest/gtest.h>

#include <string>

#include "protocol/driver_interface.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

class DeviceHostTest : public SimCardTest {
 protected:
  // IOCTL_GET_INFO on `handle`: 0 or the error it failed with.
  uint32_t Info(Handle handle) {
    uint8_t block[kInfoBlockSize] = {};
    uint32_t returned = 0;
    if (platform_->DeviceIoControl(handle, IOCTL_GET_INFO, block, sizeof block, block,
                                   sizeof block, &returned)) {
      return returned == kInfoBlockSize ? 0 : 0xFFFFFFFFu;
    }
    return platform_->LastError();
  }
};

TEST_F(DeviceHostTest, ClosingOneHandleLeavesTheOthersOnTheirOwnPipes) {
  sim::SimulatedCard &card = AddCard(2);
  ASSERT_TRUE(OpenPipes(card));
  // GET_INFO belongs to PIPE00: a handle on another pipe is refused by the
  // driver, which shows which file a handle reached.
  struct Case {
    int pipe;
    uint32_t info;
  };
  const Case open_pipes[] = {{0, 0}, {2, kErrorInvalidFunction}};
  for (const Case &c : open_pipes) EXPECT_EQ(Info(pipes_[c.pipe]), c.info) << "pipe " << c.pipe;

  Handle closed = pipes_[1];
  ASSERT_TRUE(platform_->CloseHandle(closed));
  pipes_[1] = nullptr;
  EXPECT_EQ(Info(closed), kErrorInvalidHandle);
  EXPECT_FALSE(platform_->CloseHandle(closed));
  EXPECT_EQ(platform_->LastError(), kErrorInvalidHandle);
  for (const Case &c : open_pipes) EXPECT_EQ(Info(pipes_[c.pipe]), c.info) << "pipe " << c.pipe;

  // A handle opened again is a new one; the closed one stays invalid.
  std::string path = card.path() + kPipeSeparator + kPipeNames[1];
  pipes_[1] = platform_->CreateFile(path.c_str(), kFileAttributeNormal);
  ASSERT_NE(pipes_[1], nullptr);
  EXPECT_NE(pipes_[1], closed);
  EXPECT_EQ(Info(closed), kErrorInvalidHandle);
  EXPECT_EQ(Info(pipes_[1]), kErrorInvalidFunction) << "PIPE01 answers no GET_INFO";
  EXPECT_EQ(Info(pipes_[0]), 0u);
}

}  // namespace
}  // namespace kvq::testing
