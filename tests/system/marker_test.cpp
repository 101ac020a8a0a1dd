// The other-process marker across real processes, each a kvq_client that
// loads the built library. `busy` is what KVQUSB_InitCard makes of the
// marker: "busy 1" when it refuses with 2 because another process has the
// library loaded. No card is present, so a process that is not refused gets
// "busy 0" with the result 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_process.h"

namespace kvq::testing {
namespace {

class MarkerAcrossProcesses : public ::testing::Test {
 protected:
  MarkerAcrossProcesses() { UsePrivateMarker(dir_.path()); }

  // kvq_client on the built library with these commands.
  std::vector<std::string> Client(std::vector<std::string> commands) {
    commands.insert(commands.begin(), {KVQ_CLIENT_PATH, KVQUSB_LIBRARY_PATH});
    return commands;
  }

  ScratchDir dir_;
};

TEST_F(MarkerAcrossProcesses, FirstIsClearSecondIsRefusedUntilTheFirstEnds) {
  // A loads the library and keeps it until told to go.
  ClientProcess a(Client({"busy", "touch", dir_ / "a-ready", "wait-file", dir_ / "a-go"}));
  ASSERT_TRUE(WaitForFile(dir_ / "a-ready"));

  // B loads it while A holds it; after A has gone, B tests again.
  ClientProcess b(Client({"busy", "touch", dir_ / "b-ready", "wait-file", dir_ / "b-go", "busy",
                          "touch", dir_ / "b-retested", "wait-file", dir_ / "b-end"}));
  ASSERT_TRUE(WaitForFile(dir_ / "b-ready"));
  Touch(dir_ / "a-go");
  ASSERT_EQ(a.Wait(), 0);
  Touch(dir_ / "b-go");
  ASSERT_TRUE(WaitForFile(dir_ / "b-retested"));

  // B now holds the marker it made anew: a third process is the one refused.
  ClientProcess c(Client({"busy"}));
  const std::vector<std::string> c_lines = c.Lines();
  Touch(dir_ / "b-end");
  const std::vector<std::string> a_lines = a.Lines();
  const std::vector<std::string> b_lines = b.Lines();

  ASSERT_GE(a_lines.size(), 1u);
  EXPECT_EQ(a_lines[0], "busy 0 1") << "A alone is clear";
  ASSERT_GE(b_lines.size(), 4u);
  EXPECT_EQ(b_lines[0], "busy 1 2") << "B is refused while A holds the library";
  EXPECT_EQ(b_lines[3], "busy 0 1") << "after A ended, B's re-test made the marker anew";
  ASSERT_EQ(c_lines.size(), 1u);
  EXPECT_EQ(c_lines[0], "busy 1 2") << "the third process sees B";
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(c.Wait(), 0);
}

// A refused process keeps being refused while the other lives: each
// re-test finds it again.
TEST_F(MarkerAcrossProcesses, RefusedAgainWhileTheHolderLives) {
  ClientProcess a(Client({"touch", dir_ / "a-ready", "wait-file", dir_ / "a-go"}));
  ASSERT_TRUE(WaitForFile(dir_ / "a-ready"));
  ClientProcess b(Client({"busy", "busy", "busy"}));
  const std::vector<std::string> lines = b.Lines();
  Touch(dir_ / "a-go");
  EXPECT_EQ(lines, (std::vector<std::string>{"busy 1 2", "busy 1 2", "busy 1 2"}));
  EXPECT_EQ(a.Wait(), 0);
}

// The marker goes with its holder also when the holder never unloads the
// library (it ends as a crash would).
TEST_F(MarkerAcrossProcesses, HolderThatEndsWithoutUnloadingReleasesIt) {
  ClientProcess a(Client({"touch", dir_ / "a-ready", "wait-file", dir_ / "a-go", "exit-now"}));
  ASSERT_TRUE(WaitForFile(dir_ / "a-ready"));
  EXPECT_TRUE(MarkerHeld(dir_.path()));
  Touch(dir_ / "a-go");
  ASSERT_EQ(a.Wait(), 0);
  EXPECT_FALSE(MarkerHeld(dir_.path()));

  ClientProcess b(Client({"busy"}));
  EXPECT_EQ(b.Lines(), std::vector<std::string>{"busy 0 1"});
}

// Processes that load the library at the same moment: exactly one is the
// first holder, however their locks interleave.
TEST_F(MarkerAcrossProcesses, AmongSimultaneousLoadsExactlyOneIsClear) {
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<ClientProcess>> clients;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string ready = dir_ / ("ready-" + std::to_string(i));
    clients.push_back(std::make_unique<ClientProcess>(
        Client({"busy", "touch", ready, "wait-file", dir_ / "go"})));
  }
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_TRUE(WaitForFile(dir_ / ("ready-" + std::to_string(i))));
  }
  Touch(dir_ / "go");
  int clear = 0;
  int refused = 0;
  for (auto &client : clients) {
    const std::vector<std::string> lines = client->Lines();
    ASSERT_FALSE(lines.empty());
    if (lines[0] == "busy 0 1") ++clear;
    if (lines[0] == "busy 1 2") ++refused;
  }
  EXPECT_EQ(clear, 1);
  EXPECT_EQ(refused, kProcesses - 1);
}

}  // namespace
}  // namespace kvq::testing
