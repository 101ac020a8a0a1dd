// The tool's reliability end to end: every output of a recording as safe as
// the recording itself, stops that stop while an output is blocked.
#ifdef KVQUSB_TOOL_PATH

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <cstdio>

#include "cli_support.h"

namespace {

using namespace kvqcli;

class CliReliabilityTest : public CliTest {};

TEST_F(CliReliabilityTest, EveryOutputOfARecordingIsMadeAsSafelyAsTheRecording) {
  struct Case {
    const char *name;
    std::vector<std::string> args;  // after "record"; {D} is the test's directory
    const char *refusal;            // part of what the tool says, or nullptr
  };
  const std::vector<Case> cases = {
      {"--json names the recording", {"-o", "{D}/big.wav", "--samples", "1M", "--json={D}/big.wav"},
       "the summary (--json={D}/big.wav) names the same file as the recording (-o {D}/big.wav)"},
      {"... also with --force over an older one",
       {"-o", "{D}/old.wav", "--samples", "1M", "--json={D}/old.wav", "--force"},
       "names the same file as the recording"},
      {"--json over an older file", {"-o", "{D}/b.wav", "--samples", "1k", "--json={D}/old.json"},
       "old.json exists; use --force to replace it"},
      {"--json through a symlink to an older file",
       {"-o", "{D}/b.wav", "--samples", "1k", "--json={D}/link.json"},
       "link.json exists; use --force to replace it"},
      {"--json names the recording by a symlink",
       {"-o", "{D}/old.wav", "--force", "--samples", "1k", "--json={D}/wav-link"},
       "names the same file as the recording"},
      {"--meta over an older file", {"-o", "{D}/m.raw", "--samples", "1k", "--meta"},
       "m.raw.sigmf-meta exists; use --force to replace it"},
      {"SigMF's metadata named by --json",
       {"-o", "{D}/rec.sigmf-data", "--samples", "1k", "--json={D}/rec.sigmf-meta"},
       "names the same file as the metadata"},
      {"--json on the recording's standard output",
       {"-o", "-", "--samples", "1k", "--json=/dev/stdout"}, "names the same file"},
  };
  auto fill = [this](std::string text) {
    for (size_t at; (at = text.find("{D}")) != std::string::npos;) {
      text.replace(at, 3, dir_.string());
    }
    return text;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(trace());
    WriteFile(Path("old.wav"), "precious wav");
    WriteFile(Path("old.json"), "precious json");
    WriteFile(Path("m.raw.sigmf-meta"), "precious meta");
    fs::remove(Path("link.json"));
    fs::remove(Path("wav-link"));
    fs::create_symlink("old.json", Path("link.json"));
    fs::create_symlink("old.wav", Path("wav-link"));
    std::vector<std::string> args{"record"};
    for (const auto &arg : c.args) args.push_back(fill(arg));
    Outcome outcome = RunOn("gen=1,pace=free,trace=" + trace(), args);
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_NE(outcome.err.find(fill(c.refusal)), std::string::npos) << outcome.err;
    EXPECT_EQ(Trace(), "") << "the card was touched for a recording that was refused";
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(ReadFile(Path("old.wav")), "precious wav");
    EXPECT_EQ(ReadFile(Path("old.json")), "precious json");
    EXPECT_EQ(ReadFile(Path("m.raw.sigmf-meta")), "precious meta");
    std::vector<std::string> files = Files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"link.json", "m.raw.sigmf-meta", "old.json",
                                               "old.wav", "wav-link"}));
  }

  // Allowed, the summary goes through the symlink to its target, which it
  // replaces as the recording replaces its own.
  Outcome forced = RunOn("gen=1,pace=free", {"record", "-o", Path("b.raw"), "--samples", "1k",
                                             "--json=" + Path("link.json").string(), "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(fs::is_symlink(Path("link.json")));
  nlohmann::json summary = nlohmann::json::parse(ReadFile(Path("old.json")), nullptr, false);
  EXPECT_EQ(summary["samples_written"], 1000) << ReadFile(Path("old.json"));
}

TEST_F(CliReliabilityTest, AFifoOutputNeverHoldsTheToolInItsOpen) {
  const fs::path fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody reads: the tool waits for a reader, but a stop signal ends the
  // wait (before, it hung in open until SIGKILL).
  const auto start = std::chrono::steady_clock::now();
  Child waiting({"record", "-o", Path("a.raw"), "--samples", "1k", "--json=" + fifo.string()},
                OnCard("gen=1,pace=free,trace=" + trace()));
  std::this_thread::sleep_for(300ms);
  waiting.Signal(SIGTERM);
  Outcome stopped = waiting.Wait(10s);
  EXPECT_EQ(stopped.status, 4) << stopped.err;
  EXPECT_NE(stopped.err.find("stopped while waiting for a program to read the FIFO"),
            std::string::npos)
      << stopped.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Trace(), "");
  EXPECT_FALSE(fs::exists(Path("a.raw.part")));

  // A reader that comes gets the summary.
  std::string read_back;
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    read_back = ReadFile(fifo);
  });
  Outcome summary = RunOn("gen=1,pace=free", {"record", "-o", Path("a.raw"), "--samples", "1k",
                                              "--json=" + fifo.string()});
  reader.join();
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(nlohmann::json::parse(read_back, nullptr, false)["samples_written"], 1000)
      << read_back;
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A reader that holds the FIFO open and takes nothing, or one that was
// stopped: the tool's write blocks, and a stop signal must still stop the
// card and end the run, in about kStopGrace (0.5 s) plus the card's stop.
// What the reader never took is counted as not written; the card lost
// nothing (its ring holds far more than the time the test takes).
TEST_F(CliReliabilityTest, EveryStopSignalStopsARecordingWhoseOutputIsBlocked) {
  struct Case {
    int signal_number;
    const char *name;
    bool stopped_consumer;  // else a reader that never reads
  };
  const std::vector<Case> cases = {{SIGINT, "SIGINT", false},
                                   {SIGTERM, "SIGTERM", false},
                                   {SIGHUP, "SIGHUP", true},
                                   {SIGQUIT, "SIGQUIT", true},
                                   {SIGTERM, "SIGTERM", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.stopped_consumer ? ", consumer stopped" : ", stalled"));
    const fs::path fifo = Path("fifo");
    fs::remove(fifo);
    fs::remove(trace());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = -1;
    pid_t consumer = -1;
    if (c.stopped_consumer) {
      consumer = fork();
      if (consumer == 0) {
        const int in = open(fifo.c_str(), O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        execlp("cat", "cat", static_cast<char *>(nullptr));
        _exit(127);
      }
    } else {
      reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
    }
    Child recording({"record", "-o", fifo.string(), "--format", "raw", "--quiet"},
                    OnCard("gen=2,trace=" + trace()));
    WaitUntilRecording();
    if (consumer > 0) {
      std::this_thread::sleep_for(200ms);  // it takes some first
      kill(consumer, SIGSTOP);
    }
    std::this_thread::sleep_for(500ms);  // the pipe fills; the write blocks
    const auto signalled = std::chrono::steady_clock::now();
    recording.Signal(c.signal_number);
    Outcome outcome = recording.Wait(20s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("%s while the output was blocked: stopped in %.3f s\n", c.name, seconds);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Field(outcome.err, "Stopped by"), c.name) << outcome.err;
    EXPECT_NE(Trace().find("IOCTL_STREAM_END"), std::string::npos) << "the card was not stopped";
    EXPECT_LT(seconds, 5.0) << "the stop took far longer than its grace";
    const uint64_t received = LeadingNumber(Field(outcome.err, "Driver received"));
    const uint64_t written = LeadingNumber(Field(outcome.err, "  written"));
    const uint64_t not_written = LeadingNumber(Field(outcome.err, "  not written"));
    const uint64_t lost = LeadingNumber(Field(outcome.err, "  lost"));
    const uint64_t left = LeadingNumber(Field(outcome.err, "  left in ring"));
    EXPECT_GT(not_written, 0u) << outcome.err;
    EXPECT_EQ(lost, 0u) << "what the output did not take was counted as lost\n" << outcome.err;
    EXPECT_EQ(received, written + not_written + lost + left) << outcome.err;
    EXPECT_NE(outcome.err.find("counted as not written"), std::string::npos) << outcome.err;
    if (reader >= 0) {
      // What reached the pipe is what the summary says was written.
      uint64_t bytes = 0;
      char chunk[65536];
      for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) bytes += static_cast<uint64_t>(n);
      close(reader);
      EXPECT_EQ(bytes / 2, written);
    } else {
      kill(consumer, SIGKILL);
      waitpid(consumer, nullptr, 0);
    }
  }
}

// The marker holds its holder's one-line record and nothing else.
bool OnlyTheHoldersRecord(const fs::path &marker) {
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::regex_match(text, std::regex("kvqusb-marker pid=[0-9]+ program=[!-~]+\n"));
}

// The library opens its marker when the tool loads it; with standard
// output or error closed, that used to be descriptor 1 or 2, and the
// samples or the summary went into the marker file.
TEST_F(CliReliabilityTest, ClosedStandardStreamsNeverFeedTheMarker) {
  const std::string env = "KVQUSB_MARKER_DIR=" + dir_.string() +
                          " KVQUSB_SIMULATE=gen=1,pace=free,signal=counter ";
  const std::string tool = std::string(KVQUSB_TOOL_PATH) + " record ";
  const fs::path marker = Path("dllmemfileKVQUSB");
  // record -o - --samples 3M >&-: no standard output to write to.
  Program no_out = RunProgram("{ " + env + tool + "-o - --samples 3M 2>&1 >&-; echo status=$?; }");
  EXPECT_NE(no_out.out.find("status=4"), std::string::npos) << no_out.out;
  EXPECT_NE(no_out.out.find("cannot write -: Bad file descriptor"), std::string::npos)
      << no_out.out;
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_TRUE(OnlyTheHoldersRecord(marker)) << "the samples went into the marker";
  // 2>&-: the summary has nowhere to go, and the recording is whole.
  Program no_err = RunProgram("{ " + env + tool + "-o " + Path("a.raw").string() +
                              " --samples 3M 2>&-; echo status=$?; }");
  EXPECT_NE(no_err.out.find("status="), std::string::npos) << no_err.out;
  EXPECT_TRUE(OnlyTheHoldersRecord(marker)) << "the summary went into the marker";
  EXPECT_EQ(ReadRaw(Path("a.raw")).size(), 3000000u);
  EXPECT_EQ(FirstCounterBreak(ReadRaw(Path("a.raw"))), -1);
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
