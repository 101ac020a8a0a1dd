// A whole acquisition through the built library's C interface, the way a
// client runs one, on the simulated card with its counter signal: every
// sample must arrive once and in order, and the stop's counters must agree
// with what was read.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvqusb.h"
#include "loaded_library.h"

namespace kvq::testing {
namespace {

// CardRecord is byte-packed: its fields are compared as copies (uint32_t{...}),
// since gtest would bind them to references, and those may be misaligned.
// One client's buffer, from the library's own allocator.
class SampleBuffer {
 public:
  SampleBuffer(LoadedLibrary &lib, uint32_t samples) : lib_(lib), samples_(samples) {
    data_ = static_cast<uint16_t *>(lib_.AllocateMemBuf(&handle_, static_cast<int32_t>(samples)));
  }
  ~SampleBuffer() {
    if (handle_ != nullptr) lib_.FreeMemBuf(handle_);
  }
  SampleBuffer(const SampleBuffer &) = delete;
  SampleBuffer &operator=(const SampleBuffer &) = delete;

  uint16_t *data() { return data_; }
  uint32_t samples() const { return samples_; }

 private:
  LoadedLibrary &lib_;
  uint32_t samples_;
  void *handle_ = nullptr;
  uint16_t *data_ = nullptr;
};

// Follows the counter signal: sample n of the stream is n mod 65536.
class CounterCheck {
 public:
  // A buffer that follows the previous one without a gap; false at the first
  // sample that doesn't.
  bool Continues(const uint16_t *samples, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++next_) {
      if (samples[i] != next_) {
        mismatch_ = read_ + i;
        return false;
      }
    }
    read_ += count;
    return true;
  }
  // After an overrun the buffer starts wherever the driver resumed: how far
  // the counter jumped (mod 65536), when the rest of the buffer follows on.
  std::optional<uint16_t> Resumes(const uint16_t *samples, uint32_t count) {
    const auto jump = static_cast<uint16_t>(samples[0] - next_);
    next_ = samples[0];
    if (!Continues(samples, count)) return std::nullopt;
    return jump;
  }
  uint64_t read() const { return read_; }
  uint64_t mismatch() const { return mismatch_; }

 private:
  uint16_t next_ = 0;
  uint64_t read_ = 0;
  uint64_t mismatch_ = 0;
};

std::string TempPath(const std::string &what) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char &c : name) {
    if (c == '/') c = '_';
  }
  return ::testing::TempDir() + "kvqusb_" + name + "_" + std::to_string(getpid()) + "_" + what;
}

// Tests run as parallel processes; each keeps the machine-wide marker in a
// directory of its own, so that none sees another as a second client.
class PrivateMarkerDirectory {
 public:
  PrivateMarkerDirectory() {
    std::string pattern = ::testing::TempDir() + "kvqusb_marker_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateMarkerDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

void UsePrivateMarkerDirectory() {
  static const PrivateMarkerDirectory dir;
  ASSERT_FALSE(dir.path().empty()) << "mkdtemp";
  setenv("KVQUSB_MARKER_DIR", dir.path().c_str(), 1);
}

std::string SimulateSetting(int generation, const std::string &extra) {
  UsePrivateMarkerDirectory();
  return "gen=" + std::to_string(generation) + ",signal=counter," + extra;
}

// InitCard, SetOptimalAcqParameters (first generation from 100 kHz on one
// channel), SetParameters and StartAcquisition.
void StartRun(LoadedLibrary &lib, CardRecord &record, double first_generation_frequency) {
  ASSERT_TRUE(lib.loaded());
  record = CardRecord{};
  ASSERT_EQ(lib.InitCard(&record), ResOk);
  record.SamplingFrequency = first_generation_frequency;
  record.FrameLength = 1;
  ASSERT_EQ(lib.SetOptimalAcqParameters(&record), ResOk);
  ASSERT_EQ(lib.SetParameters(&record), ResOk);
  ASSERT_EQ(lib.StartAcquisition(&record), ResOk);
}

class EndToEndTest : public ::testing::TestWithParam<int> {};

TEST_P(EndToEndTest, EverySampleArrivesOnceAndInOrderAndTheCountersAgree) {
  const int generation = GetParam();
  LoadedLibrary lib(SimulateSetting(generation, "pace=free").c_str());
  CardRecord record{};
  ASSERT_NO_FATAL_FAILURE(StartRun(lib, record, 100000.0));
  SampleBuffer buffer(lib, record.BufferLength);
  ASSERT_NE(buffer.data(), nullptr);
  // At least a few wraps of the 16-bit counter on the first generation's
  // short buffers, and a few of the second generation's long ones.
  const uint32_t buffers = generation == 1 ? 48 : 4;
  CounterCheck counter;

  for (uint32_t b = 0; b < buffers; ++b) {
    ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk) << "buffer " << b;
    ASSERT_TRUE(counter.Continues(buffer.data(), buffer.samples()))
        << "buffer " << b << ", read sample " << counter.mismatch();
    if (b == buffers / 2) {
      // The data port is served during the run and leaves the stream alone.
      record.PortOutput = 0xA5;
      EXPECT_EQ(lib.WriteDataPort(&record), ResOk);
      const uint8_t block[3] = {1, 2, 3};
      EXPECT_EQ(lib.WriteNDataToPort(3, block, 1), ResOk);
      EXPECT_EQ(lib.ReadDataPort(&record), ResOk);
      // Still running: other calls are refused until the stop.
      EXPECT_EQ(lib.ReadEEPArea(&record), ResTransferStarted);
      EXPECT_EQ(lib.StartAcquisition(&record), ResTransferStarted);
    }
  }

  ASSERT_EQ(lib.StopAcquisition(&record), ResOk);
  const uint64_t read = counter.read();
  EXPECT_EQ(read, uint64_t{record.BufferLength} * buffers);
  // The card sent what was read, and perhaps part of the next buffer (it
  // sends whole transfers); the driver received just that.
  EXPECT_GE(uint32_t{record.CardCount1}, read);
  EXPECT_LT(uint32_t{record.CardCount1}, read + 128 * 1024);  // a transfer is at most 256 KiB
  EXPECT_EQ(uint32_t{record.DriverCount1}, uint32_t{record.CardCount1});
  EXPECT_EQ(uint32_t{record.CardCount2}, 0u);
  EXPECT_EQ(uint32_t{record.DriverCount2}, 0u);
  EXPECT_EQ(lib.GetBuf(buffer.data()), ResTransferNotStarted);
  EXPECT_EQ(lib.StopAcquisition(&record), ResTransferNotStarted);
}

// The driver's ring holds two buffers of about 62 ms; a reader that naps for
// 300 ms loses some, is told so once with 12, and then reads on from the
// oldest buffer the driver still holds. The counters account for the loss.
TEST(EndToEndOverrun, AReaderTooSlowForTheRingSeesTwelveAndTheLossInTheCounters) {
  LoadedLibrary lib(SimulateSetting(1, "pace=realtime,ring=2").c_str());
  CardRecord record{};
  ASSERT_NO_FATAL_FAILURE(StartRun(lib, record, 500000.0));
  ASSERT_EQ(uint32_t{record.BufferLength}, 31062u);  // 62 packets of 501 samples
  SampleBuffer buffer(lib, record.BufferLength);
  ASSERT_NE(buffer.data(), nullptr);
  CounterCheck counter;

  ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk);
  ASSERT_TRUE(counter.Continues(buffer.data(), buffer.samples()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(lib.GetBuf(buffer.data()), ResBufferOverwritten);
  // Read on until two buffers in a row follow each other. A machine too
  // busy to keep up may overrun again; each overrun is reported once.
  uint32_t jumps = 0;
  bool resuming = true;
  for (int in_a_row = 0, reads = 0; in_a_row < 2; ++reads) {
    ASSERT_LT(reads, 50);
    const ResultCode r = lib.GetBuf(buffer.data());
    if (r == ResBufferOverwritten) {
      resuming = true;
      in_a_row = 0;
      continue;
    }
    ASSERT_EQ(r, ResOk);
    if (resuming) {
      const std::optional<uint16_t> jump = counter.Resumes(buffer.data(), buffer.samples());
      ASSERT_TRUE(jump.has_value()) << "read sample " << counter.mismatch();
      jumps += *jump;
      resuming = false;
    } else {
      ASSERT_TRUE(counter.Continues(buffer.data(), buffer.samples()))
          << "read sample " << counter.mismatch();
    }
    ++in_a_row;
  }

  ASSERT_EQ(lib.StopAcquisition(&record), ResOk);
  EXPECT_GT(uint32_t{record.DriverCount2}, 0u);
  EXPECT_EQ(record.DriverCount2 % 65536u, jumps % 65536u);
  // Whole buffers were lost, and the driver received at least what was read
  // and what was lost.
  EXPECT_EQ(record.DriverCount2 % record.BufferLength, 0u);
  EXPECT_GE(uint64_t{record.DriverCount1}, counter.read());
  EXPECT_EQ(uint32_t{record.CardCount2}, 0u);
}

// --- Unloading during an acquisition ---

std::vector<std::string> ReadLines(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Contains(const std::string &line, const std::string &part) {
  return line.find(part) != std::string::npos;
}

// Index of the first line at or after `from` that holds every part, or -1.
long FindLine(const std::vector<std::string> &lines, size_t from,
              std::initializer_list<const char *> parts) {
  for (size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const char *part : parts) all = all && Contains(lines[i], part);
    if (all) return static_cast<long>(i);
  }
  return -1;
}

// Handles opened ("open <path> ok <handle>") and not closed ("close <handle>").
std::vector<std::string> HandlesLeftOpen(const std::vector<std::string> &lines) {
  std::map<std::string, int> open;
  for (const std::string &line : lines) {
    std::istringstream words(line);
    std::string verb, path, outcome, handle;
    words >> verb;
    if (verb == "open") {
      words >> path >> outcome >> handle;
      if (outcome == "ok") ++open[handle];
    } else if (verb == "close") {
      words >> handle;
      --open[handle];
    }
  }
  std::vector<std::string> left;
  for (const auto &[handle, count] : open) {
    if (count != 0) left.push_back(handle);
  }
  return left;
}

TEST(EndToEndUnload, UnloadingDuringAnAcquisitionStopsTheCardAndClosesEveryHandle) {
  for (int generation : {1, 2}) {
    SCOPED_TRACE(generation);
    const std::string trace = TempPath("trace" + std::to_string(generation));
    std::remove(trace.c_str());
    {
      LoadedLibrary lib(SimulateSetting(generation, "pace=free,trace=" + trace).c_str());
      CardRecord record{};
      ASSERT_NO_FATAL_FAILURE(StartRun(lib, record, 100000.0));
      SampleBuffer buffer(lib, record.BufferLength);
      ASSERT_EQ(lib.GetBuf(buffer.data()), ResOk);
    }  // the buffer is freed, then the library unloaded without a stop

    const std::vector<std::string> lines = ReadLines(trace);
    const long start = FindLine(lines, 0, {"IOCTL_WRITE_COMMAND", "in=5a0a "});
    ASSERT_GE(start, 0) << "no start command in " << trace;
    const long stop = FindLine(lines, static_cast<size_t>(start), {"IOCTL_WRITE_COMMAND", "in=5a0b "});
    ASSERT_GE(stop, 0) << "no CMD_STOP after the start";
    const long end = FindLine(lines, static_cast<size_t>(stop), {"PIPE02", "IOCTL_STREAM_END", " ok "});
    ASSERT_GE(end, 0) << "no stream end after CMD_STOP";
    const long finish = FindLine(lines, static_cast<size_t>(end), {"IOCTL_WRITE_COMMAND", "in=5a0c "});
    ASSERT_GE(finish, 0) << "no CMD_FINISH after the stream end";
    EXPECT_TRUE(HandlesLeftOpen(lines).empty()) << "handles left open in " << trace;
    std::remove(trace.c_str());
  }
}

// --- Which card KVQUSB_SIMULATE presents ---

// The simulated card reports a driver information word of its own; "0" and
// "off" switch it off, and a setting that does not parse presents no card
// (the library writes no log: the tool says what is wrong).
TEST(EndToEndSimulatedCard, IsRecognisableAndSwitchedOffByZeroOffOrABadSetting) {
  struct Case {
    const char *setting;
    ResultCode init;
  };
  const Case cases[] = {
      {"1", ResOk},           {"gen=1", ResOk},          {"0", ResNotConnected},
      {"off", ResNotConnected}, {"gne=1", ResNotConnected}, {"gen=2,colour=red", ResNotConnected},
  };
  UsePrivateMarkerDirectory();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    LoadedLibrary lib(c.setting);
    ASSERT_TRUE(lib.loaded());
    CardRecord record{};
    EXPECT_EQ(lib.InitCard(&record), c.init);
    if (c.init == ResOk) {
      EXPECT_EQ(uint32_t{record.DriverInfo}, KVQUSB_SIMULATED_DRIVER_INFO);
    }
  }
}

// --- A null record or buffer ---

// What each export answers for a null pointer, with no card located yet, with
// a card located and idle, and during an acquisition: the state tests answer
// first (1, 5, 7), the null test after them (8).
struct NullPointerCase {
  const char *name;
  std::function<ResultCode(LoadedLibrary &)> call;
  ResultCode no_card, idle, acquiring;
};
const NullPointerCase kNullPointerCases[] = {
    {"InitCard", [](LoadedLibrary &l) { return l.InitCard(nullptr); }, ResBadParameter,
     ResBadParameter, ResTransferStarted},
    {"SetSerialNo", [](LoadedLibrary &l) { return l.SetSerialNo(nullptr); }, ResNotConnected,
     ResBadParameter, ResTransferStarted},
    {"StartAcquisition", [](LoadedLibrary &l) { return l.StartAcquisition(nullptr); },
     ResNotConnected, ResBadParameter, ResTransferStarted},
    {"StopAcquisition", [](LoadedLibrary &l) { return l.StopAcquisition(nullptr); },
     ResNotConnected, ResTransferNotStarted, ResBadParameter},
    {"GetBuf", [](LoadedLibrary &l) { return l.GetBuf(nullptr); }, ResTransferNotStarted,
     ResTransferNotStarted, ResBadParameter},
    {"GetLastBuf", [](LoadedLibrary &l) { return l.GetLastBuf(nullptr); }, ResTransferNotStarted,
     ResTransferNotStarted, ResBadParameter},
    {"SetParameters", [](LoadedLibrary &l) { return l.SetParameters(nullptr); }, ResNotConnected,
     ResBadParameter, ResTransferStarted},
    {"SetOptimalAcqParameters",
     [](LoadedLibrary &l) { return l.SetOptimalAcqParameters(nullptr); }, ResNotConnected,
     ResBadParameter, ResTransferStarted},
    {"WriteDataPort", [](LoadedLibrary &l) { return l.WriteDataPort(nullptr); }, ResBadParameter,
     ResBadParameter, ResBadParameter},
    {"WriteNDataToPort", [](LoadedLibrary &l) { return l.WriteNDataToPort(5, nullptr, 1); },
     ResBadParameter, ResBadParameter, ResBadParameter},
    {"ReadDataPort", [](LoadedLibrary &l) { return l.ReadDataPort(nullptr); }, ResBadParameter,
     ResBadParameter, ResBadParameter},
    {"ReadRegisters", [](LoadedLibrary &l) { return l.ReadRegisters(nullptr); }, ResBadParameter,
     ResBadParameter, ResTransferStarted},
    {"WriteEEPArea", [](LoadedLibrary &l) { return l.WriteEEPArea(nullptr); }, ResBadParameter,
     ResBadParameter, ResTransferStarted},
    {"ReadEEPArea", [](LoadedLibrary &l) { return l.ReadEEPArea(nullptr); }, ResBadParameter,
     ResBadParameter, ResTransferStarted},
};

enum class ClientState { kNoCard, kIdle, kAcquiring };

TEST(EndToEndNullPointers, StateTestsAnswerFirstAndANullPointerTouchesNothing) {
  for (ClientState state : {ClientState::kNoCard, ClientState::kIdle, ClientState::kAcquiring}) {
    const char *state_name = state == ClientState::kNoCard ? "no card"
                             : state == ClientState::kIdle ? "idle"
                                                           : "acquiring";
    SCOPED_TRACE(state_name);
    const std::string trace = TempPath(std::string("trace_") + state_name);
    std::remove(trace.c_str());
    LoadedLibrary lib(SimulateSetting(2, "pace=free,trace=" + trace).c_str());
    ASSERT_TRUE(lib.loaded());
    CardRecord record{};
    if (state == ClientState::kIdle) {
      ASSERT_EQ(lib.InitCard(&record), ResOk);
    }
    if (state == ClientState::kAcquiring) {
      ASSERT_NO_FATAL_FAILURE(StartRun(lib, record, 0));
    }

    for (const NullPointerCase &c : kNullPointerCases) {
      const ResultCode expected = state == ClientState::kNoCard ? c.no_card
                                  : state == ClientState::kIdle ? c.idle
                                                                : c.acquiring;
      const size_t lines_before = ReadLines(trace).size();
      EXPECT_EQ(c.call(lib), expected) << c.name;
      EXPECT_EQ(ReadLines(trace).size(), lines_before) << c.name << " reached the card";
    }

    // The state is as the calls found it.
    switch (state) {
      case ClientState::kNoCard:
        EXPECT_EQ(lib.SetSerialNo(&record), ResNotConnected) << "a card was located";
        break;
      case ClientState::kIdle:
        EXPECT_EQ(lib.StopAcquisition(&record), ResTransferNotStarted);
        EXPECT_EQ(lib.ReadEEPArea(&record), ResOk);
        break;
      case ClientState::kAcquiring: {
        SampleBuffer buffer(lib, record.BufferLength);
        EXPECT_EQ(lib.GetBuf(buffer.data()), ResOk) << "the acquisition ended";
        EXPECT_EQ(lib.StopAcquisition(&record), ResOk);
        break;
      }
    }
    EXPECT_TRUE(HandlesLeftOpen(ReadLines(trace)).empty()) << "handles left open in " << trace;
    lib.Unload();
    std::remove(trace.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, EndToEndTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return "Generation" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace kvq::testing
