// The kvqusb tool end to end: the built tool runs as a child process on the
// simulated card (KVQUSB_SIMULATE or --simulate), and the tests look at its
// output, its exit status, the files it writes (read back with libsndfile or
// parsed as CSV) and, through the simulated card's trace, what reached the
// card.
#ifdef KVQUSB_TOOL_PATH

#include <sys/mount.h>

#include "cli_support.h"


namespace {

using namespace kvqcli;

INSTANTIATE_TEST_SUITE_P(BothGenerations, CliGenerationTest, ::testing::Values(1, 2),
                         [](const auto &param_info) {
                           return "V" + std::to_string(param_info.param);
                         });

// --- Global behaviour ---

TEST_F(CliTest, HelpOnEveryCommandAndVersion) {
  const std::vector<std::vector<std::string>> commands = {{},
                                                          {"info"},
                                                          {"params"},
                                                          {"record"},
                                                          {"eeprom"},
                                                          {"eeprom", "read"},
                                                          {"eeprom", "write"},
                                                          {"serial", "set"},
                                                          {"port", "read"},
                                                          {"port", "write"},
                                                          {"port", "write-block"},
                                                          {"reg", "read"},
                                                          {"errors"}};
  for (auto args : commands) {
    args.push_back("--help");
    Outcome help = Run(args, NoCard());
    EXPECT_EQ(help.status, 0) << args[0];
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  }
  Outcome version = Run({"--version"}, NoCard());
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_search(version.out, std::regex("^kvqusb \\d+\\.\\d+\\.\\d+\\.\\d+\\n")))
      << version.out;
  EXPECT_TRUE(std::regex_search(version.out, std::regex("library \\d+\\.\\d+\\.\\d+\\.\\d+ \\(")))
      << version.out;
}

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"eeprom"},
      {"record"},
      {"record", "-o", Path("a.raw"), "--samples", "5", "--time", "1"},
      {"record", "-o", Path("a.raw"), "--format", "mp3"},
      {"record", "-o", Path("a.ogg")},  // no format from the name
      {"eeprom", "write"},
      {"eeprom", "write", "--hex", std::string(64, '0'), "--file", Path("x")},
      {"port", "write"},
      {"info", "--colour"}};
  for (const auto &args : cases) {
    Outcome outcome = RunOn("trace=" + trace(), args);
    EXPECT_EQ(outcome.status, 2) << ::testing::PrintToString(args) << outcome.err;
    EXPECT_FALSE(outcome.err.empty());
  }
  EXPECT_EQ(Trace(), "") << "a usage error reached the card";
}

TEST_F(CliTest, NoCardGivesTheLibraryMessage) {
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"info"}, {"params"}, {"port", "read"}, {"record", "-o", Path("a.wav")}}) {
    Outcome outcome = Run(args, NoCard());
    EXPECT_EQ(outcome.status, 1) << args[0];
    EXPECT_EQ(outcome.err, "kvqusb: KVQ USB A/D card not connected! (code 1)\n");
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_TRUE(Files().empty()) << "a failed recording left a file";
}

TEST_F(CliTest, BadSimulatedCardSettingSaysWhatIsWrong) {
  Outcome from_environment = RunOn("gen=3", {"info"});
  EXPECT_EQ(from_environment.status, 2);
  EXPECT_NE(from_environment.err.find("gen=3: bad value \"3\" for gen (expected 1 or 2)"),
            std::string::npos)
      << from_environment.err;
  Outcome from_option = Run({"--simulate=colour=red", "info"}, NoCard());
  EXPECT_EQ(from_option.status, 2);
  EXPECT_NE(from_option.err.find("unknown key \"colour\""), std::string::npos) << from_option.err;
}

// "0" and "off" switch the simulated card off: the tool looks for real
// cards only (there are none here) and finds the setting good; a misspelt
// key is a usage error that names it.
TEST_F(CliTest, SimulationSwitchedOffOrMisspelt) {
  struct Case {
    const char *setting;
    int status;
    const char *err;
  };
  const Case cases[] = {
      {"0", 1, "kvqusb: KVQ USB A/D card not connected! (code 1)\n"},
      {"off", 1, "kvqusb: KVQ USB A/D card not connected! (code 1)\n"},
      {"gne=1", 2, "unknown key \"gne\""},
      {"gen=1,sereal=5", 2, "unknown key \"sereal\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    Outcome outcome = RunOn(c.setting, {"info"});
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(CliTest, SimulateOptionTakesTheSettingOrTheDefaults) {
  // --simulate wins over the environment, before or after the command.
  Outcome before = Run({"--simulate=gen=1,serial=42", "info"}, OnCard("gen=3"));
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.out.find("V1.x A/D card"), std::string::npos);
  EXPECT_EQ(Field(before.out, "Serial number"), "42 (0x0000002a)");
  Outcome after = Run({"info", "--simulate"}, NoCard());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("V2.x A/D card"), std::string::npos);
}

TEST_F(CliTest, AnotherProcessUsingTheCardIsReportedWithItsPidAndProgram) {
  Child recording({"record", "-o", Path("long.raw"), "--quiet"}, OnCard("gen=1,trace=" + trace()));
  WaitUntilRecording();
  Outcome second = RunOn("gen=1", {"info"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "kvqusb: Another process uses KVQ USB A/D card! (code 2): process " +
                            std::to_string(recording.pid()) + " (kvqusb) has the library loaded\n");
  // The listing does not touch the card the other process may be driving.
  Outcome list = RunOn("gen=1", {"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "sim:0:vid_fff0&pid_00f1  V1.x  not usable: another process has the library "
                      "loaded (process " + std::to_string(recording.pid()) +
                      " (kvqusb)): end it, or let it release the library, then try again\n");
  recording.Signal(SIGINT);
  EXPECT_EQ(recording.Wait().status, 0);
}

TEST_F(CliTest, ErrorsListsEveryCode) {
  Outcome outcome = Run({"errors"}, NoCard());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("  0  ResOk                  OK\n"), std::string::npos);
  EXPECT_NE(outcome.out.find(" 17  ResBufferNotReady      Data buffer not ready!\n"),
            std::string::npos);
  EXPECT_NE(outcome.out.find(" 19  ResStreamTooBig        Too big generated USB data stream!\n"),
            std::string::npos);
  EXPECT_NE(outcome.out.find("Unknown error code!"), std::string::npos);
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 21);
}

// --- info ---

TEST_P(CliGenerationTest, InfoShowsTheIdentity) {
  Outcome outcome = RunOn(Sim("serial=1234,firmware=2.7,highspeed=0,state=" + state()), {"info"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The driver's Windows-1252 registered sign arrives as UTF-8.
  EXPECT_EQ(Field(outcome.out, "Driver"), "the library's own, for its simulated card");
  EXPECT_EQ(Field(outcome.out, "Driver name"), "Windows\u00ae driver of KVQ USB V" +
                                                    std::to_string(generation()) +
                                                    ".x A/D card (the card's DriverName)");
  EXPECT_TRUE(std::regex_match(Field(outcome.out, "Library version"),
                               std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+")));
  EXPECT_EQ(Field(outcome.out, "Driver info"), "0x53494d00 (simulated card)");
  EXPECT_EQ(Field(outcome.out, "Firmware version"), "2.7");
  EXPECT_EQ(Field(outcome.out, "Link"), "full speed, largest packet 511 samples");
  EXPECT_EQ(Field(outcome.out, "Serial number"), "1234 (0x000004d2)");
  EXPECT_TRUE(std::regex_search(outcome.out,
                                std::regex("EEPROM area: +([0-9a-f]{2} ){15}[0-9a-f]{2}  \\|")));
  EXPECT_EQ(outcome.err, "");

  Outcome json = RunOn(Sim("serial=1234,firmware=2.7,state=" + state()), {"info", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(JsonValue(json.out, "generation"), std::to_string(generation()));
  EXPECT_EQ(JsonValue(json.out, "serial_number"), "1234");
  EXPECT_EQ(JsonValue(json.out, "driver_info"), std::to_string(0x53494D00u));
  EXPECT_EQ(JsonValue(json.out, "firmware_version"), "\"2.7\"");
  EXPECT_EQ(JsonValue(json.out, "high_speed"), "true");
  EXPECT_EQ(JsonValue(json.out, "max_packet_size"), "512");
  EXPECT_EQ(JsonValue(json.out, "eeprom_hex").size(), 2u + 64u);
}

// --- params ---

TEST_F(CliTest, ParamsShowsWhatAFirstGenerationCardWillDo) {
  Outcome outcome =
      RunOn("gen=1,trace=" + trace(), {"params", "--rate", "44100", "--frame", "0x2", "--json"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(JsonValue(outcome.out, "actual_frequency"), "44052.86343612335");
  EXPECT_EQ(JsonValue(outcome.out, "clock_divider"), "227");
  EXPECT_EQ(JsonValue(outcome.out, "frame_length"), "2");
  EXPECT_EQ(JsonValue(outcome.out, "packet_size"), "46");
  EXPECT_EQ(JsonValue(outcome.out, "packet_bytes"), "92");
  EXPECT_EQ(JsonValue(outcome.out, "buffer_length"), "2852");
  EXPECT_EQ(JsonValue(outcome.out, "buffer_rate"), "15.44630555263792");
  // The card was programmed: divider word 0xFF1D, frame 2, 92-byte packets.
  EXPECT_NE(Trace().find("in=5a051dff025c00 "), std::string::npos) << Trace();

  // 3000 Hz lands on 10 MHz / 3333 (+0.01 %), nearer than 10 MHz / 3334 (-0.02 %).
  Outcome text = RunOn("gen=1", {"params", "--rate", "3000"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(Field(text.out, "Achieved rate"), "3000.3000300030003 Hz (10 MHz / 3333)");
  EXPECT_EQ(Field(text.out, "Packet size"), "4 samples (8 bytes)");
  EXPECT_EQ(Field(text.out, "Buffer length"), "248 samples (496 bytes)");
}

TEST_F(CliTest, ParamsShowsWhatASecondGenerationCardWillDo) {
  Outcome optimal = RunOn("gen=2,trace=" + trace(), {"params", "--json"});
  ASSERT_EQ(optimal.status, 0) << optimal.err;
  EXPECT_EQ(JsonValue(optimal.out, "actual_frequency"), "6000000");
  EXPECT_EQ(JsonValue(optimal.out, "packet_size"), "512");
  EXPECT_EQ(JsonValue(optimal.out, "buffer_length"), "1048576");
  EXPECT_EQ(JsonValue(optimal.out, "buffer_rate"), "5.7220458984375");
  EXPECT_EQ(JsonValue(optimal.out, "stream_rate"), "6000000");
  // The fixed set as programmed: 6 MHz, flags and options 0, 1024-byte packets.
  EXPECT_NE(Trace().find("in=5a05060000000004 "), std::string::npos) << Trace();

  // Bit 2 of the stream flags halves the stream, which lets 24 MHz through.
  Outcome halved = RunOn("gen=2", {"params", "--rate", "24e6", "--stream-flags", "0x04"});
  ASSERT_EQ(halved.status, 0) << halved.err;
  EXPECT_EQ(Field(halved.out, "Stream rate"), "12000000 samples/s (24.000 MB/s)");
  EXPECT_EQ(Field(halved.out, "Stream flags"), "0x04, options 0x00 0x00");

  // A full-speed link takes its largest packet, 511 samples.
  Outcome full_speed = RunOn("gen=2,highspeed=0", {"params", "--json"});
  ASSERT_EQ(full_speed.status, 0) << full_speed.err;
  EXPECT_EQ(JsonValue(full_speed.out, "packet_size"), "511");
  EXPECT_EQ(JsonValue(full_speed.out, "buffer_length"), "1048572");
}

TEST_F(CliTest, ParamsTheCardRefusesGiveTheLibraryMessage) {
  struct Case {
    std::string setting;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gen=1", {"--rate", "600000"}, "Bad sampling frequency! (code 13)"},
      {"gen=2", {"--rate", "44100"}, "Bad sampling frequency! (code 13)"},
      {"gen=2", {"--frame", "4"}, "Bad length of frame! (code 14)"},
      {"gen=1", {"--frame", "4", "--packet", "6"}, "Bad size of USB data packet! (code 15)"},
      {"gen=2", {"--packet", "256"}, "Bad size of USB data packet! (code 15)"},
      {"gen=1", {"--buffer", "100"}, "Bad length of data buffer! (code 16)"},
      {"gen=2", {"--rate", "24000000"}, "Too big generated USB data stream! (code 19)"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"params"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = RunOn(c.setting, args);
    EXPECT_EQ(outcome.status, 1) << c.setting << " " << ::testing::PrintToString(c.args);
    EXPECT_TRUE(outcome.err.starts_with("kvqusb: " + c.message + "\n")) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  Outcome flags_on_v1 = RunOn("gen=1", {"params", "--stream-flags", "4"});
  EXPECT_EQ(flags_on_v1.status, 2);
  EXPECT_NE(flags_on_v1.err.find("V2.x cards only"), std::string::npos);
}

// --- Values out of range never reach the card ---

TEST_P(CliGenerationTest, OutOfRangeValuesAreRefusedBeforeTheCardIsTouched) {
  const std::string file32 = Path("area32").string(), file31 = Path("area31").string(),
                    file33 = Path("area33").string();
  WriteFile(file32, std::string(32, 'a'));
  WriteFile(file31, std::string(31, 'a'));
  WriteFile(file33, std::string(33, 'a'));
  std::vector<std::string> block33{"port", "write-block", "1"};
  for (int i = 0; i < 33; ++i) block33.push_back("7");
  const std::vector<std::vector<std::string>> cases = {
      {"port", "write", "256"},
      {"port", "write", "-1"},
      {"port", "write", "0x1g"},
      {"port", "write", "12abc"},
      {"port", "write-block", "256", "1"},
      {"port", "write-block", "1", "0x100"},
      block33,
      {"reg", "read", "0x10000"},
      {"reg", "read", "65536"},
      {"serial", "set", "0x100000000"},
      {"serial", "set", "4294967296"},
      {"eeprom", "write", "--hex", std::string(62, 'a')},
      {"eeprom", "write", "--hex", std::string(66, 'a')},
      {"eeprom", "write", "--hex", std::string(63, 'a') + "g"},
      {"eeprom", "write", "--file", file31},
      {"eeprom", "write", "--file", file33},
      {"params", "--frame", "3"},
      {"params", "--frame", "0"},
      {"params", "--rate", "1249.9"},
      {"params", "--rate", "nan"},
      {"params", "--rate", "24000001"},
      {"params", "--packet", "0"},
      {"params", "--packet", "513"},
      {"params", "--buffer", "0"},
      {"params", "--buffer", "2097153"},
      {"params", "--stream-flags", "0x100"},
      {"record", "-o", Path("a.raw"), "--samples", "0"},
      {"record", "-o", Path("a.raw"), "--time", "-1"},
      {"record", "-o", Path("a.raw"), "--buffers", "0"},
      {"record", "-o", Path("a.raw"), "--frame", "5"},
  };
  for (const auto &args : cases) {
    Outcome outcome = RunOn(Sim("trace=" + trace()), args);
    EXPECT_EQ(outcome.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(outcome.err.starts_with("kvqusb: ") ||
                outcome.err.find("Run with --help") != std::string::npos)
        << outcome.err;
    EXPECT_EQ(Trace(), "") << ::testing::PrintToString(args) << " reached the card";
  }
  EXPECT_FALSE(fs::exists(Path("a.raw")));
  // The same trace shows a value in range reaching the card.
  EXPECT_EQ(RunOn(Sim("trace=" + trace()), {"eeprom", "write", "--file", file32}).status, 0);
  std::string area_hex;
  for (int i = 0; i < 32; ++i) area_hex += "61";
  EXPECT_NE(Trace().find("in=5a06" + area_hex + " "), std::string::npos) << Trace();
}

// --- eeprom, serial, port, reg ---

TEST_P(CliGenerationTest, EepromWriteThenReadInAnotherProcess) {
  const std::string setting = Sim("state=" + state() + ",trace=" + trace());
  Outcome write = RunOn(setting, {"eeprom", "write", "--hex",
                                  "48:65:6c:6c:6f 2c 20 4b 56 51 00 00 00 00 00 00 "
                                  "00000000000000000000000000ff7f01"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_NE(
      write.out.find("00: 48 65 6c 6c 6f 2c 20 4b 56 51 00 00 00 00 00 00  |Hello, KVQ......|"),
      std::string::npos)
      << write.out;
  EXPECT_NE(Trace().find("in=5a0648656c6c6f2c204b5651"), std::string::npos);

  Outcome read = RunOn(setting, {"eeprom", "read"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out,
            "00: 48 65 6c 6c 6f 2c 20 4b 56 51 00 00 00 00 00 00  |Hello, KVQ......|\n"
            "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 7f 01  |................|\n");

  Outcome raw = RunOn(setting, {"eeprom", "read", "--raw"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  std::string expected("Hello, KVQ", 10);
  expected += std::string(19, '\0') + "\xff\x7f\x01";
  EXPECT_EQ(raw.out, expected);

  // What --raw wrote is what --file takes.
  WriteFile(Path("area.bin"), raw.out);
  EXPECT_EQ(RunOn(setting, {"eeprom", "write", "--file", Path("area.bin")}).status, 0);
}

TEST_P(CliGenerationTest, SerialSetIsReadBack) {
  const std::string setting = Sim("state=" + state() + ",trace=" + trace());
  Outcome set = RunOn(setting, {"serial", "set", "0xDEADBEEF"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(Field(set.out, "Serial number"), "3735928559 (0xdeadbeef), was 1");
  EXPECT_NE(Trace().find("in=5a02efbeadde "), std::string::npos) << Trace();
  Outcome info = RunOn(setting, {"info"});
  EXPECT_EQ(Field(info.out, "Serial number"), "3735928559 (0xdeadbeef)");
}

// A state or trace path that the simulated card will not use (a FIFO would
// hang the open; a link or another file would be replaced) is named, and
// nothing is written to it.
TEST_F(CliTest, RefusedStateAndTraceFilesAreNamed) {
  const std::string fifo = Path("fifo").string(), link = Path("link").string(),
                    key = Path("key.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  WriteFile(state(), "kvqusb-sim-state 1\nserial 77\n");
  ASSERT_EQ(::symlink(state().c_str(), link.c_str()), 0);
  const std::string key_text = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  WriteFile(key, key_text);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  const struct {
    std::string setting, reason;
  } cases[] = {
      {"state=" + fifo, "state file " + fifo + " is not a regular file (a FIFO)"},
      {"trace=" + fifo, "trace file " + fifo + " is not a regular file (a FIFO)"},
      {"state=" + link, "state file " + link + " is a symbolic link"},
      {"trace=" + link, "trace file " + link + " is a symbolic link"},
      {"state=" + key, "state file " + key + " is not a state file of the simulated card"},
      {"state=/dev/null", "state file /dev/null is not a regular file (a character device)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting);
    Outcome outcome = RunOn(c.setting, {"serial", "set", "5"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "kvqusb: the simulated card refuses its " + c.reason + "\n");
  }
  EXPECT_EQ(ReadFile(key), key_text);
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the private file's mode was changed";
  EXPECT_EQ(ReadFile(state()), "kvqusb-sim-state 1\nserial 77\n") << "a link was followed";
}

// A change the card cannot keep in its state file fails with the card's
// status, and the card keeps what it had.
TEST_F(CliTest, ChangeThatCannotBeSavedFails) {
  const std::string setting = "gen=1,state=" + state();
  ASSERT_EQ(RunOn(setting, {"serial", "set", "5"}).status, 0);
  // The lock beside the state cannot be had: a directory stands there.
  fs::remove(state() + ".lock");
  fs::create_directory(state() + ".lock");
  Outcome set = RunOn(setting, {"serial", "set", "9"});
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err, "kvqusb: Device I/O error in read/write operation! (code 11)\n");
  fs::remove(state() + ".lock");
  EXPECT_EQ(Field(RunOn(setting, {"info"}).out, "Serial number"), "5 (0x00000005)");
}

TEST_P(CliGenerationTest, PortAndRegisterCommands) {
  const std::string setting = Sim("state=" + state() + ",trace=" + trace());
  Outcome write = RunOn(setting, {"port", "write", "0xA5"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_EQ(write.out, "Wrote 0xa5 (165) to the data port\n");
  EXPECT_NE(Trace().find("in=5a03a5 "), std::string::npos);

  // With no input of its own, the simulated port reads back what was written.
  Outcome read = RunOn(setting, {"port", "read"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(Field(read.out, "Data port"), "0xa5 (165)");

  std::vector<std::string> block{"port", "write-block", "7"};
  std::string block_hex;
  for (int i = 0; i < 32; ++i) {
    block.push_back(std::to_string(i * 7));
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", i * 7);
    block_hex += hex;
  }
  Outcome wrote_block = RunOn(setting, block);
  ASSERT_EQ(wrote_block.status, 0) << wrote_block.err;
  EXPECT_TRUE(wrote_block.out.starts_with("Wrote 32 bytes to port 7: 00 07 0e"));
  EXPECT_NE(Trace().find("in=5a0d0720" + block_hex + " "), std::string::npos) << Trace();

  Outcome reg = RunOn(setting, {"reg", "read", "0x1234"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_TRUE(std::regex_match(
      reg.out, std::regex("Register 0x1234: +reply 0x[0-9a-f]{2}, word 0x[0-9a-f]{4} \\(\\d+\\), "
                          "byte 0x[0-9a-f]{2} \\(\\d+\\)\\n")))
      << reg.out;
  EXPECT_NE(Trace().find("in=5a083412 "), std::string::npos);
}

// --- record: the formats, read back independently ---

TEST_P(CliGenerationTest, RecordRawHoldsTheStreamAsDelivered) {
  Outcome outcome = RunOn(Sim("signal=counter,pace=free"),
                          {"record", "-o", Path("a.raw"), "--samples", "100000"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find('\r'), std::string::npos) << "a progress line on a stderr that is no terminal";
  EXPECT_EQ(outcome.out, "") << "the summary belongs on standard error";
  std::vector<int16_t> samples = ReadRaw(Path("a.raw"));
  EXPECT_EQ(samples.size(), 100000u);
  EXPECT_EQ(FirstCounterBreak(samples), -1);
  EXPECT_EQ(LeadingNumber(Field(outcome.err, "Samples written")), 100000u);
  EXPECT_EQ(Field(outcome.err, "Lost samples"), "0");
  EXPECT_EQ(Files(), std::vector<std::string>{"a.raw"}) << "a temporary file was left";
}

TEST_P(CliGenerationTest, RecordCsvHasAnIndexAndOneColumnPerChannel) {
  Outcome outcome = RunOn(Sim("signal=counter,pace=free"),
                          {"record", "-o", Path("a.csv"), "--frame", "2", "--samples", "70001"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::ifstream in(Path("a.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "index,ch1,ch2");
  uint64_t rows = 0;
  while (std::getline(in, line)) {
    long index = 0, ch1 = 0, ch2 = 0;
    char tail = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%ld,%ld,%ld%c", &index, &ch1, &ch2, &tail), 3) << line;
    ASSERT_EQ(static_cast<uint64_t>(index), rows);
    ASSERT_EQ(ch1, CounterAt(2 * rows)) << "row " << rows;
    ASSERT_EQ(ch2, CounterAt(2 * rows + 1)) << "row " << rows;
    ++rows;
  }
  // 70001 samples round up to whole frames of two.
  EXPECT_EQ(rows, 35001u);
  EXPECT_EQ(Field(outcome.err, "Samples written"), "70002 (35001 per channel)");
}

TEST_P(CliGenerationTest, RecordWavCarriesOneChannelPerSampleOfAFrame) {
  const bool v1 = generation() == 1;
  std::vector<std::string> args{"record", "-o", Path("a.wav"), "--samples", "200000"};
  if (v1) {
    args.insert(args.end(), {"--rate", "50000", "--frame", "4"});
  } else {
    args.insert(args.end(), {"--frame", "2"});
  }
  Outcome outcome = RunOn(Sim("signal=counter,pace=free"), args);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto file = ReadSoundFile(Path("a.wav"));
  ASSERT_TRUE(file);
  // A WAV below 4 GiB is a RIFF WAVE file, not the RF64 it began as
  // (libsndfile writes it with the extensible format header).
  const std::string header = ReadFile(Path("a.wav")).substr(0, 12);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(header.substr(8, 4), "WAVE");
  const int type = file->info.format & SF_FORMAT_TYPEMASK;
  EXPECT_TRUE(type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX) << std::hex << type;
  EXPECT_EQ(file->info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  EXPECT_EQ(file->info.channels, v1 ? 4 : 2);
  EXPECT_EQ(file->info.samplerate, v1 ? 12500 : 6000000);  // the per-channel rate
  EXPECT_EQ(file->info.frames, v1 ? 50000 : 100000);
  EXPECT_EQ(FirstCounterBreak(file->samples), -1);
}

TEST_F(CliTest, RecordFlacReadsBackLosslessly) {
  Outcome outcome = RunOn(
      "gen=1,signal=counter,pace=free",
      {"record", "-o", Path("a.flac"), "--rate", "40000", "--frame", "2", "--samples", "80000"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto file = ReadSoundFile(Path("a.flac"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  EXPECT_EQ(file->info.channels, 2);
  EXPECT_EQ(file->info.samplerate, 20000);
  EXPECT_EQ(file->info.frames, 40000);
  EXPECT_EQ(FirstCounterBreak(file->samples), -1);

  // The second generation's megahertz rates are beyond FLAC: refused before
  // the acquisition starts, and no file is left behind.
  Outcome too_fast = RunOn("gen=2,pace=free", {"record", "-o", Path("b.flac"), "--samples", "10"});
  EXPECT_EQ(too_fast.status, 1);
  EXPECT_NE(too_fast.err.find("cannot write FLAC at 6000000 Hz per channel"), std::string::npos)
      << too_fast.err;
  EXPECT_FALSE(fs::exists(Path("b.flac")));
  EXPECT_EQ(Files(), std::vector<std::string>{"a.flac"});
}

TEST_F(CliTest, RecordFormatOptionOverridesTheExtension) {
  Outcome outcome = RunOn("gen=1,signal=counter,pace=free",
                          {"record", "-o", Path("a.dat"), "--format", "wav", "--samples", "1000"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto file = ReadSoundFile(Path("a.dat"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->info.frames, 1000);
}

// --- record: limits, --last, --verify ---

TEST_P(CliGenerationTest, RecordStopsAtABufferLimit) {
  Outcome outcome =
      RunOn(Sim("signal=counter,pace=free"), {"record", "-o", Path("a.raw"), "--buffers", "3"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const uint64_t buffer = generation() == 1 ? 6262 : 1048576;  // the optimal sets
  EXPECT_EQ(ReadRaw(Path("a.raw")).size(), 3 * buffer);
  EXPECT_EQ(Field(outcome.err, "Buffers"), "3 fetched, 0 not ready, 0 overwritten");
}

TEST_P(CliGenerationTest, VerifyFindsNothingLostInAWholeStream) {
  Outcome outcome = RunOn(Sim("signal=counter,pace=free"),
                          {"record", "-o", Path("a.raw"), "--samples", "3000000", "--verify"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Field(outcome.err, "Verify"),
            "3000000 checked, 0 lost (0.0 per million), 0 repeated (0.0 per million), 0 "
            "discontinuities");
}

TEST_F(CliTest, VerifyCountsWhatARingOverrunLost) {
  struct Case {
    std::string setting;
    std::vector<std::string> params;
  };
  // Buffer lengths whose whole multiples the 16-bit counter tells apart.
  const std::vector<Case> cases = {
      {"gen=1,signal=counter,ring=2", {"--rate", "500000"}},
      {"gen=2,signal=counter,ring=2", {"--stream-flags", "4", "--buffer", "66048"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting);
    fs::remove(Path("a.raw"));
    std::vector<std::string> args{"record", "-o", Path("a.raw"), "--verify"};
    args.insert(args.end(), c.params.begin(), c.params.end());
    fs::remove(trace());
    Child recording(args, OnCard(c.setting + ",trace=" + trace()));
    WaitUntilRecording();
    std::this_thread::sleep_for(300ms);
    // A reader that stalls longer than the ring holds loses buffers.
    recording.Signal(SIGSTOP);
    std::this_thread::sleep_for(600ms);
    recording.Signal(SIGCONT);
    std::this_thread::sleep_for(400ms);
    recording.Signal(SIGINT);
    Outcome outcome = recording.Wait();
    ASSERT_EQ(outcome.status, 3) << "lost samples exit with 3: " << outcome.err;
    std::smatch buffers;
    const std::string buffers_line = Field(outcome.err, "Buffers");
    ASSERT_TRUE(std::regex_match(buffers_line, buffers,
                                 std::regex("\\d+ fetched, \\d+ not ready, (\\d+) overwritten")));
    EXPECT_GE(std::stoull(buffers[1]), 1u) << "no overrun answer: " << outcome.out;
    std::smatch verify;
    const std::string verify_line = Field(outcome.err, "Verify");
    ASSERT_TRUE(
        std::regex_match(verify_line, verify,
                         std::regex("(\\d+) checked, (\\d+) lost \\(([0-9.]+) per million\\), "
                                    "0 repeated \\(0.0 per million\\), (\\d+) discontinuities")))
        << outcome.out;
    const uint64_t lost = std::stoull(verify[2]);
    EXPECT_GT(lost, 0u);
    // The counter check agrees with the driver's own count of lost samples.
    EXPECT_EQ(lost, LeadingNumber(Field(outcome.err, "Lost samples"))) << outcome.out;
    // And with the file itself: its breaks are the discontinuities found.
    std::vector<int16_t> samples = ReadRaw(Path("a.raw"));
    EXPECT_EQ(samples.size(), std::stoull(verify[1]));
    uint64_t breaks = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
      if (static_cast<uint16_t>(samples[i]) != static_cast<uint16_t>(samples[i - 1] + 1)) ++breaks;
    }
    EXPECT_EQ(breaks, std::stoull(verify[4]));
    EXPECT_GE(breaks, 1u);
  }
}

TEST_F(CliTest, NotReadyAnswersAreWaitedOut) {
  // A buffer takes 1.2 s to fill, longer than the driver waits before it
  // answers not ready.
  Outcome outcome =
      RunOn("gen=1,signal=counter", {"record", "-o", Path("a.raw"), "--rate", "1250", "--packet",
                                     "2", "--buffer", "1500", "--buffers", "1", "--verify"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::smatch buffers;
  const std::string buffers_line = Field(outcome.err, "Buffers");
  ASSERT_TRUE(std::regex_match(buffers_line, buffers,
                               std::regex("1 fetched, (\\d+) not ready, 0 overwritten")))
      << outcome.out;
  EXPECT_GE(std::stoull(buffers[1]), 1u);
  EXPECT_EQ(FirstCounterBreak(ReadRaw(Path("a.raw"))), -1);
  EXPECT_EQ(ReadRaw(Path("a.raw")).size(), 1500u);
}

TEST_F(CliTest, RecordLastFetchesTheNewestBuffers) {
  Outcome outcome = RunOn("gen=1,signal=counter",
                          {"record", "-o", Path("a.raw"), "--buffers", "4", "--last", "--verify"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(ReadRaw(Path("a.raw")).size(), 4u * 6262u);
  EXPECT_TRUE(std::regex_search(Field(outcome.err, "Verify"),
                                std::regex("0 lost .* 0 repeated .* \\d+ skipped by --last")))
      << outcome.out;
}

// --- record: stopping, safety, failures ---

TEST_P(CliGenerationTest, CtrlCLeavesAValidFile) {
  // The second generation at half its slowest rate keeps the file small.
  const int stop_signal = generation() == 1 ? SIGINT : SIGTERM;
  std::vector<std::string> args{"record", "-o", Path("a.wav")};
  if (generation() == 2) args.insert(args.end(), {"--stream-flags", "4"});
  Child recording(args, OnCard(Sim("signal=counter,trace=" + trace())));
  WaitUntilRecording();
  std::this_thread::sleep_for(700ms);
  recording.Signal(stop_signal);
  Outcome outcome = recording.Wait();
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Field(outcome.err, "Stopped by"), stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  EXPECT_TRUE(outcome.err.find("Card counters:") != std::string::npos) << outcome.out;
  auto file = ReadSoundFile(Path("a.wav"));
  ASSERT_TRUE(file);
  EXPECT_GT(file->info.frames, 0);
  EXPECT_EQ(static_cast<uint64_t>(file->info.frames),
            LeadingNumber(Field(outcome.err, "Samples written")));
  EXPECT_EQ(FirstCounterBreak(file->samples), -1);
  EXPECT_EQ(Files(), std::vector<std::string>{"a.wav"});
}

TEST_F(CliTest, AnExistingFileIsKeptWithoutForce) {
  WriteFile(Path("a.wav"), "precious");
  Outcome refused = RunOn("gen=1,pace=free,trace=" + trace(),
                          {"record", "-o", Path("a.wav"), "--samples", "100"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_NE(refused.err.find("a.wav exists; use --force to replace it"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("a.wav")), "precious");
  EXPECT_EQ(Trace(), "") << "the card was touched for a recording that could not be written";

  Outcome forced = RunOn("gen=1,pace=free,signal=counter",
                         {"record", "-o", Path("a.wav"), "--samples", "100", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  auto file = ReadSoundFile(Path("a.wav"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->info.frames, 100);
  EXPECT_EQ(Files(), std::vector<std::string>{"a.wav"});

  // A directory is never a recording's target, --force or not.
  fs::create_directory(Path("dir"));
  Outcome directory = RunOn("gen=1", {"record", "-o", Path("dir"), "--format", "raw", "--force"});
  EXPECT_EQ(directory.status, 4);
  EXPECT_NE(directory.err.find("is a directory, not a regular file"), std::string::npos)
      << directory.err;
}

TEST_F(CliTest, AFullDiskStopsTheAcquisitionCleanly) {
  Outcome outcome = RunOn("gen=2,pace=free",
                          {"record", "-o", "/dev/full", "--format", "raw", "--samples", "5000000"});
  EXPECT_EQ(outcome.status, 4);
  EXPECT_NE(outcome.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("nothing was recorded"), std::string::npos);
  EXPECT_EQ(Field(outcome.err, "Samples written"), "0 (0 per channel)");
  // The acquisition was stopped normally: the counters came back.
  EXPECT_NE(outcome.err.find("Card counters:"), std::string::npos) << outcome.out;
}

TEST_F(CliTest, AWriteErrorKeepsAValidFileOfWhatWasWritten) {
  ChildOptions options = OnCard("gen=1,pace=free,signal=counter");
  options.file_size_limit = 100000;  // bytes: the file system refuses more
  Outcome outcome = Child({"record", "-o", Path("a.wav"), "--samples", "1000000"}, options).Wait();
  EXPECT_EQ(outcome.status, 4);
  EXPECT_NE(outcome.err.find("cannot write " + Path("a.wav").string()), std::string::npos)
      << outcome.err;
  const uint64_t kept = LeadingNumber(Field(outcome.err, "Samples written"));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1000000u);
  EXPECT_NE(outcome.err.find("keeps " + std::to_string(kept) + " samples in " +
                             Path("a.wav.partial").string()),
            std::string::npos)
      << outcome.err;
  EXPECT_FALSE(fs::exists(Path("a.wav"))) << "a failed recording took the file's name";
  auto file = ReadSoundFile(Path("a.wav.partial"));
  ASSERT_TRUE(file);
  EXPECT_EQ(static_cast<uint64_t>(file->info.frames), kept);
  EXPECT_EQ(FirstCounterBreak(file->samples), -1);
}

TEST_F(CliTest, ProgressLineOnlyOnATerminalAndNotWhenQuiet) {
  ChildOptions terminal = OnCard("gen=1");
  terminal.stderr_terminal = true;
  Outcome shown = Child({"record", "-o", Path("a.raw"), "--time", "0.8"}, terminal).Wait();
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(std::regex_search(
      shown.err, std::regex("\\r +[0-9.]+ s +\\d+ samples +[0-9.]+ MB +[0-9.]+ MS/s +\\d+ buffers  "
                            "\\d+ not ready  \\d+ overwritten")))
      << shown.err;
  EXPECT_EQ(shown.out.find('\r'), std::string::npos) << "progress on stdout";

  Outcome quiet =
      Child({"record", "-o", Path("b.raw"), "--time", "0.3", "--quiet"}, terminal).Wait();
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find(" MS/s "), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.err.find("Samples written:"), std::string::npos) << "the summary is shown";
}

// --- record: streaming to other programs ---

TEST_F(CliTest, RecordStreamsRawAndCsvToStandardOutput) {
  Outcome raw = RunOn("gen=1,signal=counter,pace=free", {"record", "-o", "-", "--samples", "2.5k"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  ASSERT_EQ(raw.out.size(), 2u * 2500u);
  std::vector<int16_t> samples(2500);
  std::memcpy(samples.data(), raw.out.data(), raw.out.size());
  EXPECT_EQ(FirstCounterBreak(samples), -1);
  EXPECT_EQ(Field(raw.err, "Samples written"), "2500 (2500 per channel)") << raw.err;
  EXPECT_TRUE(Field(raw.err, "Recorded").starts_with("standard output (raw, 1 channel"))
      << raw.err;

  Outcome csv = RunOn("gen=1,signal=counter,pace=free",
                      {"record", "-o", "-", "--format", "csv", "--frame", "2", "--samples", "10"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "index,ch1,ch2\n0,0,1\n1,2,3\n2,4,5\n3,6,7\n4,8,9\n");
  // /dev/stdout is standard output too, never a file to replace.
  Outcome dev = RunOn("gen=1,signal=counter,pace=free",
                      {"record", "-o", "/dev/stdout", "--format", "csv", "--samples", "2"});
  ASSERT_EQ(dev.status, 0) << dev.err;
  EXPECT_EQ(dev.out, "index,ch1\n0,0\n1,1\n");

  for (const char *format : {"wav", "flac", "sigmf"}) {
    Outcome refused = RunOn("gen=1,trace=" + trace(), {"record", "-o", "-", "--format", format});
    EXPECT_EQ(refused.status, 2) << format;
    EXPECT_NE(refused.err.find("raw and csv stream"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(Trace(), "") << "a refused stream reached the card";
}

TEST_F(CliTest, AReaderThatGoesAwayStopsTheRecordingCleanly) {
  ChildOptions options = OnCard("gen=2,pace=free,trace=" + trace());
  options.read_out_limit = 1000000;  // kvqusb record -o - | head -c 1000000
  Outcome outcome = Child({"record", "-o", "-"}, options).Wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Field(outcome.err, "Stopped by"), "output closed") << outcome.err;
  EXPECT_NE(outcome.err.find("Card counters:"), std::string::npos) << "the card was not stopped";
  EXPECT_NE(Trace().find("IOCTL_STREAM_END"), std::string::npos);
}

TEST_F(CliTest, PathsThatAreNoRegularFileAreWrittenDirectly) {
  // A FIFO: another program reads what the recording writes.
  const fs::path fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string read_back;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    read_back = s.str();
  });
  Outcome to_fifo = RunOn("gen=1,signal=counter,pace=free",
                          {"record", "-o", fifo, "--format", "raw", "--samples", "1000"});
  reader.join();
  ASSERT_EQ(to_fifo.status, 0) << to_fifo.err;
  EXPECT_EQ(read_back.size(), 2000u);
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO was replaced";

  // A symlink to a device is written through; one to a regular file is
  // followed, and the recording replaces the target, never the link.
  fs::create_symlink("/dev/null", Path("null-link"));
  Outcome to_null = RunOn("gen=1,pace=free",
                          {"record", "-o", Path("null-link"), "--format", "wav", "--samples", "9"});
  EXPECT_EQ(to_null.status, 0) << to_null.err;
  EXPECT_TRUE(fs::is_symlink(Path("null-link")));
  WriteFile(Path("target.raw"), "old");
  fs::create_symlink("target.raw", Path("link.raw"));
  Outcome through_link = RunOn("gen=1,signal=counter,pace=free",
                               {"record", "-o", Path("link.raw"), "--samples", "100", "--force"});
  ASSERT_EQ(through_link.status, 0) << through_link.err;
  EXPECT_TRUE(fs::is_symlink(Path("link.raw")));
  EXPECT_EQ(ReadRaw(Path("target.raw")).size(), 100u);
  EXPECT_EQ(FirstCounterBreak(ReadRaw(Path("target.raw"))), -1);

  // A format that must seek is refused for a FIFO; a block device never
  // gets written.
  Outcome wav_to_fifo =
      RunOn("gen=1,trace=" + trace(), {"record", "-o", fifo, "--format", "wav", "--samples", "9"});
  EXPECT_EQ(wav_to_fifo.status, 2) << wav_to_fifo.err;
  EXPECT_NE(wav_to_fifo.err.find("cannot seek"), std::string::npos) << wav_to_fifo.err;
  for (const auto &entry : fs::directory_iterator("/dev")) {
    std::error_code ec;
    if (!entry.is_block_file(ec)) continue;
    Outcome device = RunOn("gen=1,trace=" + trace(),
                           {"record", "-o", entry.path(), "--format", "raw", "--force"});
    EXPECT_EQ(device.status, 4) << entry.path();
    EXPECT_NE(device.err.find("is a block device"), std::string::npos) << device.err;
    break;
  }
  EXPECT_EQ(Trace(), "");
}

// --- record: honest accounting ---

TEST_F(CliTest, LostSamplesExitWithThreeAndTheSummaryAddsUp) {
  // A reader that stalls longer than the ring holds loses buffers.
  fs::remove(trace());
  Child recording({"record", "-o", Path("a.raw"), "--rate", "500k", "--meta", "--json=" +
                   Path("summary.json").string()},
                  OnCard("gen=1,signal=counter,ring=2,trace=" + trace()));
  WaitUntilRecording();
  recording.Signal(SIGSTOP);
  std::this_thread::sleep_for(400ms);
  recording.Signal(SIGCONT);
  std::this_thread::sleep_for(200ms);
  recording.Signal(SIGQUIT);
  Outcome outcome = recording.Wait();
  ASSERT_EQ(outcome.status, 3) << outcome.err;
  EXPECT_EQ(Field(outcome.err, "Stopped by"), "SIGQUIT");
  EXPECT_NE(outcome.err.find("samples were lost (exit status 3)"), std::string::npos);
  const uint64_t received = LeadingNumber(Field(outcome.err, "Driver received"));
  const uint64_t written = LeadingNumber(Field(outcome.err, "  written"));
  const uint64_t not_written = LeadingNumber(Field(outcome.err, "  not written"));
  const uint64_t lost = LeadingNumber(Field(outcome.err, "  lost"));
  const uint64_t left = LeadingNumber(Field(outcome.err, "  left in ring"));
  EXPECT_GT(lost, 0u) << outcome.err;
  EXPECT_EQ(received, written + not_written + lost + left) << outcome.err;
  EXPECT_EQ(written, LeadingNumber(Field(outcome.err, "Samples written")));
  EXPECT_EQ(written, ReadRaw(Path("a.raw")).size());
  EXPECT_EQ(Field(outcome.err, "Driver counters"),
            std::to_string(received) + " samples received, " + std::to_string(lost) + " lost");

  // The JSON summary says the same.
  nlohmann::json summary = nlohmann::json::parse(ReadFile(Path("summary.json")), nullptr, false);
  ASSERT_TRUE(summary.is_object()) << ReadFile(Path("summary.json"));
  EXPECT_EQ(summary["driver_received"], received);
  EXPECT_EQ(summary["samples_written"], written);
  EXPECT_EQ(summary["driver_lost"], lost);
  EXPECT_EQ(summary["left_in_ring"], left);
  EXPECT_EQ(summary["exit_status"], 3);
  EXPECT_EQ(summary["stopped_by"], "SIGQUIT");

  // The metadata names where the samples went missing.
  nlohmann::json meta =
      nlohmann::json::parse(ReadFile(Path("a.raw.sigmf-meta")), nullptr, false);
  ASSERT_TRUE(meta.is_object());
  EXPECT_EQ(meta["global"]["kvqusb:lost_samples"], lost);
  EXPECT_EQ(meta["global"]["core:dataset"], "a.raw");
  ASSERT_GE(meta["annotations"].size(), 1u);
  const std::vector<int16_t> samples = ReadRaw(Path("a.raw"));
  for (const auto &gap : meta["annotations"]) {
    EXPECT_EQ(gap["core:label"], "gap");
    const uint64_t at = gap["core:sample_start"];
    ASSERT_GT(at, 0u);
    ASSERT_LT(at, samples.size());
    EXPECT_NE(static_cast<uint16_t>(samples[at]), static_cast<uint16_t>(samples[at - 1] + 1))
        << "no break in the counter where the metadata says samples were lost";
  }
}

TEST_F(CliTest, VerifyOnlyChecksTheCounterSignal) {
  Outcome sine = RunOn("gen=1,signal=sine,pace=free",
                       {"record", "-o", Path("a.raw"), "--samples", "200000", "--verify"});
  ASSERT_EQ(sine.status, 0) << sine.err;
  EXPECT_EQ(Field(sine.err, "Verify"),
            "not done: the first buffer is not the counter signal "
            "(KVQUSB_SIMULATE=signal=counter)");
  nlohmann::json summary;
  Outcome json = RunOn("gen=1,signal=sine,pace=free",
                       {"record", "-o", Path("b.raw"), "--samples", "1000", "--verify", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  summary = JsonSummary(json.err);
  ASSERT_TRUE(summary.is_object()) << json.err;
  EXPECT_TRUE(summary["verify"].is_null());
  EXPECT_EQ(json.err.find("Samples written:"), std::string::npos) << "--json replaces the text";
  EXPECT_EQ(summary["samples_written"], 1000);
  EXPECT_EQ(summary["lost_samples"], 0);
  EXPECT_EQ(summary["exit_status"], 0);
}

TEST_F(CliTest, TimeAndCountsAreExactAndWrittenAsPeopleWriteThem) {
  struct Case {
    std::vector<std::string> args;
    uint64_t samples;
  };
  // A V1.x buffer at 100 kHz is 6262 samples: every limit trims one.
  const std::vector<Case> cases = {
      {{"--time", "0.01"}, 1000},
      {{"--time", "10ms"}, 1000},
      {{"--time", "0.01", "--frame", "2"}, 1000},  // 500 frames of 50 kHz per channel
      {{"--time", "1e-5", "--rate", "44.1k"}, 1},  // round(0.44) frames, at least one
      {{"--samples", "2.5k"}, 2500},
      {{"--samples", "1e4"}, 10000},
      {{"--samples", "1Ki"}, 1024},
      {{"--buffers", "2", "--buffer", "1k", "--packet", "100"}, 2000},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"record", "-o", "-", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = RunOn("gen=1,signal=counter,pace=free", args);
    ASSERT_EQ(outcome.status, 0) << ::testing::PrintToString(c.args) << outcome.err;
    EXPECT_EQ(outcome.out.size(), 2 * c.samples) << ::testing::PrintToString(c.args);
  }
  Outcome bad = RunOn("gen=1", {"record", "-o", "-", "--samples", "1.5"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("'1.5' is not a whole number"), std::string::npos) << bad.err;
}

TEST_F(CliTest, ParamsExplainsWhatTheCardWillReallyDo) {
  Outcome too_big = RunOn("gen=2", {"params", "--rate", "24M"});
  EXPECT_EQ(too_big.status, 1);
  EXPECT_NE(too_big.err.find("what fits: --stream-flags 0x04 (bit 2 halves the stream), or "
                             "--rate 12M"),
            std::string::npos)
      << too_big.err;
  Outcome frame_two = RunOn("gen=2", {"params", "--rate", "12M", "--frame", "2"});
  EXPECT_EQ(frame_two.status, 1);
  EXPECT_NE(frame_two.err.find("--stream-flags 0x04"), std::string::npos) << frame_two.err;
  EXPECT_NE(frame_two.err.find("--rate 6M"), std::string::npos) << frame_two.err;
  EXPECT_NE(frame_two.err.find("--frame 1"), std::string::npos) << frame_two.err;

  // Halved, the stream fills a buffer half as often as BufferRate says.
  Outcome halved =
      RunOn("gen=2", {"params", "--rate", "24M", "--stream-flags", "0xff", "--json"});
  ASSERT_EQ(halved.status, 0) << halved.err;
  EXPECT_EQ(JsonValue(halved.out, "stream_buffer_rate"), "11.444091796875");
  EXPECT_EQ(JsonValue(halved.out, "buffer_rate"), "22.88818359375");  // the library's
  Outcome text = RunOn("gen=2", {"params", "--rate", "24M", "--stream-flags", "4"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(Field(text.out, "Buffer rate"),
            "11.444091796875 buffers/s (the stream's; the library's BufferRate says "
            "22.88818359375)");
  EXPECT_EQ(JsonValue(halved.out, "stream_flags"), "247");
  EXPECT_NE(halved.err.find("warning: stream flags 0xff became 0xf7"), std::string::npos)
      << halved.err;
}

// --- record: files that stay valid ---

// Each format cut short by a file-size limit: kept as FILE.partial, which
// its readers accept, holding the samples the summary reports.
TEST_F(CliTest, AWriteErrorLeavesEveryFormatReadable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // FLAC packs the counter into next to nothing: it gets noise.
  const std::vector<Case> cases = {
      {"a.raw", {"--frame", "2"}},
      {"a.csv", {"--frame", "2"}},
      {"a.wav", {"--frame", "4", "--rate", "40k"}},
      {"a.flac", {"--frame", "2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bool flac = c.name == "a.flac";
    ChildOptions options = OnCard(flac ? "gen=1,pace=free,signal=noise"
                                       : "gen=1,pace=free,signal=counter");
    options.file_size_limit = 150001;  // an odd size, inside a frame and a row
    std::vector<std::string> args{"record", "-o", Path(c.name), "--samples", "2M"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = Child(args, options).Wait();
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    const fs::path partial = Path(c.name + ".partial");
    EXPECT_FALSE(fs::exists(Path(c.name)));
    ASSERT_TRUE(fs::exists(partial)) << outcome.err;
    const uint64_t kept = LeadingNumber(Field(outcome.err, "Samples written"));
    EXPECT_GT(kept, 0u);
    EXPECT_NE(outcome.err.find("keeps " + std::to_string(kept) + " samples in " +
                               partial.string()),
              std::string::npos)
        << outcome.err;
    if (c.name == "a.raw") {
      std::vector<int16_t> samples = ReadRaw(partial);
      EXPECT_EQ(fs::file_size(partial) % 4, 0u) << "a torn frame";
      EXPECT_EQ(samples.size(), kept);
      EXPECT_EQ(FirstCounterBreak(samples), -1);
    } else if (c.name == "a.csv") {
      EXPECT_EQ(CounterCsvRows(partial, 2), static_cast<int64_t>(kept / 2));
      EXPECT_TRUE(ReadFile(partial).ends_with("\n"));
    } else if (c.name == "a.wav") {
      EXPECT_EQ(PythonWave(partial), "4 10000 " + std::to_string(kept / 4) + " 0\n");
    } else {
      Program test = RunProgram("flac -t -s " + partial.string());
      EXPECT_EQ(test.status, 0) << test.out;
      auto file = ReadSoundFile(partial);
      ASSERT_TRUE(file);
      EXPECT_EQ(static_cast<uint64_t>(file->info.frames) * 2, kept);
    }
  }
}

TEST_F(CliTest, AFullDiskKeepsFilesValidAndAnAlreadyFullOneLeavesNothing) {
  const fs::path disk = Path("disk");
  fs::create_directory(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno)
                 << "); the file-size limit cases stand in";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  for (const std::string name : {"a.flac", "a.csv", "a.wav"}) {
    SCOPED_TRACE(name);
    Outcome outcome = RunOn(name == "a.flac" ? "gen=1,pace=free,signal=noise"
                                             : "gen=1,pace=free,signal=counter",
                            {"record", "-o", disk / name, "--samples", "4M"});
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_NE(outcome.err.find("No space left on device"), std::string::npos) << outcome.err;
    const fs::path partial = disk / (name + ".partial");
    const uint64_t kept = LeadingNumber(Field(outcome.err, "Samples written"));
    EXPECT_GT(kept, 0u);
    if (name == "a.flac") {
      EXPECT_EQ(RunProgram("flac -t -s " + partial.string()).status, 0);
      auto file = ReadSoundFile(partial);
      ASSERT_TRUE(file);
      EXPECT_EQ(static_cast<uint64_t>(file->info.frames), kept);
    } else if (name == "a.csv") {
      EXPECT_EQ(CounterCsvRows(partial, 1), static_cast<int64_t>(kept));
    } else {
      EXPECT_EQ(PythonWave(partial), "1 100000 " + std::to_string(kept) + " 0\n");
    }
    fs::remove(partial);
  }
  // Full to the last byte: no file, not even an empty one, is left.
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  for (const std::string name : {"b.wav", "b.raw", "b.flac"}) {
    Outcome outcome =
        RunOn("gen=1,pace=free", {"record", "-o", disk / name, "--samples", "100000"});
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_FALSE(fs::exists(disk / name)) << name;
    EXPECT_FALSE(fs::exists(disk / (name + ".partial"))) << name;
    EXPECT_FALSE(fs::exists(disk / (name + ".part"))) << name;
  }
}

TEST_F(CliTest, AFailedRecordingNeverReplacesTheOldFile) {
  WriteFile(Path("a.wav"), "precious");
  ChildOptions options = OnCard("gen=1,pace=free,signal=counter");
  options.file_size_limit = 50000;
  Outcome outcome =
      Child({"record", "-o", Path("a.wav"), "--samples", "1M", "--force"}, options).Wait();
  EXPECT_EQ(outcome.status, 4) << outcome.err;
  EXPECT_EQ(ReadFile(Path("a.wav")), "precious");
  auto partial = ReadSoundFile(Path("a.wav.partial"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(static_cast<uint64_t>(partial->info.frames),
            LeadingNumber(Field(outcome.err, "Samples written")));
  // Nothing recorded at all (a limit below the header): no file is left.
  options.file_size_limit = 10;
  Outcome nothing = Child({"record", "-o", Path("b.wav"), "--samples", "1M"}, options).Wait();
  EXPECT_EQ(nothing.status, 4);
  EXPECT_FALSE(fs::exists(Path("b.wav")));
  EXPECT_FALSE(fs::exists(Path("b.wav.partial")));
}

TEST_F(CliTest, StopSignalsAndTheVisibleTemporaryFile) {
  for (int signal_number : {SIGHUP, SIGQUIT}) {
    fs::remove(trace());
    Child recording({"record", "-o", Path("s.raw"), "--force", "--rate", "1250"},
                    OnCard("gen=1,trace=" + trace()));
    WaitUntilRecording();
    std::this_thread::sleep_for(300ms);  // its first buffers (0.1 s each) are written
    recording.Signal(signal_number);
    Outcome outcome = recording.Wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Field(outcome.err, "Stopped by"), signal_number == SIGHUP ? "SIGHUP" : "SIGQUIT");
    EXPECT_TRUE(fs::exists(Path("s.raw")));
  }
  // While it runs, the recording is FILE.part, and a second recording to
  // the same file is refused; killed, it leaves FILE.part behind.
  fs::remove(trace());
  Child killed({"record", "-o", Path("k.raw"), "--rate", "1250"}, OnCard("gen=1,trace=" + trace()));
  WaitUntilRecording();
  EXPECT_TRUE(fs::exists(Path("k.raw.part")));
  Outcome second = RunOn("gen=1", {"record", "-o", Path("k.raw")});
  EXPECT_EQ(second.status, 4);
  EXPECT_NE(second.err.find("another recording is writing"), std::string::npos) << second.err;
  killed.Signal(SIGKILL);
  killed.Wait();
  EXPECT_TRUE(fs::exists(Path("k.raw.part")));
  EXPECT_FALSE(fs::exists(Path("k.raw")));
  Outcome next = RunOn("gen=1,pace=free", {"record", "-o", Path("k.raw"), "--samples", "10"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("warning: " + Path("k.raw.part").string() +
                          " is left from a recording that did not finish; it is kept"),
            std::string::npos)
      << next.err;
  EXPECT_TRUE(fs::exists(Path("k.raw.part"))) << "the stale file was deleted";
  EXPECT_EQ(ReadRaw(Path("k.raw")).size(), 10u);
}

// --- record: formats and metadata ---

TEST_F(CliTest, WavIsPlainPcmThatPythonReadsAndCarriesTags) {
  Outcome outcome = RunOn("gen=1,signal=counter,pace=free,serial=4321",
                          {"record", "-o", Path("a.wav"), "--rate", "44.1k", "--frame", "2",
                           "--samples", "20000"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string header = ReadFile(Path("a.wav")).substr(0, 80);
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<uint8_t>(header[56]) | static_cast<uint8_t>(header[57]) << 8, 1)
      << "format tag";
  EXPECT_EQ(PythonWave(Path("a.wav")), "2 22026 10000 0\n");
  SF_INFO info{};
  SNDFILE *sf = sf_open(Path("a.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  const char *comment = sf_get_string(sf, SF_STR_COMMENT);
  const char *date = sf_get_string(sf, SF_STR_DATE);
  ASSERT_NE(comment, nullptr);
  ASSERT_NE(date, nullptr);
  EXPECT_NE(std::string(comment).find("22026.431718061674 Hz"), std::string::npos) << comment;
  EXPECT_NE(std::string(comment).find("KVQ USB V1.x A/D card, firmware 1.0, serial 4321"),
            std::string::npos)
      << comment;
  EXPECT_TRUE(std::regex_match(date, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z")))
      << date;
  sf_close(sf);
}

TEST_F(CliTest, FlacPassesItsTestAndCarriesTags) {
  Outcome outcome = RunOn("gen=1,signal=counter,pace=free,serial=77",
                          {"record", "-o", Path("a.flac"), "--rate", "3000", "--samples", "5000"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(RunProgram("flac -t -s " + Path("a.flac").string()).status, 0);
  Program tags = RunProgram("metaflac --export-tags-to=- " + Path("a.flac").string());
  EXPECT_NE(tags.out.find("KVQUSB_SAMPLE_RATE=3000.3000300030003\n"), std::string::npos)
      << tags.out;
  EXPECT_NE(tags.out.find("KVQUSB_CARD=KVQ USB V1.x A/D card\n"), std::string::npos);
  EXPECT_NE(tags.out.find("KVQUSB_SERIAL=77\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(tags.out, std::regex("(^|\n)DATE=\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z\n")))
      << tags.out;
  Program samples = RunProgram("metaflac --show-total-samples " + Path("a.flac").string());
  EXPECT_EQ(samples.out, "5000\n");
}

// Every field SigMF 1.x requires of global, captures and annotations, with
// its type, and the data file's size.
void ExpectSigmf(const nlohmann::json &meta, uint64_t data_bytes, int channels, double rate) {
  ASSERT_TRUE(meta.is_object());
  const auto &global = meta["global"];
  ASSERT_TRUE(global.is_object());
  EXPECT_TRUE(global["core:datatype"].is_string());
  EXPECT_EQ(global["core:datatype"], "ri16_le");
  EXPECT_TRUE(global["core:version"].is_string());
  EXPECT_TRUE(std::regex_match(global["core:version"].get<std::string>(), std::regex("1\\.\\d+\\.\\d+")));
  EXPECT_TRUE(global["core:sample_rate"].is_number());
  EXPECT_EQ(global["core:sample_rate"].get<double>(), rate);
  EXPECT_TRUE(global["core:num_channels"].is_number_unsigned());
  EXPECT_EQ(global["core:num_channels"], channels);
  EXPECT_TRUE(global["core:hw"].is_string());
  ASSERT_TRUE(meta["captures"].is_array());
  ASSERT_GE(meta["captures"].size(), 1u);
  for (const auto &capture : meta["captures"]) {
    EXPECT_TRUE(capture["core:sample_start"].is_number_unsigned());
  }
  EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
  EXPECT_TRUE(std::regex_match(meta["captures"][0]["core:datetime"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d+Z")));
  ASSERT_TRUE(meta["annotations"].is_array());
  for (const auto &annotation : meta["annotations"]) {
    EXPECT_TRUE(annotation["core:sample_start"].is_number_unsigned());
  }
  EXPECT_EQ(data_bytes % (2u * static_cast<unsigned>(channels)), 0u);
}

TEST_F(CliTest, SigmfRecordingHasTheDataAndItsMetadata) {
  Outcome outcome = RunOn("gen=1,signal=counter,pace=free,serial=99",
                          {"record", "-o", Path("rec.sigmf-meta"), "--rate", "3000", "--frame",
                           "2", "--samples", "3000"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"rec.sigmf-data", "rec.sigmf-meta"}));
  nlohmann::json meta = nlohmann::json::parse(ReadFile(Path("rec.sigmf-meta")), nullptr, false);
  ExpectSigmf(meta, fs::file_size(Path("rec.sigmf-data")), 2, 3000.3000300030003 / 2);
  EXPECT_EQ(fs::file_size(Path("rec.sigmf-data")), 2u * 3000u);
  EXPECT_EQ(FirstCounterBreak(ReadRaw(Path("rec.sigmf-data"))), -1);
  EXPECT_EQ(meta["global"]["core:hw"], "KVQ USB V1.x A/D card, firmware 1.0, serial 99");
  EXPECT_TRUE(meta["annotations"].empty()) << "a gap where nothing was lost";
  // --format sigmf with a bare name; --meta beside a WAV names it.
  Outcome bare = RunOn("gen=2,pace=free",
                       {"record", "-o", Path("b"), "--format", "sigmf", "--samples", "100"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  ExpectSigmf(nlohmann::json::parse(ReadFile(Path("b.sigmf-meta")), nullptr, false),
              fs::file_size(Path("b.sigmf-data")), 1, 6e6);
  Outcome beside = RunOn("gen=1,pace=free", {"record", "-o", Path("c.wav"), "--samples", "100",
                                             "--meta"});
  ASSERT_EQ(beside.status, 0) << beside.err;
  nlohmann::json wav_meta = nlohmann::json::parse(ReadFile(Path("c.wav.sigmf-meta")), nullptr, false);
  ExpectSigmf(wav_meta, 200, 1, 100000);
  EXPECT_EQ(wav_meta["global"]["core:dataset"], "c.wav");
  EXPECT_EQ(wav_meta["captures"][0]["core:header_bytes"], 80);
  EXPECT_EQ(80u + 200u + wav_meta["global"]["core:trailing_bytes"].get<uint64_t>(),
            fs::file_size(Path("c.wav")));
}

// --- The command line ---

TEST_F(CliTest, AnUnknownCommandIsNamedWithTheCommands) {
  Outcome outcome = Run({"frobnicate"}, NoCard());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(outcome.err.starts_with("kvqusb: unknown command 'frobnicate'\nCommands: info, "
                                      "list, params, record"))
      << outcome.err;
  Outcome after_option = Run({"--simulate=gen=1", "frobnicate", "--help"}, NoCard());
  EXPECT_EQ(after_option.status, 2);
  EXPECT_NE(after_option.err.find("unknown command 'frobnicate'"), std::string::npos);
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
