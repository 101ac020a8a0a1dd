// The tool's numbers: counts past 2^32, the rate asked for and per channel,
// refusals that say what the card takes, and samples in volts.
#ifdef KVQUSB_TOOL_PATH

#include <cmath>

#include "cli_support.h"

namespace {

using namespace kvqcli;

class CliNumbersTest : public CliTest {};

// The card and the driver count in 32 bits; the summary and --json count
// on in 64 bits past 2^32 samples (six minutes at 12 MS/s; the free-running
// card gets there in seconds).
TEST_F(CliNumbersTest, CountsStayRightPastTwoToTheThirtyTwoSamples) {
  // The card's signal made cheaply (no counter to check per sample), so
  // that this stays seconds under the sanitizers too.
  Outcome outcome = RunOn("gen=2,pace=free",
                          {"record", "-o", "/dev/null", "--format", "raw", "--samples", "5G",
                           "--json=" + Path("s.json").string()});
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

// The card samples at its rate nearest the request: 10 MHz / 30 for
// 333333 Hz, not 10 MHz / 31 below it; more than 0.01 % away it warns, and
// --exact-rate refuses.
TEST_F(CliNumbersTest, TheRateAskedForLandsOnTheNearestRate) {
  struct Case {
    std::vector<std::string> args;
    std::string achieved;
    std::string deviation;
    bool warned;
  };
  const std::vector<Case> cases = {
      {{"--rate", "333333"}, "333333.3333333333 Hz (10 MHz / 30)", "+0.0001 %", false},
      {{"--rate", "48000"}, "48076.92307692308 Hz (10 MHz / 208)", "+0.16 %", true},
      {{"--rate", "192000"}, "192307.6923076923 Hz (10 MHz / 52)", "+0.16 %", true},
      {{"--rate", "500k"}, "500000 Hz (10 MHz / 20)", "0 %", false},
      {{"--channel-rate", "24k", "--frame", "2"}, "48076.92307692308 Hz (10 MHz / 208)",
       "+0.16 %", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"params"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = RunOn("gen=1", args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Field(outcome.out, "Achieved rate"), c.achieved);
    EXPECT_TRUE(Field(outcome.out, "Deviation").starts_with(c.deviation)) << outcome.out;
    EXPECT_EQ(outcome.err.find("warning: the card samples at") != std::string::npos, c.warned)
        << outcome.err;
  }
  Outcome per_channel = RunOn("gen=1", {"params", "--channel-rate", "24k", "--frame", "2"});
  EXPECT_EQ(Field(per_channel.out, "Requested rate"),
            "24000 Hz per channel (48000 Hz for a frame of 2)");
  EXPECT_EQ(Field(per_channel.out, "Per-channel rate"), "24038.46153846154 Hz");
  EXPECT_NE(per_channel.err.find("24038.46153846154 Hz per channel, not 24000 Hz (+0.16 %)"),
            std::string::npos)
      << per_channel.err;

  Outcome exact = RunOn("gen=1", {"params", "--rate", "48000", "--exact-rate"});
  EXPECT_EQ(exact.status, 1);
  EXPECT_NE(exact.err.find("cannot sample at exactly 48000 Hz: its nearest rate is "
                           "48076.92307692308 Hz (+0.16 %)"),
            std::string::npos)
      << exact.err;
  EXPECT_EQ(RunOn("gen=1", {"params", "--rate", "333333", "--exact-rate"}).status, 0);
  EXPECT_EQ(RunOn("gen=1", {"params", "--rate", "48k", "--channel-rate", "24k"}).status, 2);

  // A second generation's rates are a list: between them is refused.
  Outcome between = RunOn("gen=2", {"params", "--rate", "7M"});
  EXPECT_EQ(between.status, 1);
  EXPECT_NE(between.err.find("not 7000000 Hz (the nearest is 6000000 Hz)"), std::string::npos);

  Outcome json = RunOn("gen=1", {"params", "--rate", "333333", "--json"});
  const nlohmann::json p = nlohmann::json::parse(json.out, nullptr, false);
  EXPECT_EQ(p["requested_rate"], 333333.0);
  EXPECT_DOUBLE_EQ(p["actual_frequency"].get<double>(), 1e7 / 30);
  EXPECT_LT(std::fabs(p["rate_deviation"].get<double>()), 1e-5);
}

// --rate counts all channels together, --channel-rate each channel: a
// recording at 24 kHz per channel in frames of two is a WAV at 24038 Hz.
TEST_F(CliNumbersTest, ChannelRateIsPerChannelInTheFile) {
  Outcome outcome = RunOn("gen=1,pace=free",
                          {"record", "-o", Path("r.wav"), "--channel-rate", "24k", "--frame", "2",
                           "--samples", "4800"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto file = ReadSoundFile(Path("r.wav"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->info.channels, 2);
  EXPECT_EQ(file->info.samplerate, 24038);
  Outcome help = Run({"record", "--help"}, NoCard());
  EXPECT_NE(help.out.find("all channels together"), std::string::npos);
  EXPECT_NE(help.out.find("--channel-rate"), std::string::npos);
}

// Volts: a calibration given as options, a file or the card's EEPROM goes
// into every format beside the untouched codes.
TEST_F(CliNumbersTest, ACalibrationReachesEveryFormat) {
  const std::vector<std::string> volts = {"--frame", "2", "--samples", "6", "--scale",
                                          "0.5,2", "--offset=-1,0.25"};
  auto record = [&](const std::string &name, std::vector<std::string> extra) {
    std::vector<std::string> args{"record", "-o", Path(name).string(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunOn("gen=1,pace=free,signal=counter", args);
  };
  ASSERT_EQ(record("v.csv", volts).status, 0);
  EXPECT_EQ(ReadFile(Path("v.csv")),
            "index,ch1,ch2,ch1_V,ch2_V\n0,0,1,-1,2.25\n1,2,3,0,6.25\n2,4,5,1,10.25\n");

  ASSERT_EQ(record("v.sigmf-data", volts).status, 0);
  const nlohmann::json meta = nlohmann::json::parse(ReadFile(Path("v.sigmf-meta")), nullptr, false);
  const nlohmann::json &c = meta["global"]["kvqusb:calibration"];
  EXPECT_EQ(c["unit"], "V");
  EXPECT_EQ(c["scale"], nlohmann::json({0.5, 2.0}));
  EXPECT_EQ(c["offset"], nlohmann::json({-1.0, 0.25}));
  EXPECT_EQ(ReadRaw(Path("v.sigmf-data")), (std::vector<int16_t>{0, 1, 2, 3, 4, 5}))
      << "the data file holds the codes";

  const std::string tag =
      R"({"unit":"mV","scale":[0.5,2.0],"offset":[-1.0,0.25],"formula":"value = code * scale + offset"})";
  std::vector<std::string> millivolts = volts;
  millivolts.insert(millivolts.end(), {"--unit", "mV"});
  ASSERT_EQ(record("v.wav", millivolts).status, 0);
  EXPECT_NE(ReadFile(Path("v.wav")).find("IKVC"), std::string::npos);
  EXPECT_NE(ReadFile(Path("v.wav")).find(tag), std::string::npos);
  millivolts[3] = "3000";
  ASSERT_EQ(record("v.flac", millivolts).status, 0);
  Program tags = RunProgram("metaflac --export-tags-to=- " + Path("v.flac").string());
  EXPECT_NE(tags.out.find("KVQUSB_CALIBRATION=" + tag + "\n"), std::string::npos) << tags.out;

  // A file of its own, and what a file or the options cannot give.
  WriteFile(Path("cal.json"), R"({"unit": "A", "scale": 0.25, "offset": [1, 2]})");
  ASSERT_EQ(record("f.csv", {"--frame", "2", "--samples", "2", "--calibration",
                             Path("cal.json").string()})
                .status,
            0);
  EXPECT_EQ(ReadFile(Path("f.csv")), "index,ch1,ch2,ch1_A,ch2_A\n0,0,1,1,2.25\n");
  WriteFile(Path("bad.json"), "scale=2");
  EXPECT_EQ(record("b.csv", {"--samples", "2", "--calibration", Path("bad.json").string()}).status, 2);
  EXPECT_EQ(record("b.csv", {"--frame", "2", "--samples", "2", "--scale", "1,2,3"}).status, 2);
  EXPECT_EQ(record("b.csv", {"--samples", "2", "--scale", "x"}).status, 2);
}

// Stored in the EEPROM only on an explicit command, read only when asked;
// an area holding anything else is left alone.
TEST_F(CliNumbersTest, TheEepromKeepsACalibrationOnlyWhenAsked) {
  const std::string card = "gen=1,pace=free,signal=counter,state=" + state();
  Outcome none = RunOn(card, {"calibration", "show"});
  EXPECT_EQ(Field(none.out, "EEPROM area"), "blank: no calibration stored");
  EXPECT_EQ(RunOn(card, {"record", "-o", Path("n.csv"), "--samples", "2", "--calibration",
                         "eeprom"})
                .status,
            1);
  Outcome write = RunOn(card, {"calibration", "write", "--scale", "0.5", "--unit", "V"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(Field(RunOn(card, {"calibration", "show"}).out, "Channel 1"), "value = code x 0.5 + 0");
  ASSERT_EQ(RunOn(card, {"record", "-o", Path("e.csv"), "--frame", "2", "--samples", "2",
                         "--calibration", "eeprom"})
                .status,
            0);
  EXPECT_EQ(ReadFile(Path("e.csv")), "index,ch1,ch2,ch1_V,ch2_V\n0,0,1,0,0.5\n");
  // A recording without --calibration is in codes, whatever the EEPROM holds.
  ASSERT_EQ(RunOn(card, {"record", "-o", Path("c.csv"), "--samples", "1"}).status, 0);
  EXPECT_EQ(ReadFile(Path("c.csv")), "index,ch1\n0,0\n");

  const std::string other(64, 'a');  // 32 bytes of 0xaa
  ASSERT_EQ(RunOn(card, {"eeprom", "write", "--hex", other}).status, 0);
  Outcome refused = RunOn(card, {"calibration", "write", "--scale", "0.5"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("holds something else"), std::string::npos) << refused.err;
  EXPECT_NE(RunOn(card, {"eeprom", "read"}).out.find("aa aa aa aa"), std::string::npos);
  EXPECT_EQ(RunOn(card, {"calibration", "write", "--scale", "0.5", "--force"}).status, 0);
  EXPECT_EQ(RunOn(card, {"calibration", "write", "--scale", "0.5", "--unit", "volt"}).status, 2);
}

// The smaller things: the format's name in any case, a FIFO that streams
// raw without --format, and a stop before the first sample leaving no empty
// file that passes for a recording.
TEST_F(CliNumbersTest, FormatNamesFifosAndAStopBeforeTheFirstSample) {
  EXPECT_EQ(RunOn("gen=1,pace=free", {"record", "-o", Path("a"), "--format", "RAW", "--samples",
                                      "4"})
                .status,
            0);
  EXPECT_EQ(ReadRaw(Path("a")).size(), 4u);

  const fs::path fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Child writer({"record", "-o", fifo.string(), "--samples", "1000"}, OnCard("gen=1,pace=free"));
  const std::string delivered = ReadFile(fifo);  // opens the reading end
  Outcome outcome = writer.Wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(delivered.size(), 2000u);

  // 65536 samples at 1250 Hz: the first buffer is 52 s away.
  Child slow({"record", "-o", Path("empty.wav"), "--rate", "1250", "--buffer", "65536",
              "--packet", "2"},
             OnCard("gen=1,trace=" + trace()));
  WaitUntilRecording();
  slow.Signal(SIGINT);
  Outcome stopped = slow.Wait();
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("stopped by SIGINT before the first sample: nothing was recorded and "
                             "no file is left"),
            std::string::npos)
      << stopped.err;
  EXPECT_FALSE(fs::exists(Path("empty.wav")));
  EXPECT_FALSE(fs::exists(Path("empty.wav.part")));
  EXPECT_FALSE(fs::exists(Path("empty.wav.partial")));
}

// Listening on every address, the scope names an address a browser can
// open, not http://0.0.0.0:port/.
TEST_F(CliNumbersTest, ScopeOnEveryAddressNamesOneToOpen) {
  Child scope({"scope", "--bind", "0.0.0.0", "--port", "0"}, OnCard("gen=1,trace=" + trace()));
  WaitUntilRecording();
  scope.Signal(SIGINT);
  Outcome outcome = scope.Wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(std::regex_search(outcome.out, std::regex("^Scope: +http://127\\.0\\.0\\.1:[0-9]+/ ")))
      << outcome.out;
  EXPECT_EQ(outcome.out.find("0.0.0.0"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find("from another machine, open http://<this machine's address>:"),
            std::string::npos)
      << outcome.err;
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
