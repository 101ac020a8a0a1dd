// The parts of the libusb bus that need no bus: device paths, their order,
// the card's shape, the open errors, the udev rule.
#include <grp.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/build_constants.h"
#include "protocol/system_errors.h"
#include "usb/card_shape.h"
#include "usb/usb_diagnosis.h"
#include "usb/usb_errors.h"
#include "usb/usb_path.h"

namespace kvq::usb {
namespace {

// Checks the helpers that need no card, mostly by running tables of inputs against the exact
// answer wanted: paths are formatted and parsed back, locations ordered, endpoint layouts accepted
// or refused, and libusb's open errors translated. One test reads the udev rules file from disk
// and looks for its exact lines. The tests of the explanations build a small directory tree and
// pass it in through MachineRoots, so the answers come from planted processes and rule files. The
// last of them also depends on the machine's real group database and skips itself where that does
// not fit.
TEST(UsbPath, FormatsAndParsesBackWithThePipe) {
  struct Case {
    UsbLocation location;
    const char *path;
  };
  // The product ID is padded to four lower-case hex digits (0x00f3 gives 00f3), while bus and
  // ports are plain decimal, the ports joined by dots. The last row is the upper limit: 255 for a
  // number and seven ports deep; 256 and an eighth port are refused in the next test.
  const Case cases[] = {
      {{1, {2}, 0xfff0, 0x00f3}, "usb:1-2:vid_fff0&pid_00f3"},
      {{3, {1, 4, 12}, 0xfff0, 0x00f1}, "usb:3-1.4.12:vid_fff0&pid_00f1"},
      {{255, {255, 1, 2, 3, 4, 5, 6}, 0xabcd, 0x0001}, "usb:255-255.1.2.3.4.5.6:vid_abcd&pid_0001"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FormatUsbPath(c.location), c.path);
    // Starts at a value that is neither a pipe nor the "no pipe" answer, so the -1 below must have
    // been written by the parser.
    int pipe = 7;
    EXPECT_EQ(ParseUsbPath(c.path, &pipe), c.location) << c.path;
    EXPECT_EQ(pipe, -1);
    // The suffix must leave the location unchanged and yield its own digit: PIPE02 gives 2. There
    // are three pipes, so PIPE03 is among the refused paths.
    for (int i = 0; i < 3; ++i) {
      std::string pipe_path = std::string(c.path) + "\\PIPE0" + std::to_string(i);
      EXPECT_EQ(ParseUsbPath(pipe_path, &pipe), c.location) << pipe_path;
      EXPECT_EQ(pipe, i);
    }
  }
}

TEST(UsbPath, RefusesWhatIsNotOneOfOurs) {
  // Near misses of a valid path, so that parsing stays strict to the last character. Refusing
  // 1-02, for example, leaves port 2 with a single spelling.
  const char *bad[] = {
      "usb:1-2:VID_FFF0&PID_00F3",          // upper case never matches
      "usb:1-2:vid_FFF0&pid_00f3",
      "USB:1-2:vid_fff0&pid_00f3",
      "sim:0:vid_fff0&pid_00f3",
      "usb:1:vid_fff0&pid_00f3",            // a root hub has no port
      "usb:0-2:vid_fff0&pid_00f3",          // buses and ports count from 1
      "usb:1-0:vid_fff0&pid_00f3",
      "usb:1-02:vid_fff0&pid_00f3",
      "usb:1-256:vid_fff0&pid_00f3",
      "usb:1-2.:vid_fff0&pid_00f3",
      "usb:1-2-3:vid_fff0&pid_00f3",
      "usb:1-1.2.3.4.5.6.7.8:vid_fff0&pid_00f3",  // deeper than USB goes
      "usb:1-2:vid_fff0&pid_00f",
      "usb:1-2:vid_fff0&pid_00f3x",
      "usb:1-2:vid_fff0&pid_00f3\\PIPE03",
      "usb:1-2:vid_fff0&pid_00f3\\pipe00",
      "usb:1-2:vid_fff0&pid_00f3\\PIPE00x",
      "usb:1-2:vid_fff0&pid_00f3/PIPE00",
      "",
  };
  for (const char *path : bad) {
    int pipe = 0;
    EXPECT_FALSE(ParseUsbPath(path, &pipe).has_value()) << path;
  }
}

TEST(UsbPath, CardsAreOrderedByBusThenPortsAsNumbers) {
  // In the order the bus must list them; 1-10 comes after 1-9.
  const UsbLocation sorted[] = {
      {1, {2}, 0, 0}, {1, {3}, 0, 0}, {1, {3, 1}, 0, 0}, {1, {9}, 0, 0},
      {1, {10}, 0, 0}, {2, {1}, 0, 0}, {10, {1}, 0, 0},
  };
  // Every pair is tried in both directions and against itself, so the order must be strict: a
  // location never comes before itself. {1, {3}} precedes {1, {3, 1}}, a shorter port list before
  // its own extension, and bus 10 follows bus 2, which a comparison as text would reverse.
  for (size_t i = 0; i < std::size(sorted); ++i) {
    for (size_t j = 0; j < std::size(sorted); ++j) {
      EXPECT_EQ(ComesBefore(sorted[i], sorted[j]), i < j) << i << " " << j;
    }
  }
}

// The accepted baseline the cases below depart from. Each endpoint is address, attributes and
// largest packet: attribute 2 means bulk, and bit 0x80 of the address means IN, so this is OUT,
// IN, IN.
driver::UsbDescription Card() {
  driver::UsbDescription d;
  d.interface_class = 0xff;
  d.endpoints = {{0x01, 2, 512}, {0x81, 2, 512}, {0x82, 2, 512}};
  return d;
}

TEST(CardShape, OnlyThreeBulkPipesOutInInOfTheVendorClass) {
  EXPECT_TRUE(HasCardShape(Card()));
  // Endpoint numbers and a packet size of 64 must not matter; only direction, type and order stay
  // as in the baseline.
  driver::UsbDescription other_addresses = Card();
  other_addresses.endpoints = {{0x04, 2, 64}, {0x86, 2, 64}, {0x88, 2, 64}};
  EXPECT_TRUE(HasCardShape(other_addresses));

  struct Case {
    const char *what;
    void (*change)(driver::UsbDescription *);
  };
  const Case cases[] = {
      {"another class", [](driver::UsbDescription *d) { d->interface_class = 0x08; }},
      {"two endpoints", [](driver::UsbDescription *d) { d->endpoints.pop_back(); }},
      {"four endpoints", [](driver::UsbDescription *d) { d->endpoints.push_back({0x83, 2, 512}); }},
      {"IN first", [](driver::UsbDescription *d) { std::swap(d->endpoints[0], d->endpoints[1]); }},
      {"interrupt reply pipe", [](driver::UsbDescription *d) { d->endpoints[1].attributes = 3; }},
      {"isochronous stream", [](driver::UsbDescription *d) { d->endpoints[2].attributes = 1; }},
      {"OUT stream", [](driver::UsbDescription *d) { d->endpoints[2].address = 0x02; }},
      {"packet size 0", [](driver::UsbDescription *d) { d->endpoints[2].max_packet_size = 0; }},
  };
  for (const Case &c : cases) {
    // A fresh description for each case, so that one case's change cannot cause the next one's
    // refusal.
    driver::UsbDescription d = Card();
    c.change(&d);
    EXPECT_FALSE(HasCardShape(d)) << c.what;
  }
}

TEST(UsbErrors, OpenFailuresAsTheLibrarySeesThem) {
  struct Case {
    int libusb;
    uint32_t windows;
  };
  // Several libusb codes share one answer: a device that is gone and one not found both read as
  // file not found, and IO, PIPE and OTHER all become the device I/O error.
  const Case cases[] = {
      {LIBUSB_SUCCESS, 0},
      {LIBUSB_ERROR_ACCESS, kErrorAccessDenied},
      {LIBUSB_ERROR_BUSY, kErrorBusy},
      {LIBUSB_ERROR_NO_DEVICE, kErrorFileNotFound},
      {LIBUSB_ERROR_NOT_FOUND, kErrorFileNotFound},
      {LIBUSB_ERROR_NO_MEM, kErrorNotEnoughMemory},
      {LIBUSB_ERROR_IO, kErrorIoDevice},
      {LIBUSB_ERROR_PIPE, kErrorIoDevice},
      {LIBUSB_ERROR_OTHER, kErrorIoDevice},
  };
  for (const Case &c : cases) EXPECT_EQ(OpenError(c.libusb), c.windows) << c.libusb;
}

// Access for the seat's user and plugdev, and the card kept out of USB
// autosuspend: an idle card between two calls is what laptop power tools
// suspend.
TEST(UdevRule, GivesBothGenerationsOfTheBuildsVendorToTheSeatAndPlugdev) {
  std::ifstream in(KVQUSB_UDEV_RULES);
  ASSERT_TRUE(in) << KVQUSB_UDEV_RULES;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char *product : {"00f1", "00f3"}) {
    // Matched as one exact piece of text up to the newline, so reordering the keys or changing the
    // spacing in the rules file fails here too.
    std::string line = std::string("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
                                   "ATTR{idVendor}==\"") +
                       CardVendorId + "\", ATTR{idProduct}==\"" + product +
                       "\", TAG+=\"uaccess\", MODE=\"0660\", GROUP=\"plugdev\", "
                       "ATTR{power/control}=\"on\"\n";
    EXPECT_NE(rules.find(line), std::string::npos) << product;
  }
  // uaccess only works in a file that sorts before 73-seat-late.rules.
  std::string name = KVQUSB_UDEV_RULES;
  // Compared as text: "70-kvqusb.rules" is less than "73" at the second character, while any name
  // starting with 73 is longer and so not less. Without a slash, rfind gives npos, which plus 1 is
  // 0, the whole name.
  EXPECT_LT(name.substr(name.rfind('/') + 1), "73");
}

// --- Why a card would not open ---

namespace fs = std::filesystem;

class Diagnosis : public ::testing::Test {
 protected:
  Diagnosis() {
    std::string pattern = (fs::temp_directory_path() / "kvq-diagnosis-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = pattern;
  }
  ~Diagnosis() override {
    std::error_code ignored;
    // Removes the planted links themselves, not the files they point to, and reports errors
    // through the code instead of throwing from a destructor.
    fs::remove_all(root_, ignored);
  }
  // A process of a /proc of our own, with descriptors on these files.
  void Process(const std::string &pid, const std::string &program,
               const std::vector<std::string> &open) {
    fs::create_directories(root_ + "/proc/" + pid + "/fd");
    // The name ends in a newline, as in the real /proc, yet the tests expect it without one. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // read.
    std::ofstream(root_ + "/proc/" + pid + "/comm") << program << "\n";
    int fd = 3;
    for (const std::string &target : open) {
      // A link may point to nothing, so the device node need not exist on the test machine.
      fs::create_symlink(target, root_ + "/proc/" + pid + "/fd/" + std::to_string(fd++));
    }
  }
  std::string root_;
};

TEST_F(Diagnosis, TheProcessesThatHoldTheNodeAreNamedButNeverThisOne) {
  const std::string node = "/dev/bus/usb/001/002";
  Process("4321", "gqrx", {"/dev/null", node});
  // One path longer than the node's and one shorter: only the whole path may match, not a prefix.
  Process("77", "other", {"/dev/bus/usb/001/0023", "/dev/bus/usb/001/00"});
  Process(std::to_string(getpid()), "self", {node});
  Process("notapid", "x", {node});
  Process("12", "second", {node});
  std::vector<ProcessName> holders = ProcessesHolding(node, root_ + "/proc");
  ASSERT_EQ(holders.size(), 2u);
  // Sorted by process number, although 4321 was planted before 12.
  EXPECT_EQ(holders[0].pid, 12u);
  EXPECT_EQ(holders[0].program, "second");
  EXPECT_EQ(holders[1].pid, 4321u);
  EXPECT_EQ(holders[1].program, "gqrx");

  MachineRoots roots;
  roots.proc = root_ + "/proc";
  ProcessName holder;
  // Process 4321 holds the node too, but the message and `holder` name only the first.
  EXPECT_EQ(ExplainBusy(node, &holder, roots),
            "another program is using it: process 12 (second) has /dev/bus/usb/001/002 open; "
            "close that program, then try again");
  EXPECT_EQ(holder.pid, 12u);
  EXPECT_NE(ExplainBusy("/dev/bus/usb/009/009", &holder, roots).find("cannot be seen"),
            std::string::npos);
  // `holder` still held 12 from the call before, so 0 shows that it is reset when nobody is found.
  EXPECT_EQ(holder.pid, 0u);
}

TEST_F(Diagnosis, NoAccessNamesTheMissingRuleOrGroup) {
  MachineRoots roots;
  roots.rule_dirs = {root_ + "/rules"};
  fs::create_directories(root_ + "/rules");
  const std::string node = root_ + "/node";
  std::ofstream(node) << "";
  std::string missing = ExplainNoAccess(node, roots);
  EXPECT_NE(missing.find("install the udev rule 70-kvqusb.rules"), std::string::npos) << missing;
  EXPECT_NE(missing.find("group plugdev"), std::string::npos) << missing;

  // An empty file is enough: the changed answer comes from its presence under this name, not from
  // its rules.
  std::ofstream(root_ + "/rules/70-kvqusb.rules") << "";
  std::string installed = ExplainNoAccess(node, roots);
  EXPECT_NE(installed.find("is installed but did not give this user the card"), std::string::npos)
      << installed;

  // A node of the group plugdev, for a process outside that group.
  struct group *plugdev = getgrnam("plugdev");
  if (plugdev == nullptr || getegid() == plugdev->gr_gid) GTEST_SKIP() << "no group plugdev";
  ASSERT_EQ(chown(node.c_str(), static_cast<uid_t>(-1), plugdev->gr_gid), 0);
  // The supplementary groups are looked up as well, since the effective group checked above is
  // only one of those a process may have. A failed call (-1) is taken as an empty list.
  std::vector<gid_t> groups(64);
  int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(count < 0 ? 0 : count));
  if (std::find(groups.begin(), groups.end(), plugdev->gr_gid) != groups.end()) {
    GTEST_SKIP() << "this user is in plugdev";
  }
  // The rule file is still in place, so the node's group is what must bring out the advice to join
  // plugdev.
  std::string outside = ExplainNoAccess(node, roots);
  EXPECT_NE(outside.find("belongs to the group plugdev, which this user is not in"),
            std::string::npos)
      << outside;
  EXPECT_NE(outside.find("usermod -aG plugdev"), std::string::npos) << outside;
}

}  // namespace
}  // namespace kvq::usb
