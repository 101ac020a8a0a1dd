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

}  // namespace

#endif  // KVQUSB_TOOL_PATH
