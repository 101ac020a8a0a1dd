// record --trigger: the file starts --pretrigger samples before the first
// crossing of the level, and says where the trigger fell.
#ifdef KVQUSB_TOOL_PATH

#include "cli_support.h"

namespace {

using namespace kvqcli;

class CliTriggerTest : public CliTest {};

// On the counter signal the trigger frame is known exactly: channel 1 of a
// two-channel frame holds the even counts, so it rises through 5000 at frame
// 2500, and (as signed samples) falls through 0 where 32766 is followed by
// -32768, at frame 16384.
TEST_F(CliTriggerTest, OnTheCounterTheFileStartsItsPretriggerBeforeTheExactFrame) {
  const struct {
    const char *trigger;
    uint64_t pretrigger;   // samples
    uint64_t stream_frame;  // where the trigger falls
  } cases[] = {
      {"5000", 1000, 2500},
      {"5000:rising:1", 0, 2500},
      {"0:falling", 20000, 16384},
      {"5001:rising:2", 333, 2500},  // channel 2 holds the odd counts
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.trigger);
    fs::remove(Path("c.raw"));
    Outcome outcome = RunOn("gen=1,signal=counter,pace=free",
                            {"record", "-o", Path("c.raw"), "--frame", "2", "--trigger", c.trigger,
                             "--pretrigger", std::to_string(c.pretrigger), "--samples", "40000",
                             "--json", "-q"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const nlohmann::json summary = JsonSummary(outcome.err);
    const uint64_t kept = (c.pretrigger + 1) / 2;
    EXPECT_EQ(summary["trigger"]["frame_in_stream"], c.stream_frame);
    EXPECT_EQ(summary["trigger"]["frame_in_file"], kept);
    const std::vector<int16_t> samples = ReadRaw(Path("c.raw"));
    ASSERT_EQ(samples.size(), 40000u);
    // The stream from its first kept frame on, unbroken.
    const auto first = static_cast<uint16_t>(2 * (c.stream_frame - kept));
    size_t i = 0;
    while (i < samples.size() && static_cast<uint16_t>(samples[i]) == static_cast<uint16_t>(first + i)) ++i;
    EXPECT_EQ(i, samples.size()) << "the counter breaks at sample " << i;
  }
}

// On the sine and the square, both edges: the trigger frame in the file is
// where the channel has just crossed the level the right way.
TEST_F(CliTriggerTest, SineAndSquareBothEdgesTheTriggerSampleCrossesTheLevel) {
  const struct {
    const char *signal;
    const char *trigger;
    int level;
    bool rising;
    unsigned channel;
  } cases[] = {
      {"sine", "1000:rising", 1000, true, 0},
      {"sine", "-2000:falling:2", -2000, false, 1},
      {"square", "0:rising:2", 0, true, 1},
      {"square", "0:falling", 0, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " " + c.trigger);
    fs::remove(Path("s.sigmf-data"));
    fs::remove(Path("s.sigmf-meta"));
    Outcome outcome = RunOn(std::string("gen=1,pace=free,tone=700,signal=") + c.signal,
                            {"record", "-o", Path("s.sigmf-data"), "--rate", "100000", "--frame",
                             "2", "--trigger", c.trigger, "--pretrigger", "64", "--samples",
                             "20000", "--json", "-q"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const nlohmann::json summary = JsonSummary(outcome.err);
    const uint64_t k = summary["trigger"]["frame_in_file"];
    EXPECT_LE(k, 32u);
    EXPECT_EQ(k, std::min<uint64_t>(32, summary["trigger"]["frame_in_stream"].get<uint64_t>()));
    const std::vector<int16_t> samples = ReadRaw(Path("s.sigmf-data"));
    ASSERT_GT(samples.size(), 2 * k + 2);
    const int at = samples[2 * k + c.channel];
    if (c.rising) {
      EXPECT_GE(at, c.level);
    } else {
      EXPECT_LE(at, c.level);
    }
    if (k > 0) {
      const int before = samples[2 * (k - 1) + c.channel];
      if (c.rising) {
        EXPECT_LT(before, c.level);
      } else {
        EXPECT_GT(before, c.level);
      }
    }
    // The metadata marks the trigger at that sample.
    const nlohmann::json meta = nlohmann::json::parse(ReadFile(Path("s.sigmf-meta")));
    EXPECT_EQ(meta["global"]["kvqusb:trigger_frame"], k);
    bool marked = false;
    for (const auto &a : meta["annotations"]) {
      marked = marked || (a["core:label"] == "trigger" && a["core:sample_start"] == k);
    }
    EXPECT_TRUE(marked) << meta.dump();
  }
}

TEST_F(CliTriggerTest, NoTriggerInTimeRecordsNothingAndBadOptionsAreUsageErrors) {
  Outcome timeout = RunOn("gen=1,signal=sine,pace=free",
                          {"record", "-o", Path("t.raw"), "--trigger", "32000",
                           "--trigger-timeout", "200ms", "-q"});
  EXPECT_EQ(timeout.status, 1) << timeout.err;
  EXPECT_NE(timeout.err.find("no trigger (rising through 32000 on ch 1) within 0.2 s"),
            std::string::npos)
      << timeout.err;
  EXPECT_TRUE(Files().empty()) << "no file for a recording that never started";
  const struct {
    std::vector<std::string> args;
    const char *message;
  } usage[] = {
      {{"--pretrigger", "10"}, "--pretrigger requires --trigger"},
      {{"--trigger-timeout", "1"}, "--trigger-timeout requires --trigger"},
      {{"--trigger", "0:3"}, "channel 3, but a frame holds 1 channel"},
      {{"--trigger", "0:sideways"}, "no edge"},
      {{"--trigger", "0", "--last"}, "excludes"},
  };
  for (const auto &c : usage) {
    std::vector<std::string> args = {"record", "-o", Path("u.raw"), "--samples", "100"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = RunOn("gen=1,pace=free", args);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
