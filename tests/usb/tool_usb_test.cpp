// The command-line tool on the emulated USB bus, as a separate process that
// sees the same bus (umockdev's preload library and UMOCKDEV_DIR pass on to
// it), with KVQUSB_SIMULATE unset.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "usb_fixture.h"

namespace kvq::usbtest {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ToolTest : public UsbTest {
 protected:
  // Runs the tool; `no_permission_override` drops root's power to open any
  // file, so that a node's permissions count as they would for a user.
  ToolRun Run(const std::vector<std::string> &args, bool no_permission_override = false) {
    return Finish(Start(args, no_permission_override));
  }
  // The tool started, not waited for.
  pid_t Start(const std::vector<std::string> &args, bool no_permission_override = false) {
    std::string out = scratch() + "/out", err = scratch() + "/err";
    pid_t pid = fork();
    if (pid == 0) {
      PrepareChild(out, err, "verify_asan_link_order=0");
      if (no_permission_override) {
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      }
      std::vector<char *> argv{const_cast<char *>(KVQUSB_TOOL_PATH)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  ToolRun Finish(pid_t pid) {
    ToolRun run;
    // A hang is a failure, not a stuck suite.
    bool ended = Eventually(
        [&] { return waitpid(pid, &run.status, WNOHANG) == pid; }, 60.0);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &run.status, 0);
      ADD_FAILURE() << "the tool did not end";
    }
    run.out = ReadFile(scratch() + "/out");
    run.err = ReadFile(scratch() + "/err");
    return run;
  }
  static int ExitCode(const ToolRun &run) {
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  }
};

TEST_F(ToolTest, InfoShowsTheCardOnTheBus) {
  Plug(kV2, true, 2, 4242);
  ToolRun run = Run({"info"});
  ASSERT_EQ(ExitCode(run), 0) << run.err;
  EXPECT_NE(run.out.find("V2.x"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Serial number:     4242 (0x00001092)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Link:              high speed, largest packet 512 samples"),
            std::string::npos)
      << run.out;
}

TEST_F(ToolTest, RecordVerifiesEverySampleOfTheCounter) {
  Plug(kV1, false, 3);
  std::string file = scratch() + "/c.raw";
  ToolRun run = Run({"record", "-o", file, "--rate", "200000", "--samples", "400000", "--verify",
                     "--quiet"});
  ASSERT_EQ(ExitCode(run), 0) << run.err << run.out;
  // The summary (on either stream).
  std::string summary = run.out + run.err;
  EXPECT_NE(summary.find("Verify:            400000 checked, 0 lost"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Lost samples:      0\n"), std::string::npos) << summary;
}

// A card the library passes over (it may not be opened, or another program
// holds it): the tool says so and names the fix, beside the library's own
// answer.
struct UnusableCase {
  const char *what;
  bool deny;
  const char *tool_says[2];
};

class ToolOnUnusableCard : public ToolTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(ToolOnUnusableCard, InfoNamesTheFix) {
  const UnusableCase &c = GetParam();
  EmulatedCard &card = Plug(kV2, true, 2);
  if (c.deny) {
    bus_.DenyAccess(card);
  } else {
    card.SetBusy(true);
  }
  ToolRun run = Run({"info"}, true);
  EXPECT_EQ(ExitCode(run), 1) << c.what;
  EXPECT_NE(run.err.find("kvqusb: KVQ USB A/D card not connected! (code 1)\n"), std::string::npos)
      << c.what << ": " << run.err;
  EXPECT_NE(run.err.find("usb:1-2:vid_fff0&pid_00f3"), std::string::npos) << run.err;
  for (const char *text : c.tool_says) {
    EXPECT_NE(run.err.find(text), std::string::npos) << c.what << ": " << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Usb, ToolOnUnusableCard,
    ::testing::Values(UnusableCase{"no permission", true, {"70-kvqusb.rules", "group plugdev"}},
                      UnusableCase{"busy", false, {"another program is using it", "close"}}),
    [](const ::testing::TestParamInfo<UnusableCase> &case_info) {
      return case_info.param.deny ? std::string("NoPermission") : std::string("Busy");
    });

// Two cards on the bus: the listing shows both with their serial numbers,
// and --device and --serial take each in turn, whichever the search alone
// would have taken.
struct TwoCards {
  const char *what;
  uint16_t first_product, second_product;
  uint32_t first_serial, second_serial;
};

class ToolOnTwoCards : public ToolTest, public ::testing::WithParamInterface<TwoCards> {};

std::string Field(const std::string &text, const std::string &name) {
  size_t at = text.find(name + ":");
  if (at == std::string::npos) return "";
  at = text.find_first_not_of(' ', at + name.size() + 1);
  return text.substr(at, text.find('\n', at) - at);
}

TEST_P(ToolOnTwoCards, ListsBothAndChoosesEachInTurn) {
  const TwoCards &c = GetParam();
  Plug(c.first_product, true, 2, c.first_serial);
  Plug(c.second_product, true, 3, c.second_serial);
  auto path = [](int port, uint16_t product) {
    char text[64];
    std::snprintf(text, sizeof text, "usb:1-%d:vid_fff0&pid_%04x", port, product);
    return std::string(text);
  };
  auto generation = [](uint16_t product) { return product == kV1 ? "V1.x" : "V2.x"; };
  ToolRun list = Run({"list"});
  ASSERT_EQ(ExitCode(list), 0) << list.err;
  EXPECT_EQ(list.out, path(2, c.first_product) + "  " + generation(c.first_product) +
                          "  high speed  serial " + std::to_string(c.first_serial) +
                          "  firmware 1.0\n" + path(3, c.second_product) + "  " +
                          generation(c.second_product) + "  high speed  serial " +
                          std::to_string(c.second_serial) + "  firmware 1.0\n")
      << c.what;

  struct Choice {
    std::vector<std::string> args;
    uint32_t serial;
  };
  const Choice choices[] = {
      {{"info", "--serial", std::to_string(c.second_serial)}, c.second_serial},
      {{"info", "--device", path(2, c.first_product)}, c.first_serial},
      {{"--device", path(3, c.second_product), "info"}, c.second_serial},
      {{"info", "--serial", std::to_string(c.first_serial)}, c.first_serial},
  };
  for (const Choice &choice : choices) {
    ToolRun info = Run(choice.args);
    ASSERT_EQ(ExitCode(info), 0) << c.what << ": " << info.err;
    EXPECT_EQ(Field(info.out, "Serial number").substr(0, std::to_string(choice.serial).size() + 1),
              std::to_string(choice.serial) + " ")
        << c.what << ": " << info.out;
  }
  ToolRun absent = Run({"info", "--serial", "999"});
  EXPECT_EQ(ExitCode(absent), 1);
  EXPECT_NE(absent.err.find("the card with serial number 999 is not there"), std::string::npos)
      << absent.err;
}

INSTANTIATE_TEST_SUITE_P(
    Usb, ToolOnTwoCards,
    ::testing::Values(TwoCards{"both generations", kV2, kV1, 22, 11},
                      TwoCards{"two V2.x cards", kV2, kV2, 5, 6}),
    [](const ::testing::TestParamInfo<TwoCards> &case_info) {
      return case_info.param.first_product == case_info.param.second_product
                 ? std::string("OneGeneration")
                 : std::string("BothGenerations");
    });

// A recording with --reconnect across an unplug: it waits, starts again on
// the card that came back, and the metadata holds the time away as a gap.
TEST_F(ToolTest, RecordReconnectGoesOnAcrossAnUnplugAndNotesTheGap) {
  EmulatedCard &card = Plug(kV1, true, 2, 77);
  const std::string file = scratch() + "/long.raw";
  pid_t tool = Start({"record", "-o", file, "--meta", "--rate", "100000", "--samples", "300000",
                      "--reconnect", "--reconnect-timeout", "20", "--quiet"});
  // Unplugged once the recording runs, back half a second later.
  ASSERT_TRUE(Eventually([&] { return card.packets_sent() > 100; }, 20.0));
  bus_.Unplug(card);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bus_.Replug(card);
  ToolRun run = Finish(tool);
  EXPECT_EQ(ExitCode(run), 3) << run.err;  // samples were lost while it was away
  EXPECT_NE(run.err.find("the card went away; waiting for it to come back"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("the card is back: recording again"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Reconnected:       1 time, "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Samples written:   300000"), std::string::npos) << run.err;
  // The gap: where it fell in the file and how long the card was away, by
  // the clock (at least the half second it was unplugged).
  const std::string meta = ReadFile(file + ".sigmf-meta");
  const size_t gap = meta.find("\"gap\"");
  ASSERT_NE(gap, std::string::npos) << meta;
  const size_t lost_at = meta.find(" samples per channel lost before this sample");
  ASSERT_NE(lost_at, std::string::npos) << meta;
  const size_t digits = meta.rfind('"', lost_at) + 1;
  const uint64_t lost = std::stoull(meta.substr(digits, lost_at - digits));
  EXPECT_GE(lost, 50000u) << meta;
  EXPECT_LE(lost, 2000000u) << meta;
  EXPECT_NE(meta.find("\"kvqusb:lost_samples\": " + std::to_string(lost)), std::string::npos)
      << meta;
  EXPECT_NE(run.err.find("Lost samples:      " + std::to_string(lost) + "\n"), std::string::npos)
      << run.err;
}

TEST_F(ToolTest, InfoWithoutACardSaysNotConnected) {
  ToolRun run = Run({"info"});
  EXPECT_EQ(ExitCode(run), 1);
  EXPECT_EQ(run.err, "kvqusb: KVQ USB A/D card not connected! (code 1)\n");
}

}  // namespace
}  // namespace kvq::usbtest
