// The tool's numbers: counts past 2^32, the rate asked for and per channel,
// refusals that say what the card takes, and samples in volts.
#ifdef KVQUSB_TOOL_PATH

#include "cli_support.h"

namespace {

using namespace kvqcli;

class CliNumbersTest : public CliTest {};

// The card and the driver count in 32 bits; the summary and --json count
// on in 64 bits past 2^32 samples (six minutes at 12 MS/s; the free-running
// card gets there in seconds).
TEST_F(CliNumbersTest, CountsStayRightPastTwoToTheThirtyTwoSamples) {
  Outcome outcome = RunOn("gen=2,pace=free,signal=counter",
                          {"record", "-o", "/dev/null", "--format", "raw", "--samples", "5G",
                           "--verify", "--json=" + Path("s.json").string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const uint64_t written = LeadingNumber(Field(outcome.err, "Samples written"));
  const uint64_t received = LeadingNumber(Field(outcome.err, "Driver received"));
  const uint64_t not_written = LeadingNumber(Field(outcome.err, "  not written"));
  const uint64_t left = LeadingNumber(Field(outcome.err, "  left in ring"));
  EXPECT_EQ(written, 5000000000u);
  EXPECT_GT(received, uint64_t{1} << 32);
  // Every sample received is accounted for, in 64 bits.
  EXPECT_EQ(received, written + not_written + left) << outcome.err;
  EXPECT_EQ(Field(outcome.err, "Card counters"),
            std::to_string(received) + " samples sent, 0 dropped");
  EXPECT_EQ(Field(outcome.err, "Lost samples"), "0");
  EXPECT_NE(outcome.err.find("Verify:            5000000000 checked, 0 lost"), std::string::npos)
      << outcome.err;
  const nlohmann::json json = nlohmann::json::parse(ReadFile(Path("s.json")), nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["samples_written"].get<uint64_t>(), written);
  EXPECT_EQ(json["driver_received"].get<uint64_t>(), received);
  EXPECT_EQ(json["card_sent"].get<uint64_t>(), received);
  EXPECT_EQ(json["not_written"].get<uint64_t>(), not_written);
  EXPECT_EQ(json["left_in_ring"].get<uint64_t>(), left);
  EXPECT_EQ(json["lost_samples"].get<uint64_t>(), 0u);
}

// Every parameter refusal says what the card's generation takes.
TEST_F(CliNumbersTest, RefusalsSayWhatTheCardTakes) {
  struct Case {
    int generation;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {2, {"--rate", "44100"},
       "Bad sampling frequency! (code 13)\nkvqusb: a V2.x card samples at 6, 12 or 24 MHz, not "
       "44100 Hz (the nearest is 6000000 Hz)\n"},
      {1, {"--rate", "600k"},
       "Bad sampling frequency! (code 13)\nkvqusb: a V1.x card samples at 1250 Hz to 500 kHz (its "
       "10 MHz clock divided by 20 to 8000), not 600000 Hz (the nearest is 500000 Hz)\n"},
      {2, {"--frame", "4"},
       "Bad length of frame! (code 14)\nkvqusb: a V2.x card takes frames of 1 or 2 samples, not "
       "4\n"},
      {1, {"--frame", "2", "--packet", "3"}, "a multiple of the frame length (2)"},
      {1, {"--buffer", "100"},
       "a V1.x card takes buffers of 1 to 65536 samples that hold whole packets (of 101 samples), "
       "not 100\n"},
      {2, {"--packet", "100"},
       "a V2.x card sends packets of the link's largest size, 512 samples, not 100\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args{"params"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = RunOn("gen=" + std::to_string(c.generation), args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
  }
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
