// A second process beside a first one that has the library loaded, both on
// a simulated card, each a kvq_client on the built library: what the second
// one's KVQUSB_InitCard makes of the other-process marker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client_process.h"

namespace kvq::testing {
namespace {

// `record` with every identity field still zero: the call wrote nothing.
const char kUntouchedRecord[] =
    "record LibraryVersion=0x00000000 DriverInfo=0x00000000 FirmwareVersion=0x00000000 "
    "HighSpeed=0x00000000 MaxPacketSize=0 SerialNumber=0 PacketSize=0 "
    "EepromArea=0000000000000000000000000000000000000000000000000000000000000000";

class SecondProcess : public ::testing::Test {
 protected:
  SecondProcess() {
    UsePrivateMarker(dir_.path());
    setenv("KVQUSB_SIMULATE", "1", 1);  // every client gets a card of its own
  }
  ~SecondProcess() override { unsetenv("KVQUSB_SIMULATE"); }

  std::vector<std::string> Client(std::vector<std::string> commands) {
    commands.insert(commands.begin(), {KVQ_CLIENT_PATH, KVQUSB_LIBRARY_PATH});
    return commands;
  }
  std::string Signal(const std::string &name) { return dir_ / name; }

  ScratchDir dir_;
};

TEST_F(SecondProcess, IsRefusedWhileTheFirstHoldsTheLibraryAndProceedsAfterItUnloads) {
  // A initialises its card, then unloads the library on a signal but lives on.
  ClientProcess a(Client({"init", "touch", Signal("a-ready"), "wait-file", Signal("a-unload"),
                          "unload", "touch", Signal("a-unloaded"), "wait-file",
                          Signal("a-end")}));
  ASSERT_TRUE(WaitForFile(Signal("a-ready")));

  ClientProcess b(Client({"init", "record", "touch", Signal("b-refused"), "wait-file",
                          Signal("b-retry"), "init", "record", "touch", Signal("b-done"),
                          "wait-file", Signal("b-end")}));
  ASSERT_TRUE(WaitForFile(Signal("b-refused")));
  Touch(Signal("a-unload"));
  ASSERT_TRUE(WaitForFile(Signal("a-unloaded")));
  Touch(Signal("b-retry"));
  ASSERT_TRUE(WaitForFile(Signal("b-done")));

  // B's re-test made the marker anew: a third process is now the one refused.
  ClientProcess c(Client({"init"}));
  const std::vector<std::string> c_lines = c.Lines();
  Touch(Signal("a-end"));
  Touch(Signal("b-end"));
  const std::vector<std::string> a_lines = a.Lines();
  const std::vector<std::string> b_lines = b.Lines();

  ASSERT_EQ(a_lines.size(), 6u);
  EXPECT_EQ(a_lines[0], "init 0") << "A alone uses its card";
  EXPECT_EQ(a_lines[3], "unload 0");
  ASSERT_EQ(b_lines.size(), 8u);
  EXPECT_EQ(b_lines[0], "init 2") << "refused while A holds the library";
  EXPECT_EQ(b_lines[1], kUntouchedRecord) << "the refusal writes nothing";
  EXPECT_EQ(b_lines[4], "init 0") << "proceeds once A has unloaded it";
  EXPECT_NE(b_lines[5].find("FirmwareVersion=0x01000000"), std::string::npos) << b_lines[5];
  EXPECT_NE(b_lines[5].find("MaxPacketSize=512"), std::string::npos) << b_lines[5];
  EXPECT_NE(b_lines[5].find("SerialNumber=1 "), std::string::npos) << b_lines[5];
  EXPECT_EQ(c_lines, std::vector<std::string>{"init 2"});
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
}

TEST_F(SecondProcess, ThatLocatesItsCardThroughACommandSkipsTheRetest) {
  ClientProcess a(Client({"init", "touch", Signal("a-ready"), "wait-file", Signal("a-end")}));
  ASSERT_TRUE(WaitForFile(Signal("a-ready")));

  // A refused B, and a B that begins with the EEPROM read: the read opens the
  // pipes and so locates the card, and the next KVQUSB_InitCard goes ahead
  // although A still holds the library.
  ClientProcess refused_first(Client({"init", "readeep", "init", "init"}));
  ClientProcess reads_first(Client({"readeep", "init"}));
  const std::vector<std::string> refused_lines = refused_first.Lines();
  const std::vector<std::string> reads_lines = reads_first.Lines();
  Touch(Signal("a-end"));

  ASSERT_EQ(refused_lines.size(), 4u);
  EXPECT_EQ(refused_lines[0], "init 2");
  EXPECT_EQ(refused_lines[1].rfind("readeep 0 ", 0), 0u) << refused_lines[1];
  EXPECT_EQ(refused_lines[2], "init 0");
  EXPECT_EQ(refused_lines[3], "init 0") << "the card stays located";
  ASSERT_EQ(reads_lines.size(), 2u);
  EXPECT_EQ(reads_lines[0].rfind("readeep 0 ", 0), 0u) << reads_lines[0];
  EXPECT_EQ(reads_lines[1], "init 0");
  EXPECT_EQ(a.Wait(), 0);
}

TEST_F(SecondProcess, IsToldThePidAndProgramOfTheProcessThatHoldsTheLibrary) {
  ClientProcess a(Client({"pid", "init", "touch", Signal("a-ready"), "wait-file",
                          Signal("a-end")}));
  ASSERT_TRUE(WaitForFile(Signal("a-ready")));
  ClientProcess b(Client({"init", "holder"}));
  const std::vector<std::string> b_lines = b.Lines();
  Touch(Signal("a-end"));
  const std::vector<std::string> a_lines = a.Lines();

  ASSERT_EQ(a_lines.size(), 4u);
  const std::string a_pid = a_lines[0].substr(4);  // "pid N"
  ASSERT_EQ(b_lines.size(), 2u);
  EXPECT_EQ(b_lines[0], "init 2");
  EXPECT_EQ(b_lines[1], "holder 0 " + a_pid + " kvq_client|process " + a_pid + " (kvq_client)");
}

// A marker held by something that is not this library's recording holder:
// an older library (it records nothing), a record of a process that does not
// hold the marker, junk. Only a record whose PID really holds the marker is
// named. This test process holds the marker as the other program would.
struct ForeignMarker {
  const char *what;
  std::string content;  // "$PID" stands for this test's PID
  bool named;
};

class SecondProcessBesideAForeignHolder : public SecondProcess,
                                          public ::testing::WithParamInterface<ForeignMarker> {};

TEST_P(SecondProcessBesideAForeignHolder, NamesOnlyAHolderThatHoldsIt) {
  const ForeignMarker &c = GetParam();
  std::string content = c.content;
  const std::string self = std::to_string(getpid());
  if (size_t at = content.find("$PID"); at != std::string::npos) content.replace(at, 4, self);
  int fd = open(Signal("dllmemfileKVQUSB").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);

  ClientProcess b(Client({"init", "holder"}));
  const std::vector<std::string> lines = b.Lines();
  close(fd);
  ASSERT_EQ(lines.size(), 2u) << c.what;
  EXPECT_EQ(lines[0], "init 2") << c.what;
  EXPECT_EQ(lines[1], c.named ? "holder 0 " + self + " second_process|process " + self +
                                    " (second_process)"
                              : std::string("holder 0 0 |an unknown process"))
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Marker, SecondProcessBesideAForeignHolder,
    ::testing::Values(
        ForeignMarker{"an older library: nothing recorded", "", false},
        ForeignMarker{"a holder that holds it", "kvqusb-marker pid=$PID program=second_process\n",
                      true},
        ForeignMarker{"a PID that does not hold it", "kvqusb-marker pid=1 program=init\n", false},
        ForeignMarker{"a record cut short", "kvqusb-marker pid=$PID program=second_pro", false},
        ForeignMarker{"junk around the record",
                      "kvqusb-marker pid=$PID program=second_process\n rm -rf /\n", false},
        ForeignMarker{"a program name with control characters",
                      "kvqusb-marker pid=$PID program=a\x1b[2Jb\n", false},
        ForeignMarker{"a huge PID", "kvqusb-marker pid=99999999999999 program=x\n", false}),
    [](const ::testing::TestParamInfo<ForeignMarker> &param_info) {
      return "Case" + std::to_string(param_info.index);
    });

}  // namespace
}  // namespace kvq::testing
