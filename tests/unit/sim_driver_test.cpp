// The simulated card's driver side, driven through the platform's device
// calls the way the library makes them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/build_constants.h"
#include "device/driver_interface.h"
#include "device/firmware_protocol.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

class SimDriverTest : public SimTest {
 protected:
  // The card's three pipes, opened as OpenCard does.
  void OpenPipes(const sim::SimulatedCard &card) {
    for (int i = 0; i < 3; ++i) {
      std::string path = card.path() + "\\" + kPipeNames[i];
      pipes_[i] = platform_->CreateFile(path.c_str(), kFileAttributeNormal);
      ASSERT_NE(pipes_[i], nullptr) << path;
    }
  }
  void TearDown() override {
    for (Handle pipe : pipes_) {
      if (pipe) platform_->CloseHandle(pipe);
    }
  }

  // One request; the error (0 on success) and the byte count.
  uint32_t Control(int pipe, uint32_t code, const void *in, uint32_t in_size, void *out,
                   uint32_t out_size, uint32_t *returned = nullptr) {
    uint32_t count = 0;
    bool ok = platform_->DeviceIoControl(pipes_[pipe], code, in, in_size, out, out_size, &count);
    if (returned) *returned = count;
    return ok ? 0 : platform_->LastError();
  }

  Handle pipes_[3] = {};
};

TEST_F(SimDriverTest, PresentsCardsWithTheirGenerationsMatchString) {
  sim::SimulatedCard &first = AddCard(1);
  sim::SimulatedCard &second = AddCard(2);
  EXPECT_EQ(first.path(), std::string("sim:0:") + kMatchFirstGeneration);
  EXPECT_EQ(second.path(), std::string("sim:1:") + kMatchSecondGeneration);

  DeviceSet set = platform_->OpenDeviceSet(CardInterfaceClass);
  std::vector<std::string> paths;
  DeviceInterface iface;
  for (uint32_t i = 0; platform_->EnumDeviceInterface(set, CardInterfaceClass, i, &iface); ++i) {
    std::string path;
    ASSERT_TRUE(platform_->GetDeviceInterfacePath(set, iface, &path));
    paths.push_back(path);
  }
  EXPECT_EQ(platform_->LastError(), kErrorNoMoreItems);
  platform_->CloseDeviceSet(set);
  EXPECT_EQ(paths, (std::vector<std::string>{first.path(), second.path()}));
}

TEST_F(SimDriverTest, InfoQueryAnswersVersionAndLinkSpeed) {
  sim::SimulatedCard &card = AddCard(2);
  OpenPipes(card);
  EXPECT_EQ(card.open_handles(), 3);
  uint32_t words[2] = {};
  uint32_t returned = 0;
  ASSERT_EQ(Control(0, IOCTL_GET_INFO, words, 8, words, 8, &returned), 0u);
  EXPECT_EQ(returned, 8u);
  EXPECT_NE(words[0], 0u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(Control(0, IOCTL_GET_INFO, words, 4, words, 8), kErrorInvalidParameter);
}

TEST_F(SimDriverTest, CommandAndReply) {
  sim::CardSettings settings;
  settings.serial = 0x12345678;
  settings.firmware_major = 2;
  settings.firmware_minor = 7;
  sim::SimulatedCard &card = AddCard(settings);
  OpenPipes(card);
  uint8_t buffer[64] = {PacketMarker, CMD_CARD_INFO};
  ASSERT_EQ(Control(0, IOCTL_WRITE_COMMAND, buffer, 2, buffer, 64), 0u);
  uint32_t returned = 0;
  ASSERT_EQ(Control(1, IOCTL_READ_REPLY, nullptr, 0, buffer, 64, &returned), 0u);
  ASSERT_EQ(returned, 7u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 7),
            (std::vector<uint8_t>{0, 2, 7, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(Control(1, IOCTL_READ_REPLY, nullptr, 0, buffer, 64), kErrorIoDevice);
}

}  // namespace
}  // namespace kvq::testing
