// fork() while the library streams from a card on the (emulated) USB bus.
// libusb does not support fork: a child that stopped, cancelled or reaped
// through the parent's device handle would stop the parent's acquisition,
// and a child that waited for the parent's event thread would hang. So a
// child does no USB I/O and joins no thread, whether it exits, _exits or
// execs; it lets go of its copies of the library's descriptors at the fork;
// and when it calls the library, it starts afresh, as a process that just
// loaded it (the parent has the library loaded: its search answers 2).
//
// Only here, on the emulated USB card: on the simulated card the child does
// no USB I/O, so it would prove nothing. Not under the thread sanitizer,
// which does not support fork() in a process with threads.
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/firmware_protocol.h"
#include "usb_fixture.h"

// The leak checker of an address-sanitizer build runs at every exit, also a
// forked child's: there, what the parent's other threads (the emulated
// bus's) hold looks leaked, as their stacks are not in the child. What the
// child leaves is not what these tests measure.
namespace {
const pid_t test_process = getpid();
}  // namespace
extern "C" int __lsan_is_turned_off() { return getpid() != test_process; }

namespace kvq::usbtest {
namespace {

size_t CountOpcode(const std::vector<std::vector<uint8_t>> &commands, uint8_t opcode) {
  return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [&](const auto &c) {
    return c.size() >= 2 && c[1] == opcode;
  }));
}

// What a child does right after the fork.
enum class ChildEnd { kExit, kUnderscoreExit, kExec };

class ForkTest : public UsbTest {
 protected:
  // The first generation at 500 kHz in buffers of 65536 samples.
  void StartRun() {
    emulated_ = &Plug(kV1, true, 2);
    lib_ = &Load();
    ASSERT_EQ(lib_->InitCard(&card_), ResOk);
    card_.SamplingFrequency = 500000;
    card_.FrameLength = 1;
    card_.PacketSize = 512;
    card_.BufferLength = 65536;
    ASSERT_EQ(lib_->SetParameters(&card_), ResOk);
    ASSERT_EQ(lib_->StartAcquisition(&card_), ResOk);
    buffer_.resize(card_.BufferLength);
    ReadBuffers(2);
  }

  void ReadBuffers(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(lib_->GetBuf(buffer_.data()), ResOk);
      ASSERT_TRUE(check_.Buffer(buffer_.data(), card_.BufferLength, false));
    }
  }

  // Reads buffers until the child ended (at most `seconds`); its wait status.
  int ReadUntilEnded(pid_t child, double seconds) {
    int status = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (waitpid(child, &status, WNOHANG) != child) {
      if (std::chrono::steady_clock::now() > until) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child did not end";
        return -1;
      }
      ReadBuffers(1);
      if (::testing::Test::HasFatalFailure()) return -1;
    }
    return status;
  }

  // The parent's run ends: every sample arrived, none was lost, and the
  // card heard exactly one stop, the parent's.
  void StopAndCheck() {
    ReadBuffers(2);
    ASSERT_EQ(lib_->StopAcquisition(&card_), ResOk);
    EXPECT_EQ(Value(card_.CardCount2), 0u);
    EXPECT_EQ(Value(card_.DriverCount2), 0u);
    EXPECT_EQ(emulated_->packets_dropped(), 0u);
    EXPECT_EQ(Value(card_.CardCount1), emulated_->packets_at_stop() * card_.PacketSize);
    EXPECT_GE(Value(card_.DriverCount1), check_.checked());
    std::vector<std::vector<uint8_t>> commands = emulated_->commands();
    EXPECT_EQ(CountOpcode(commands, CMD_STOP), 1u);
    EXPECT_EQ(CountOpcode(commands, CMD_FINISH), 1u);
  }

  EmulatedCard *emulated_ = nullptr;
  kvq::testing::LoadedLibrary *lib_ = nullptr;
  CardRecord card_{};
  std::vector<int16_t> buffer_;
  CounterCheck check_;
};

TEST_F(ForkTest, AChildThatExitsExecsOrEndsSaysNothingToTheCardAndTheParentLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  for (ChildEnd end : {ChildEnd::kExit, ChildEnd::kUnderscoreExit, ChildEnd::kExec}) {
    SCOPED_TRACE(static_cast<int>(end));
    const size_t before = emulated_->commands().size();
    const auto forked = std::chrono::steady_clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // exit() runs the library's unload handler in the child, with the
      // parent's acquisition still marked as running.
      if (end == ChildEnd::kExit) std::exit(0);
      if (end == ChildEnd::kUnderscoreExit) _exit(0);
      execl("/bin/true", "true", static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = ReadUntilEnded(child, 10.0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - forked, std::chrono::seconds(2))
        << "the child ends at once";
    EXPECT_EQ(emulated_->commands().size(), before) << "the card heard the child";
    EXPECT_TRUE(emulated_->claimed()) << "the parent's claim stays";
  }
  StopAndCheck();
}

// A child forked while another thread of the parent is inside an export
// (waiting in a buffer request): the export lock is free in the child, which
// starts afresh and is told, as any second process is, that another process
// has the library (2); it does not touch the parent's card.
TEST_F(ForkTest, AChildForkedDuringAnExportCallsTheLibraryWithoutDeadlock) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  // The reader spends nearly all its time inside KVQUSB_GetBuf, which waits
  // about 131 ms for each buffer.
  std::thread reader([&] {
    std::vector<int16_t> own(card_.BufferLength);
    while (!stop) {
      if (lib_->GetBuf(own.data()) != ResOk) ++failures;
      ++reads;
    }
  });
  while (reads < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside the next GetBuf
  const size_t before = emulated_->commands().size();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CardRecord fresh{};
    ResultCode init = lib_->InitCard(&fresh);
    ResultCode stop_result = lib_->StopAcquisition(&fresh);
    // 2: the parent has the library loaded; 1: nothing located here.
    _exit(init == ResOtherProcess && stop_result == ResNotConnected ? 0 : 10 + init);
  }
  int status = -1;
  bool ended = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 10.0);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  stop = true;
  reader.join();
  ASSERT_TRUE(ended) << "the child deadlocked";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's InitCard answered " << WEXITSTATUS(status) - 10;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(emulated_->commands().size(), before) << "the card heard the child";
  ASSERT_EQ(lib_->StopAcquisition(&card_), ResOk);
  EXPECT_EQ(Value(card_.CardCount2), 0u);
  EXPECT_EQ(Value(card_.DriverCount2), 0u);
}

// Python's os.fork() and sys.exit() in the child of a reading loop, as a
// daemonising script or multiprocessing does it: the same program as a
// client would write it, on the emulated bus.
TEST_F(ForkTest, PythonsForkAndSysExitLeaveTheRunAlone) {
  EmulatedCard &emulated = Plug(kV1, true, 2);
  const std::string script = scratch() + "/fork.py";
  std::ofstream(script) << R"(
import os, sys, time
import numpy as np
import kvqusb

card = kvqusb.open()
parameters = card.configure(rate=500000, packet=512, buffer=65536)
next_sample = 0
def check(block):
    global next_sample
    samples = block.reshape(-1).view(np.uint16)
    expected = (np.arange(samples.size, dtype=np.int64) + next_sample) % 65536
    assert np.array_equal(samples, expected), "a sample out of order"
    next_sample += samples.size

with card.acquire() as run:
    blocks = iter(run)
    check(next(blocks))
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    forked = time.monotonic()
    while True:
        check(next(blocks))
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            break
        assert time.monotonic() - forked < 10, "the child did not end"
    assert os.waitstatus_to_exitcode(status) == 0
    ended = time.monotonic() - forked
    assert ended < 2, "the child's exit took %.1f s" % ended
    for _ in range(2):
        check(next(blocks))
counters = run.counters
assert counters.card_dropped == 0 and counters.driver_lost == 0, counters
assert run.lost == 0
print("ok", next_sample, round(ended, 3))
)";
  const std::string out = scratch() + "/out", err = scratch() + "/err";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An address-sanitizer build of the library in an interpreter that is
    // none: no leak check at the exits (the forked child's would count the
    // parent's threads' memory, above).
    PrepareChild(out, err, "verify_asan_link_order=0:detect_leaks=0");
    setenv("PYTHONPATH", KVQUSB_PYTHON_PATH, 1);
    setenv("KVQUSB_LIBRARY", KVQUSB_LIBRARY_PATH, 1);
    execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = -1;
  bool ended = Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60.0);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::stringstream printed, errors;
  printed << std::ifstream(out).rdbuf();
  errors << std::ifstream(err).rdbuf();
  ASSERT_TRUE(ended) << "the script did not end";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << errors.str() << printed.str();
  EXPECT_EQ(printed.str().rfind("ok ", 0), 0u) << printed.str();
  std::vector<std::vector<uint8_t>> commands = emulated.commands();
  EXPECT_EQ(CountOpcode(commands, CMD_STOP), 1u) << "only the parent stops the card";
  EXPECT_EQ(CountOpcode(commands, CMD_FINISH), 1u);
  EXPECT_EQ(emulated.packets_dropped(), 0u);
}

}  // namespace
}  // namespace kvq::usbtest
