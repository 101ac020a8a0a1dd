// The tool when its own outputs fail: standard output or error full
// (/dev/full) or a summary file that cannot be written. No command ends with
// a signal or an abort; the card is stopped, the data file finished, and
// the exit status says what failed (4: an output could not be written).
#ifdef KVQUSB_TOOL_PATH

#include "cli_support.h"

namespace {

using namespace kvqcli;

class CliOutputsTest : public CliTest {};

TEST_F(CliOutputsTest, AFullStreamGivesExitStatusFourForEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    bool out_full;  // else standard error
    int status;
  };
  const std::vector<Case> cases = {
      {{"info"}, true, 4},
      {{"info", "--json"}, true, 4},
      {{"params", "--rate", "44100"}, true, 4},
      {{"params", "--json"}, true, 4},
      {{"errors"}, true, 4},
      {{"eeprom", "read"}, true, 4},
      {{"eeprom", "read", "--raw"}, true, 4},
      {{"port", "read"}, true, 4},
      {{"reg", "read", "0x10"}, true, 4},
      {{"--help"}, true, 4},
      {{"record", "--help"}, true, 4},
      {{"record", "-o", "-", "--samples", "1000"}, true, 4},
      // What writes nothing to the full stream is not hurt by it.
      {{"info"}, false, 0},
      {{"params"}, false, 0},
      // A failure or a usage error keeps its own status.
      {{"params", "--rate", "600k"}, false, 1},
      {{"params", "--rate", "600k"}, true, 1},
      {{"params", "--frame", "3"}, false, 2},
      {{"frobnicate"}, false, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.out_full ? " >/dev/full" : " 2>/dev/full"));
    ChildOptions options = OnCard("gen=1,pace=free");
    (c.out_full ? options.out_file : options.err_file) = "/dev/full";
    Outcome outcome = Run(c.args, options);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
  }
}

TEST_F(CliOutputsTest, RecordFinishesItsFileWhenTheSummaryCannotBeWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool err_full;
  };
  const std::vector<Case> cases = {
      {"summary.raw", {}, true},
      {"json.raw", {"--json"}, true},
      {"json-file.raw", {"--json=/dev/full"}, false},
      {"meta.wav", {"--meta"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options = OnCard("gen=1,pace=free,signal=counter,trace=" + trace());
    if (c.err_full) options.err_file = "/dev/full";
    std::vector<std::string> args{"record", "-o", Path(c.name), "--samples", "1000"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome outcome = Run(args, options);
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    // The card was stopped and the file took its name, whole.
    EXPECT_NE(Trace().find("IOCTL_WRITE_COMMAND in=5a0b "), std::string::npos) << "the card was not stopped";
    ASSERT_TRUE(fs::exists(Path(c.name))) << outcome.err;
    if (c.name.ends_with(".raw")) {
      std::vector<int16_t> samples = ReadRaw(Path(c.name));
      EXPECT_EQ(samples.size(), 1000u);
      EXPECT_EQ(FirstCounterBreak(samples), -1);
    } else {
      auto file = ReadSoundFile(Path(c.name));
      ASSERT_TRUE(file);
      EXPECT_EQ(file->info.frames, 1000);
      EXPECT_TRUE(fs::exists(Path(c.name + ".sigmf-meta")));
    }
    if (!c.err_full) {
      EXPECT_NE(outcome.err.find("cannot write the summary to /dev/full"), std::string::npos)
          << outcome.err;
    }
    fs::remove(trace());
  }
}

TEST_F(CliOutputsTest, HelpShowsTheOneTableOfExitStatuses) {
  Outcome help = Run({"--help"}, NoCard());
  EXPECT_EQ(help.status, 0);
  for (const char *line : {"  0  success", "  1  a failure", "  2  a usage error",
                           "  3  record: the recording is complete but samples were lost",
                           "  4  an output could not be written"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
  }
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
