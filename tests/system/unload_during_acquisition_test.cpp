// A client process that ends while its acquisition runs, without a stop:
// the library's unload handler must stop the card (CMD_STOP, the driver's
// stream end, CMD_FINISH) and close every handle it opened, whether the
// process unloads the library itself or simply exits.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "client_process.h"

namespace kvq::testing {
namespace {

std::vector<std::string> ReadLines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line at or after `from` that holds both parts; lines.size() when
// there is none.
size_t FindLine(const std::vector<std::string> &lines, size_t from, const std::string &a,
                const std::string &b) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(a) != std::string::npos && lines[i].find(b) != std::string::npos) return i;
  }
  return lines.size();
}

// Handles the trace shows opened ("open <path> ok <handle>") and never
// closed ("close <handle>").
std::vector<std::string> HandlesLeftOpen(const std::vector<std::string> &lines) {
  std::map<std::string, int> open;
  for (const std::string &line : lines) {
    std::istringstream words(line);
    std::string verb, path, outcome, handle;
    words >> verb;
    if (verb == "open" && (words >> path >> outcome >> handle) && outcome == "ok") ++open[handle];
    if (verb == "close" && (words >> handle)) --open[handle];
  }
  std::vector<std::string> left;
  for (const auto &[handle, count] : open) {
    if (count != 0) left.push_back(handle);
  }
  return left;
}

struct Ending {
  const char *name;
  int generation;
  std::vector<std::string> last_commands;  // after the buffers have been read
  const char *last_line;                   // what the client prints last
  friend void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }
};

class UnloadDuringAcquisition : public ::testing::TestWithParam<Ending> {
 protected:
  UnloadDuringAcquisition() { UsePrivateMarker(dir_.path()); }
  ScratchDir dir_;
};

TEST_P(UnloadDuringAcquisition, StopsTheCardAndClosesEveryHandle) {
  const Ending &ending = GetParam();
  const std::string trace = dir_ / "trace";
  const std::string setting = "gen=" + std::to_string(ending.generation) +
                              ",signal=counter,pace=free,trace=" + trace;
  setenv("KVQUSB_SIMULATE", setting.c_str(), 1);
  std::vector<std::string> argv = {KVQ_CLIENT_PATH, KVQUSB_LIBRARY_PATH, "init",
                                   "frequency",     "100000",            "optimal",
                                   "setparams",     "start",             "getbuf",
                                   "3"};
  argv.insert(argv.end(), ending.last_commands.begin(), ending.last_commands.end());

  ClientProcess client(argv);
  ASSERT_EQ(client.Wait(), 0);
  const std::vector<std::string> out = client.Lines();
  unsetenv("KVQUSB_SIMULATE");

  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out[0], "init 0");
  EXPECT_EQ(out[3], "setparams 0");
  EXPECT_EQ(out[4], "start 0");
  EXPECT_EQ(out[5], "getbuf 0 3");
  EXPECT_EQ(out.back(), ending.last_line);

  const std::vector<std::string> lines = ReadLines(trace);
  const size_t start = FindLine(lines, 0, "IOCTL_WRITE_COMMAND", "in=5a0a ");
  ASSERT_LT(start, lines.size()) << "no start command in the trace";
  const size_t stop = FindLine(lines, start, "IOCTL_WRITE_COMMAND", "in=5a0b ");
  ASSERT_LT(stop, lines.size()) << "no CMD_STOP after the start";
  const size_t end = FindLine(lines, stop, "PIPE02 IOCTL_STREAM_END", " ok ");
  ASSERT_LT(end, lines.size()) << "no stream end after CMD_STOP";
  const size_t finish = FindLine(lines, end, "IOCTL_WRITE_COMMAND", "in=5a0c ");
  ASSERT_LT(finish, lines.size()) << "no CMD_FINISH after the stream end";
  EXPECT_TRUE(HandlesLeftOpen(lines).empty());
  EXPECT_FALSE(MarkerHeld(dir_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, UnloadDuringAcquisition,
    ::testing::Values(
        Ending{"FirstGenerationExits", 1, {}, "getbuf 0 3"},
        Ending{"SecondGenerationExits", 2, {}, "getbuf 0 3"},
        Ending{"FirstGenerationUnloads", 1, {"unload"}, "unload 0"},
        // Loaded again, the library finds the card idle and answers as usual.
        Ending{"SecondGenerationUnloadsAndLoadsAgain", 2, {"unload", "load", "init"}, "init 0"}),
    [](const ::testing::TestParamInfo<Ending> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kvq::testing
