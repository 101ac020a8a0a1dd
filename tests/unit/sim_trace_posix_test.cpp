// The trace: one line per open, close and device-control request, appended
// to the file the `trace` setting names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/small_files.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "sim/trace_file.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

// These tests drive a simulated card through its pipes while a trace is attached to the host, then
// read the trace file back and compare it line by line. Expected text is spelled out in full, so a
// change of the trace format shows up here. The later tests open trace files directly, to check
// appending, file mode and the refusal of links and FIFOs, and to run writes into conditions that
// would normally raise a signal. A trace records only what happens after it is attached, so where
// each test calls the helper decides which lines it expects.
class SimTraceTest : public SimCardTest {
 protected:
  SimTraceTest() : file_(marker_dir_ + "/trace") {}

  void StartTrace() {
    auto trace = sim::TraceFile::Open(file_, &why_);
    ASSERT_NE(trace, nullptr);
    host_->SetTrace(trace);
  }

  // Reads the whole file afresh on each call. A trailing fragment without a newline would also
  // come back as an element, so the comparisons notice half-written lines.
  std::vector<std::string> Lines() {
    std::ifstream in(file_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string HandleText(Handle handle) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", handle);
    return text;
  }

  std::string file_;
  std::string why_;
};

TEST_F(SimTraceTest, OpenRequestAndCloseLines) {
  sim::SimulatedCard &card = AddCard(2);
  StartTrace();
  ASSERT_TRUE(OpenPipes(card));
  Handle missing = platform_->CreateFile((card.path() + "\\PIPE07").c_str(), 0);
  EXPECT_EQ(missing, nullptr);

  // One array serves as input and output, so the trace has to capture the input before the answer
  // overwrites it. In memory order 0x11223344 reads 44332211 on a little-endian host.
  uint32_t words[2] = {0x11223344, 0};
  ASSERT_EQ(Control(0, IOCTL_GET_INFO, words, 8, words, 8), 0u);
  ASSERT_EQ(Write({PacketMarker, CMD_WRITE_PORT, 0xAB}), 0u);
  uint8_t reply[64];
  ASSERT_EQ(Control(1, IOCTL_READ_REPLY, nullptr, 0, reply, 64), 0u);
  // The read before this one took the single reply byte, so this one fails, and its trace line
  // carries the error number in place of a byte count.
  EXPECT_EQ(Control(1, IOCTL_READ_REPLY, nullptr, 0, reply, 64), kErrorIoDevice);
  EXPECT_EQ(Control(1, 0x222000, nullptr, 0, nullptr, 0), 1u);
  std::string pipe0 = HandleText(pipes_[0]);
  ClosePipes();

  std::vector<std::string> lines = Lines();
  // Three opens, one failed open, five requests and three closes make twelve.
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 0; i < 3; ++i) {
    std::string start = "open " + card.path() + "\\PIPE0" + std::to_string(i) + " ok ";
    ASSERT_EQ(lines[i].rfind(start, 0), 0u) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i].substr(start.size()), std::regex("0x[0-9a-f]+")))
        << lines[i];
  }
  EXPECT_EQ(lines[3], "open " + card.path() + "\\PIPE07 error 2");
  EXPECT_EQ(lines[4], "PIPE00 IOCTL_GET_INFO in=4433221100000000 out=004d495301000000 ok 8");
  EXPECT_EQ(lines[5], "PIPE00 IOCTL_WRITE_COMMAND in=5a03ab out= ok 0");
  EXPECT_EQ(lines[6], "PIPE01 IOCTL_READ_REPLY in= out=00 ok 1");
  EXPECT_EQ(lines[7], "PIPE01 IOCTL_READ_REPLY in= out= error 1117");
  EXPECT_EQ(lines[8], "PIPE01 IOCTL_0x00222000 in= out= error 1") << "a code of no name";
  EXPECT_EQ(lines[9], "close " + pipe0);
  EXPECT_EQ(lines[10].rfind("close 0x", 0), 0u);
  EXPECT_EQ(lines[11].rfind("close 0x", 0), 0u);
}

TEST_F(SimTraceTest, BufferRequestsShowAtMostSixtyFourBytes) {
  sim::CardSettings settings;
  settings.signal = sim::Signal::kCounter;
  settings.pace = sim::Pace::kFree;
  sim::SimulatedCard &card = AddCard(settings);
  ASSERT_TRUE(OpenPipes(card));
  ASSERT_EQ(BeginStream(16384), 0u);
  ASSERT_EQ(Write({PacketMarker, CMD_START_STREAM}), 0u);
  // Attached only after the stream has started, so the buffer read is the sole line in the file.
  StartTrace();
  std::vector<uint8_t> buffer;
  ASSERT_EQ(ReadBuffer(&buffer), 0u);

  std::string counter;
  // 64 bytes are 32 counter words, low byte first: word 10 appears as 0a00. The count at the end
  // of the line still gives the full 16384 * 2 = 32768 bytes.
  for (int n = 0; n < 32; ++n) {
    char word[5];
    std::snprintf(word, sizeof word, "%02x00", n);
    counter += word;
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"PIPE02 IOCTL_READ_BUFFER in= out=" + counter +
                                              " ok 32768"});
}

TEST_F(SimTraceTest, FileIsAppendedToAndLinksAreRefused) {
  std::ofstream(file_) << "kept\n";
  StartTrace();
  AddCard(2);
  EXPECT_EQ(platform_->CreateFile("sim:5:nothing", 0), nullptr);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"kept", "open sim:5:nothing error 2"}));

  // A new file is made readable by everyone, writable by its owner.
  std::string fresh = marker_dir_ + "/fresh";
  // With the mask cleared, the mode seen is the one the open asked for. A usual mask of 022 would
  // turn 0666 into 0644 as well and hide the difference.
  mode_t mask = ::umask(0);
  auto created = sim::TraceFile::Open(fresh, &why_);
  ::umask(mask);
  ASSERT_NE(created, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // The link points to an existing regular file, so the refusal can only be due to the link
  // itself.
  std::string link = marker_dir_ + "/link";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  EXPECT_EQ(sim::TraceFile::Open(link, &why_), nullptr);
}

// The trace never harms the client: what is no regular file is refused
// before it is opened (a FIFO would hang the open, or raise SIGPIPE once its
// reader left), and the trace ends quietly at the file-size limit instead of
// raising SIGXFSZ.
TEST_F(SimTraceTest, NeverRaisesASignalInTheClient) {
  // SIGPIPE and SIGXFSZ at their defaults: either one would end this test.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);

  std::string fifo = marker_dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Non-blocking, because a plain read-only open of a FIFO waits for a writer.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(sim::TraceFile::Open(fifo, &why_), nullptr) << "a FIFO with a reader";
  EXPECT_EQ(why_, "is not a regular file (a FIFO)");
  ::close(reader);
  EXPECT_EQ(sim::TraceFile::Open(fifo, &why_), nullptr) << "a FIFO nobody reads";

  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  auto trace = sim::TraceFile::Open(file_, &why_);
  ASSERT_NE(trace, nullptr);
  struct rlimit small = limit;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard one again
  // afterwards.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string line(29, 'x');  // 30 bytes with its newline
  // Three lines fill 90 of the 100 bytes. The fourth has room for only 10 of its 30, and no such
  // fragment may remain in the file.
  for (int i = 0; i < 5; ++i) trace->Line(line);
  // Kept in a variable so that the check runs after the limit is restored: the limit covers the
  // whole process, including test output redirected to a file.
  bool tracing = trace->tracing();
  ::setrlimit(RLIMIT_FSIZE, &limit);
  EXPECT_FALSE(tracing) << "the trace ends at the limit";
  EXPECT_EQ(Lines(), std::vector<std::string>(3, line)) << "whole lines up to the limit";
  // There is room again by now, so an unchanged file shows that the end is permanent.
  trace->Line(line);
  EXPECT_EQ(Lines().size(), 3u) << "an ended trace stays ended";

  // The writes themselves: to a pipe whose reader left, and past the limit.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  EXPECT_FALSE(kvq::WriteAll(ends[1], "lost"));
  ::close(ends[1]);
  // The file already holds 90 bytes, so with a limit of 1 an append starts beyond it and cannot
  // write even one byte.
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  small.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool wrote = kvq::WriteAll(fd, "beyond the limit");
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::close(fd);
  EXPECT_FALSE(wrote);
  // A signal that was blocked during the write but not consumed would still be pending here, and
  // would strike once unblocked.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE is left for the client";
  EXPECT_FALSE(sigismember(&pending, SIGXFSZ)) << "a SIGXFSZ is left for the client";
}

}  // namespace
}  // namespace kvq::testing
