// The kernel-stack tests' client of the built library, run inside the guest
// against kvqusb-gadget on dummy_hcd. Each command prints what it did and
// exits 0 when every check held.
//
//   kernel_client ctl LINE           one line to the gadget's control socket
//   kernel_client session [RATE]     a whole session: every sample checked,
//                                    the card's and the driver's counters equal
//   kernel_client halt CASE [leave]  a halt where CASE says; the call that meets
//                                    it answers as the failure rules say, and a
//                                    session in the same process works (leave:
//                                    the process ends after the failing call,
//                                    for a new process to show it works)
//   kernel_client reply KIND         a reply missing, late, short or babbling
//   kernel_client unplug N           N times: unplugged mid-run (6, then 1),
//                                    replugged, found again in the same process
//   kernel_client unplug idle        unplugged while idle, found again
//
// The gadget's control socket is $KVQ_GADGET_CONTROL (default
// /run/kvqusb-gadget.sock).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gadget_control.h"
#include "kvqusb.h"

namespace {

using Clock = std::chrono::steady_clock;

int failures = 0;

void Check(bool ok, const std::string &what) {
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string Code(ResultCode r) {
  return std::to_string(r) + " (" + KVQUSB_GetErrMessage(r) + ")";
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// --- The gadget ---

bool Gadget(const std::string &line) {
  std::string answer = kvqtest::GadgetControl(line);
  std::printf("  gadget: %s -> %s\n", line.c_str(), answer.c_str());
  std::fflush(stdout);
  return answer.rfind("ok", 0) == 0;
}

// --- The card through the library ---

CardRecord record;

// The card is found, retried while it is still coming onto the bus.
ResultCode Init(double within_seconds = 10) {
  auto start = Clock::now();
  ResultCode r;
  do {
    r = KVQUSB_InitCard(&record);
    if (r == ResOk) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Seconds(start) < within_seconds);
  return r;
}


bool FirstGeneration() {
  return record.DriverName != nullptr && std::strstr(record.DriverName, "V1.x") != nullptr;
}

// Programs the card for `rate` (0: 100 kHz on a first-generation card,
// 6 MHz on a second).
ResultCode Program(double rate) {
  record.SamplingFrequency = rate > 0 ? rate : FirstGeneration() ? 100000.0 : 6000000.0;
  record.FrameLength = 1;
  if (ResultCode r = KVQUSB_SetOptimalAcqParameters(&record); r != ResOk) return r;
  return KVQUSB_SetParameters(&record);
}

// Checks that the counter signal runs on from *next.
bool Counter(const std::vector<uint16_t> &buffer, uint16_t *next, bool *synced) {
  size_t i = 0;
  if (!*synced) {
    *next = buffer[0];
    *synced = true;
  }
  for (; i < buffer.size(); ++i) {
    if (buffer[i] != *next) {
      std::printf("  sample %zu is %u, not %u\n", i, buffer[i], *next);
      return false;
    }
    ++*next;
  }
  return true;
}

// A whole session on a card that must work: found, programmed, `buffers`
// buffers of the counter signal whole, stopped with equal counters.
bool Session(double rate = 0, int buffers = 8) {
  auto start = Clock::now();
  KVQUSB_StopAcquisition(&record);  // whatever an earlier failure left running
  ResultCode r = Init();
  if (r != ResOk) {
    Check(false, "InitCard answers " + Code(r));
    return false;
  }
  r = Program(rate);
  if (r != ResOk) {
    Check(false, "SetParameters answers " + Code(r));
    return false;
  }
  r = KVQUSB_StartAcquisition(&record);
  if (r != ResOk) {
    Check(false, "StartAcquisition answers " + Code(r));
    return false;
  }
  std::vector<uint16_t> buffer(record.BufferLength);
  uint16_t next = 0;
  bool synced = false, whole = true;
  int fetched = 0, waits = 0;
  while (fetched < buffers && r == ResOk) {
    r = KVQUSB_GetBuf(buffer.data());
    if (r == ResBufferNotReady && ++waits < 20) {
      r = ResOk;
      continue;
    }
    if (r == ResOk) {
      whole = Counter(buffer, &next, &synced) && whole;
      ++fetched;
    }
  }
  ResultCode stop = KVQUSB_StopAcquisition(&record);
  bool ok = r == ResOk && stop == ResOk && whole && record.CardCount1 == record.DriverCount1 &&
            record.CardCount2 == 0 && record.DriverCount2 == 0;
  char text[256];
  std::snprintf(text, sizeof text,
                "session at %.0f Hz: %d buffers of %u (GetBuf %d, Stop %d), counter %s, card "
                "sent %u dropped %u, driver received %u lost %u (%.2f s)",
                record.ActualFrequency, fetched, record.BufferLength, r, stop,
                whole ? "whole" : "BROKEN", record.CardCount1, record.CardCount2,
                record.DriverCount1, record.DriverCount2, Seconds(start));
  Check(ok, text);
  return ok;
}

// --- Halts ---

struct HaltCase {
  const char *name;
  const char *fault;  // to the gadget; "" for none
  // Runs up to the call that meets the halt; its answer.
  std::function<ResultCode()> meet;
  // What that call must answer (-1: any failure).
  ResultCode expected;
};

ResultCode StartThen(const char *fault, ResultCode (*after)()) {
  if (ResultCode r = Init(); r != ResOk) return r;
  if (ResultCode r = Program(0); r != ResOk) return r;
  if (!Gadget(fault)) return -100;
  ResultCode r = KVQUSB_StartAcquisition(&record);
  if (r != ResOk) return r;
  return after();
}

// GetBuf until one fails (the halt met mid-run).
ResultCode BuffersUntilFailure() {
  std::vector<uint16_t> buffer(record.BufferLength);
  for (int i = 0; i < 200; ++i) {
    ResultCode r = KVQUSB_GetBuf(buffer.data());
    if (r != ResOk && r != ResBufferNotReady) return r;
  }
  return ResOk;
}

std::vector<HaltCase> HaltCases() {
  return {
      // A halt left on the card before this process claims it.
      {"left-0", "halt 0", [] { return Init(2); }, ResOk},
      {"left-1", "halt 1", [] { return Init(2); }, ResOk},
      {"left-2", "halt 2", [] { return Session() ? ResOk : -1; }, ResOk},
      // During InitCard: the command after CMD_CARD_INFO stalls; the reply
      // to CMD_CARD_INFO stalls.
      {"init-0", "halt 0 at CMD_CARD_INFO", [] { return KVQUSB_InitCard(&record); }, -1},
      {"init-1", "halt 1 at CMD_CARD_INFO", [] { return KVQUSB_InitCard(&record); }, -1},
      // During an idle command, after this process claimed the card.
      {"command-0", "",
       [] {
         if (ResultCode r = Init(); r != ResOk) return r;
         if (!Gadget("halt 0")) return -100;
         return KVQUSB_ReadDataPort(&record);
       },
       -1},
      {"command-1", "",
       [] {
         if (ResultCode r = Init(); r != ResOk) return r;
         if (!Gadget("halt 1")) return -100;
         return KVQUSB_ReadDataPort(&record);
       },
       -1},
      // At the start: CMD_START_STREAM's packet stalls; CMD_PREPARE_START's
      // reply stalls; the stream halts before its first sample.
      {"start-0", "", [] { return StartThen("halt 0 at CMD_PREPARE_START", []() -> ResultCode { return ResOk; }); },
       -1},
      {"start-1", "", [] { return StartThen("halt 1 at CMD_PREPARE_START", []() -> ResultCode { return ResOk; }); },
       -1},
      {"start-2", "",
       [] { return StartThen("halt 2 at CMD_START_STREAM", &BuffersUntilFailure); }, ResCardRemoved},
      // Mid-stream: the stream halts; the stop's reply stalls.
      {"stream-2", "",
       [] {
         return StartThen("halt 2 after 2000", &BuffersUntilFailure);
       },
       ResCardRemoved},
      {"stop-1", "",
       [] {
         return StartThen("halt 1 at CMD_STOP", []() -> ResultCode {
           std::vector<uint16_t> buffer(record.BufferLength);
           for (int i = 0; i < 3; ++i) KVQUSB_GetBuf(buffer.data());
           return KVQUSB_StopAcquisition(&record);
         });
       },
       -1},
  };
}

int Halt(const std::string &name, bool leave) {
  for (const HaltCase &c : HaltCases()) {
    if (name != c.name) continue;
    auto start = Clock::now();
    if (c.fault[0] != '\0' && !Gadget(c.fault)) return 1;
    ResultCode r = c.meet();
    bool as_rules = c.expected == -1 ? (r != ResOk && r > 0) : r == c.expected;
    Check(as_rules, std::string("halt ") + c.name + ": the call that met it answers " + Code(r) +
                        (c.expected == -1 ? " (a failure)" : " (expected " + Code(c.expected) + ")"));
    Gadget("clear");
    if (!leave) {
      std::printf("  the next call, in the same process:\n");
      Session();
    }
    std::printf("  (%.2f s)\n", Seconds(start));
    return failures ? 1 : 0;
  }
  std::fprintf(stderr, "kernel_client: no halt case %s\n", name.c_str());
  return 2;
}

// --- Replies ---

int Reply(const std::string &kind) {
  auto start = Clock::now();
  if (ResultCode r = Init(); r != ResOk) {
    Check(false, "InitCard answers " + Code(r));
    return 1;
  }
  // A known EEPROM area, so that a reply answering the wrong command shows.
  for (int i = 0; i < 32; ++i) record.EepromArea[i] = static_cast<uint8_t>(0xA0 + i);
  Check(KVQUSB_WriteEEPArea(&record) == ResOk, "WriteEEPArea");
  std::string fault = kind == "late" ? "reply late 1500 at CMD_READ_PORT"
                                     : "reply " + kind + " at CMD_READ_PORT";
  if (!Gadget(fault)) return 1;
  auto call = Clock::now();
  ResultCode r = KVQUSB_ReadDataPort(&record);
  double took = Seconds(call);
  bool expect_failure = true;
  Check(expect_failure ? r != ResOk : r == ResOk,
        "ReadDataPort with its reply " + kind + " answers " + Code(r) + " after " +
            std::to_string(took) + " s");
  if (kind == "missing" || kind == "late") {
    Check(took >= 0.9 && took < 3.0, "it waited about the reply timeout (1 s)");
  }
  if (kind == "late") std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::memset(record.EepromArea, 0, sizeof record.EepromArea);
  r = KVQUSB_ReadEEPArea(&record);
  bool same = r == ResOk;
  for (int i = 0; i < 32 && same; ++i) same = record.EepromArea[i] == 0xA0 + i;
  Check(same, "the next call gets its own reply (ReadEEPArea answers " + Code(r) + ")");
  r = KVQUSB_ReadDataPort(&record);
  Check(r == ResOk, "ReadDataPort again answers " + Code(r));
  std::printf("  (%.2f s)\n", Seconds(start));
  return failures ? 1 : 0;
}

// --- Unplug ---

int Unplug(int times) {
  for (int i = 1; i <= times; ++i) {
    auto start = Clock::now();
    ResultCode r = Init();
    if (r != ResOk || (r = Program(0)) != ResOk || (r = KVQUSB_StartAcquisition(&record)) != ResOk) {
      Check(false, "round " + std::to_string(i) + ": the card does not stream: " + Code(r));
      return 1;
    }
    std::vector<uint16_t> buffer(record.BufferLength);
    for (int k = 0; k < 3; ++k) KVQUSB_GetBuf(buffer.data());
    if (!Gadget("unplug")) return 1;
    r = BuffersUntilFailure();
    Check(r == ResCardRemoved, "round " + std::to_string(i) + ": GetBuf answers " + Code(r));
    r = KVQUSB_StartAcquisition(&record);
    Check(r == ResNotConnected, "then StartAcquisition answers " + Code(r));
    if (!Gadget("replug")) return 1;
    auto back = Clock::now();
    r = Init();
    Check(r == ResOk, "replugged, InitCard answers " + Code(r) + " after " +
                          std::to_string(Seconds(back)) + " s");
    Session(0, 4);
    std::printf("  (round %d: %.2f s)\n", i, Seconds(start));
  }
  return failures ? 1 : 0;
}

// A card that cannot stream on its link (the second generation at full
// speed): found, unplugged while idle, gone for the library, replugged and
// found again in the same process.
int UnplugIdle() {
  ResultCode r = Init();
  Check(r == ResOk, "InitCard answers " + Code(r));
  if (!Gadget("unplug")) return 1;
  auto start = Clock::now();
  do {
    r = KVQUSB_InitCard(&record);
    // While the kernel is still taking the card off the bus, a search can
    // find it and lose it in the same call (6); the next one finds none (1).
    if (r != ResOk && r != ResCardRemoved) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Seconds(start) < 5);
  Check(r == ResNotConnected, "unplugged, InitCard answers " + Code(r));
  if (!Gadget("replug")) return 1;
  r = Init();
  Check(r == ResOk, "replugged, InitCard answers " + Code(r));
  r = KVQUSB_ReadDataPort(&record);
  Check(r == ResOk, "ReadDataPort answers " + Code(r));
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kernel_client ctl|session|halt|reply|unplug ...\n");
    return 2;
  }
  std::string command = argv[1];
  if (command == "ctl" && argc == 3) return Gadget(argv[2]) ? 0 : 1;
  if (command == "session") return Session(argc > 2 ? std::atof(argv[2]) : 0) ? 0 : 1;
  if (command == "halt" && argc >= 3) {
    return Halt(argv[2], argc > 3 && std::strcmp(argv[3], "leave") == 0);
  }
  if (command == "halts") {
    for (const HaltCase &c : HaltCases()) std::printf("%s\n", c.name);
    return 0;
  }
  if (command == "reply" && argc == 3) return Reply(argv[2]);
  if (command == "unplug" && argc == 3 && std::strcmp(argv[2], "idle") == 0) return UnplugIdle();
  if (command == "unplug" && argc == 3) return Unplug(std::atoi(argv[2]));
  std::fprintf(stderr, "kernel_client: bad command line\n");
  return 2;
}
