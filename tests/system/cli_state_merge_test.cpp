// One simulated card's state file changed by several processes at once: each
// change is a run of the tool of its own (as a user's scripts make them), so
// every one reads the file while the others replace it. Every change must
// succeed, and every change must be in the file at the end.
#ifdef KVQUSB_TOOL_PATH

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "cli_support.h"

namespace {

using namespace kvqcli;

class CliStateMergeTest : public CliTest {};

// The port blocks of a state file ("block <port> <hex>" lines), and the
// other lines by their key.
struct StateLines {
  std::map<int, std::string> blocks;
  std::map<std::string, std::string> values;
};

StateLines ParseState(const std::string &text) {
  StateLines lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key == "block") {
      std::string hex;
      fields >> hex;
      lines.blocks[std::stoi(value)] = hex;
    } else {
      lines.values[key] = value;
    }
  }
  return lines;
}

std::string Hex(const std::vector<int> &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int b : bytes) {
    text += kDigits[(b >> 4) & 0xF];
    text += kDigits[b & 0xF];
  }
  return text;
}

TEST_F(CliStateMergeTest, ThreeProcessesChangingOneFileLoseNoChangeAndFailNone) {
  constexpr int kProcesses = 3;
  constexpr int kChangesEach = 200;
  constexpr int kPortsEach = 80;  // each process has ports of its own
  const std::string setting = "gen=1,state=" + state();
  // Each process's change i writes its port `i % kPortsEach` with the bytes
  // (process, i); every tenth change is instead one of the card's single
  // values, one per process: the serial number, the EEPROM area, the data
  // port.
  auto change = [](int process, int i) -> std::vector<std::string> {
    if (i % 10 == 9) {
      switch (process) {
        case 0: return {"serial", "set", std::to_string(1000 + i)};
        case 1: {
          std::vector<int> area;
          for (int b = 0; b < 32; ++b) area.push_back((i + b) & 0xFF);
          return {"eeprom", "write", "--hex", Hex(area)};
        }
        default: return {"port", "write", std::to_string(i & 0xFF)};
      }
    }
    return {"port", "write-block", std::to_string(process * kPortsEach + i % kPortsEach),
            std::to_string(process), std::to_string(i >> 8), std::to_string(i & 0xFF)};
  };
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> done{0};
  std::vector<std::thread> processes;
  for (int p = 0; p < kProcesses; ++p) {
    processes.emplace_back([&, p] {
      // A marker of each process's own: the library's other-process check
      // would otherwise refuse the card to all but one (the state file is
      // what is shared here).
      const fs::path marker = Path("marker-" + std::to_string(p));
      fs::create_directory(marker);
      ChildOptions options;
      options.env = {"KVQUSB_SIMULATE=" + setting, "KVQUSB_MARKER_DIR=" + marker.string()};
      for (int i = 0; i < kChangesEach; ++i) {
        Outcome outcome = Run(change(p, i), options);
        ++done;
        if (outcome.status != 0) {
          std::lock_guard lock(mutex);
          failures.push_back("process " + std::to_string(p) + " change " + std::to_string(i) +
                             ": status " + std::to_string(outcome.status) + ": " + outcome.err);
        }
      }
    });
  }
  for (auto &process : processes) process.join();
  std::printf("[ figures  ] %d changes from %d processes on one state file, %zu failed\n",
              done.load(), kProcesses, failures.size());
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  const StateLines state_lines = ParseState(ReadFile(state()));
  for (int p = 0; p < kProcesses; ++p) {
    for (int port = 0; port < kPortsEach; ++port) {
      // The last change of this process to this port.
      int last = -1;
      for (int i = 0; i < kChangesEach; ++i) {
        if (i % kPortsEach == port && i % 10 != 9) last = i;
      }
      if (last < 0) continue;
      auto found = state_lines.blocks.find(p * kPortsEach + port);
      ASSERT_NE(found, state_lines.blocks.end()) << "process " << p << " port " << port;
      EXPECT_EQ(found->second, Hex({p, last >> 8, last & 0xFF}))
          << "process " << p << " port " << port << ": another process undid its change";
    }
  }
  const int last_single = (kChangesEach / 10 - 1) * 10 + 9;
  EXPECT_EQ(state_lines.values.at("serial"), std::to_string(1000 + last_single));
  std::vector<int> area;
  for (int b = 0; b < 32; ++b) area.push_back((last_single + b) & 0xFF);
  EXPECT_EQ(state_lines.values.at("eeprom"), Hex(area));
  EXPECT_EQ(state_lines.values.at("port"), std::to_string(last_single & 0xFF));
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
