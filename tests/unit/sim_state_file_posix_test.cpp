// The simulated card's state file: what it keeps across processes, which
// paths it refuses, what a change that cannot be kept answers, and how two
// cards on one file merge their changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/firmware_protocol.h"
#include "driver/device_host.h"
#include "sim/card_files.h"
#include "sim/card_state_file.h"
#include "sim/environment.h"
#include "sim/firmware.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStatusIoError = 11;

std::string GoodState(const std::string &newline = "\n") {
  return "kvqusb-sim-state 1" + newline + "serial 77" + newline + "eeprom " +
         std::string(64, 'a') + newline + "port 3" + newline + "block 1 0102" + newline;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a path is, to show that a refused one was left exactly as it was.
struct PathSnapshot {
  bool exists = false;
  struct stat info {};
  std::string content;  // regular files only
  friend bool operator==(const PathSnapshot &a, const PathSnapshot &b) {
    return a.exists == b.exists && (!a.exists || (a.info.st_ino == b.info.st_ino &&
                                                  a.info.st_mode == b.info.st_mode &&
                                                  a.info.st_uid == b.info.st_uid &&
                                                  a.info.st_rdev == b.info.st_rdev &&
                                                  a.content == b.content));
  }
};
PathSnapshot Snapshot(const std::string &path) {
  PathSnapshot s;
  s.exists = ::lstat(path.c_str(), &s.info) == 0;
  if (s.exists && S_ISREG(s.info.st_mode)) s.content = ReadFile(path);
  return s;
}

class SimStateFileTest : public SimCardTest {
 protected:
  SimStateFileTest() : state_file_(marker_dir_ + "/card.state") {}
  ~SimStateFileTest() override { ::unsetenv("KVQUSB_SIMULATE"); }

  sim::CardSettings Settings(const std::string &state_file) const {
    sim::CardSettings settings;
    settings.generation = 1;
    settings.serial = 0xA1B2C3D4;
    settings.state_file = state_file;
    return settings;
  }

  // A card on `state_file` with its pipes open, as a client's session has it.
  sim::SimulatedCard &Card(const std::string &state_file) {
    ClosePipes();
    sim::SimulatedCard &card = AddCard(Settings(state_file));
    EXPECT_TRUE(OpenPipes(card));
    return card;
  }

  // Whether the library, started with this KVQUSB_SIMULATE, presents a card.
  bool Presented(const std::string &setting) {
    ::setenv("KVQUSB_SIMULATE", setting.c_str(), 1);
    driver::UsbDeviceHost host;
    sim::RegisterFromEnvironment(host, clock_);
    return host.HasBuses();
  }

  static Bytes Packet(uint8_t opcode, Bytes payload = {}) {
    Bytes packet{PacketMarker, opcode};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
  }

  // The reply's status byte (0xFFFF when no reply came).
  int Status(const Bytes &packet) {
    Bytes reply = Exchange(packet);
    return reply.empty() ? 0xFFFF : reply[0];
  }

  std::string state_file_;
};

// --- Paths the card refuses ---

struct HostilePath {
  const char *name;
  // Makes the thing at `path`; false when this machine cannot (not root).
  std::function<bool(const std::string &path, const std::string &dir)> make;
  const char *reason;   // in what the card says
  bool refused_as_trace;  // a regular file of any content is a fine trace
};

std::vector<HostilePath> HostilePaths() {
  return {
      {"symbolic link to a state file",
       [](const std::string &path, const std::string &dir) {
         WriteFile(dir + "/target", GoodState());
         return ::symlink((dir + "/target").c_str(), path.c_str()) == 0;
       },
       "is a symbolic link", true},
      {"dangling symbolic link",
       [](const std::string &path, const std::string &dir) {
         return ::symlink((dir + "/nowhere").c_str(), path.c_str()) == 0;
       },
       "is a symbolic link", true},
      {"FIFO without a writer or reader",
       [](const std::string &path, const std::string &) { return ::mkfifo(path.c_str(), 0644) == 0; },
       "is not a regular file (a FIFO)", true},
      {"directory",
       [](const std::string &path, const std::string &) { return ::mkdir(path.c_str(), 0755) == 0; },
       "is not a regular file (a directory)", true},
      {"socket",
       [](const std::string &path, const std::string &) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (path.size() >= sizeof address.sun_path) return false;
         path.copy(address.sun_path, path.size());
         bool made = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
         ::close(fd);
         return made;
       },
       "is not a regular file (a socket)", true},
      {"character device (a node of /dev/null)",
       [](const std::string &path, const std::string &) {
         return ::geteuid() == 0 && ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
       },
       "is not a regular file (a character device)", true},
      {"private file that is no state file",
       [](const std::string &path, const std::string &) {
         WriteFile(path, "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n");
         return ::chmod(path.c_str(), 0600) == 0;
       },
       "is not a state file of the simulated card", false},
      {"state file of another user",
       [](const std::string &path, const std::string &) {
         WriteFile(path, GoodState());
         return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user", false},
  };
}

TEST_F(SimStateFileTest, HostilePathsAreRefusedAndLeftAlone) {
  int index = 0;
  for (const HostilePath &hostile : HostilePaths()) {
    SCOPED_TRACE(hostile.name);
    std::string path = marker_dir_ + "/hostile" + std::to_string(index++);
    if (!hostile.make(path, marker_dir_)) {
      std::printf("[ skipped  ] %s: this machine cannot make one (not root?)\n", hostile.name);
      continue;
    }
    PathSnapshot before = Snapshot(path);
    PathSnapshot link_target_before = Snapshot(marker_dir_ + "/target");

    for (const char *key : {"state", "trace"}) {
      bool as_state = std::string(key) == "state";
      if (!as_state && !hostile.refused_as_trace) continue;
      SCOPED_TRACE(key);
      std::string setting = std::string("gen=1,") + key + "=" + path;
      EXPECT_FALSE(Presented(setting)) << "the card is presented on a refused file";
      sim::CardSettings settings = Settings(as_state ? path : "");
      if (!as_state) settings.trace_file = path;
      std::shared_ptr<sim::TraceFile> trace;
      std::string why;
      EXPECT_FALSE(sim::OpenCardFiles(settings, &trace, &why));
      EXPECT_EQ(why, std::string(key) + " file " + path + " " + hostile.reason);
    }

    // A card that is made on such a file anyway (a test can) keeps its
    // hands off it: every change fails instead of replacing the path.
    sim::SimulatedCard &card = Card(path);
    EXPECT_EQ(Status(Packet(CMD_SET_SERIAL, {5, 0, 0, 0})), kStatusIoError);
    EXPECT_EQ(card.serial(), 0xA1B2C3D4u) << "a change that was not kept";
    EXPECT_EQ(Status(Packet(CMD_WRITE_PORT, {9})), kStatusIoError);

    EXPECT_TRUE(Snapshot(path) == before) << "the path was changed";
    EXPECT_TRUE(Snapshot(marker_dir_ + "/target") == link_target_before)
        << "a link's target was changed";
    EXPECT_FALSE(Snapshot(marker_dir_ + "/nowhere").exists) << "a dangling link was followed";
    ClosePipes();
    ::unlink((marker_dir_ + "/target").c_str());
  }
}

// --- A change the card cannot keep ---

TEST_F(SimStateFileTest, ChangeThatCannotBeSavedFailsAndChangesNothing) {
  struct Cause {
    const char *name;
    std::function<void()> make, undo;
  };
  const std::string lock = state_file_ + ".lock";
  const std::string moved = marker_dir_ + "/moved";
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const Cause causes[] = {
      {"state file replaced by a symbolic link",
       [&] {
         ::rename(state_file_.c_str(), moved.c_str());
         ASSERT_EQ(::symlink(moved.c_str(), state_file_.c_str()), 0);
       },
       [&] {
         ::unlink(state_file_.c_str());
         ::rename(moved.c_str(), state_file_.c_str());
       }},
      {"state file replaced by a FIFO",
       [&] {
         ::rename(state_file_.c_str(), moved.c_str());
         ASSERT_EQ(::mkfifo(state_file_.c_str(), 0644), 0);
       },
       [&] {
         ::unlink(state_file_.c_str());
         ::rename(moved.c_str(), state_file_.c_str());
       }},
      {"lock file that cannot be made",
       [&] {
         ::unlink(lock.c_str());
         ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
       },
       [&] { ::rmdir(lock.c_str()); }},
      {"file-size limit below the state's size",
       [&] {
         struct rlimit small = limit;
         small.rlim_cur = 16;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [&] { ::setrlimit(RLIMIT_FSIZE, &limit); }},
  };
  Bytes area(32);
  for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<uint8_t>(0x40 + i);
  struct Command {
    const char *name;
    Bytes packet;
  } commands[] = {
      {"CMD_SET_SERIAL", Packet(CMD_SET_SERIAL, {0x78, 0x56, 0x34, 0x12})},
      {"CMD_WRITE_EEPROM", Packet(CMD_WRITE_EEPROM, area)},
      {"CMD_WRITE_PORT", Packet(CMD_WRITE_PORT, {0x5A})},
      {"CMD_WRITE_PORT_BLOCK", Packet(CMD_WRITE_PORT_BLOCK, {6, 2, 0xBE, 0xEF})},
  };

  for (const Cause &cause : causes) {
    SCOPED_TRACE(cause.name);
    for (const Command &command : commands) {
      SCOPED_TRACE(command.name);
      ::unlink(state_file_.c_str());
      WriteFile(state_file_, GoodState());
      sim::SimulatedCard &card = Card(state_file_);
      cause.make();
      EXPECT_EQ(Status(command.packet), kStatusIoError) << "a change that was lost answered";
      EXPECT_EQ(card.serial(), 77u);
      EXPECT_EQ(card.eeprom(), Bytes(32, 0xAA));
      EXPECT_EQ(card.data_port(), 3);
      EXPECT_EQ(card.port_block(6), Bytes{});
      cause.undo();
      EXPECT_EQ(ReadFile(state_file_), GoodState()) << "the old state stays";
      // Once the cause is gone, the same change is kept.
      EXPECT_EQ(Status(command.packet), 0);
      EXPECT_NE(ReadFile(state_file_), GoodState());
    }
  }
}

// --- What is read ---

TEST_F(SimStateFileTest, LineEndingsAndAMissingFinalNewlineAreRead) {
  std::string without_final = GoodState();
  without_final.pop_back();
  std::string crlf_without_final = GoodState("\r\n");
  crlf_without_final.resize(crlf_without_final.size() - 2);
  const std::pair<const char *, std::string> texts[] = {
      {"LF", GoodState()},
      {"CRLF", GoodState("\r\n")},
      {"LF, no final newline", without_final},
      {"CRLF, no final newline", crlf_without_final},
  };
  for (const auto &[name, text] : texts) {
    SCOPED_TRACE(name);
    WriteFile(state_file_, text);
    sim::SimulatedCard &card = Card(state_file_);
    EXPECT_EQ(card.serial(), 77u);
    EXPECT_EQ(card.eeprom(), Bytes(32, 0xAA));
    EXPECT_EQ(card.data_port(), 3);
    EXPECT_EQ(card.port_block(1), (Bytes{1, 2}));
    // The next change writes the file back in its own form.
    EXPECT_EQ(Status(Packet(CMD_WRITE_PORT, {3})), 0);
    EXPECT_EQ(ReadFile(state_file_), GoodState());
  }
}

TEST_F(SimStateFileTest, OtherContentIsNoStateOfOurs) {
  const char *refused[] = {
      "kvqusb-sim-state 2\nserial 77\n",
      "kvqusb-sim-state 1\nserial 4294967296\n",
      "kvqusb-sim-state 1\nserial -1\n",
      "kvqusb-sim-state 1\neeprom 0102\n",
      "kvqusb-sim-state 1\nblock 1 0g\n",
      "kvqusb-sim-state 1\ncolour blue\n",
      "kvqusb-sim-state 1\n\nserial 77\n",
      "kvqusb-sim-state 1\rserial 77\n",
      "garbage\n",
  };
  for (const char *text : refused) {
    SCOPED_TRACE(text);
    WriteFile(state_file_, text);
    std::shared_ptr<sim::TraceFile> trace;
    std::string why;
    EXPECT_FALSE(sim::OpenCardFiles(Settings(state_file_), &trace, &why));
    EXPECT_EQ(why, "state file " + state_file_ + " is not a state file of the simulated card");
    EXPECT_EQ(ReadFile(state_file_), text);
  }
  // Nothing at the path, or an empty file (a fresh temporary one): the
  // settings' serial, and the first change makes the file.
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "no file");
    ::unlink(state_file_.c_str());
    if (empty_file) WriteFile(state_file_, "");
    sim::SimulatedCard &card = Card(state_file_);
    EXPECT_EQ(card.serial(), 0xA1B2C3D4u);
    EXPECT_EQ(Status(Packet(CMD_WRITE_PORT, {7})), 0);
    sim::CardIdentity written;
    ASSERT_TRUE(sim::ParseCardState(ReadFile(state_file_), &written));
    EXPECT_EQ(written.serial, 0xA1B2C3D4u);
    EXPECT_EQ(written.port_output, 7);
  }
}

// --- Two processes on one file ---

TEST_F(SimStateFileTest, TwoCardsOnOneFileMergeTheirChanges) {
  WriteFile(state_file_, GoodState());
  ASSERT_EQ(::chmod(state_file_.c_str(), 0600), 0);
  // Two cards powered on from the same state: two processes, in production.
  const sim::CardSettings settings = Settings(state_file_);
  sim::Firmware first(settings, clock_);
  sim::Firmware second(settings, clock_);
  auto run = [](sim::Firmware &firmware, const Bytes &packet) {
    sim::Reply reply;
    firmware.Handle(packet.data(), static_cast<uint32_t>(packet.size()), nullptr, &reply);
    return int{reply.bytes[0]};
  };
  Bytes area(32, 0x11);
  EXPECT_EQ(run(first, Packet(CMD_SET_SERIAL, {5, 0, 0, 0})), 0);
  EXPECT_EQ(run(second, Packet(CMD_WRITE_EEPROM, area)), 0);
  EXPECT_EQ(run(first, Packet(CMD_WRITE_PORT, {0x42})), 0);
  EXPECT_EQ(run(second, Packet(CMD_WRITE_PORT_BLOCK, {3, 1, 0x99})), 0);

  sim::CardIdentity file;
  ASSERT_TRUE(sim::ParseCardState(ReadFile(state_file_), &file));
  EXPECT_EQ(file.serial, 5u) << "the second card undid the first one's serial number";
  EXPECT_EQ(Bytes(file.eeprom.begin(), file.eeprom.end()), area);
  EXPECT_EQ(file.port_output, 0x42);
  EXPECT_EQ(file.port_blocks[1], (Bytes{1, 2}));
  EXPECT_EQ(file.port_blocks[3], Bytes{0x99});
  // Each card now holds the merged state, and the file keeps its mode.
  EXPECT_EQ(second.identity().serial, 5u);
  EXPECT_EQ(second.identity(), file);
  struct stat info {};
  ASSERT_EQ(::stat(state_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SimStateFileTest, ConcurrentChangesAreNeverLost) {
  // Two writers at once, each on a card of its own: every change of both
  // must be in the file at the end (without the lock, a writer that read
  // before the other wrote undoes the other's change).
  constexpr int kChangesEach = 40;
  WriteFile(state_file_, GoodState());
  auto writer = [this](uint8_t first_port) {
    VirtualClock clock;
    const sim::CardSettings settings = Settings(state_file_);
    sim::Firmware firmware(settings, clock);
    for (int i = 0; i < kChangesEach; ++i) {
      Bytes packet = Packet(CMD_WRITE_PORT_BLOCK,
                            {static_cast<uint8_t>(first_port + i), 1, static_cast<uint8_t>(i)});
      sim::Reply reply;
      firmware.Handle(packet.data(), static_cast<uint32_t>(packet.size()), nullptr, &reply);
      EXPECT_EQ(reply.bytes[0], 0) << "change " << i << " of the writer from " << int{first_port};
    }
  };
  std::thread a(writer, uint8_t{10});
  std::thread b(writer, uint8_t{100});
  a.join();
  b.join();
  sim::CardIdentity file;
  ASSERT_TRUE(sim::ParseCardState(ReadFile(state_file_), &file));
  for (int i = 0; i < kChangesEach; ++i) {
    EXPECT_EQ(file.port_blocks.count(static_cast<uint8_t>(10 + i)), 1u) << "port " << 10 + i;
    EXPECT_EQ(file.port_blocks.count(static_cast<uint8_t>(100 + i)), 1u) << "port " << 100 + i;
  }
}

}  // namespace
}  // namespace kvq::testing
