// Systematic fault injection. A clean session against the simulated card is
// recorded call by call; then, for every platform call it made and every way
// that call can fail, the session is replayed with exactly that call failing.
// After every export the library's invariants must hold and its result must
// be one the failure rules give for that place; after the failed session, a
// new card initialisation must lead to a fully working session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/buffers.h"
#include "acquisition/global_memory.h"
#include "acquisition/optimal_parameters.h"
#include "acquisition/parameters.h"
#include "abi/attach_detach.h"
#include "core/library.h"
#include "protocol/driver_interface.h"
#include "protocol/firmware_protocol.h"
#include "maintenance/identity.h"
#include "maintenance/registers_port.h"
#include "platform/clock.h"
#include "platform/posix/posix_platform.h"
#include "driver/device_host.h"
#include "sim/sim_bus.h"
#include "support/faulty_platform.h"

namespace kvq::testing {
namespace {

constexpr uint32_t kLargestBufferBytes = 2 * 2097152;
constexpr size_t kMaxFailedCases = 20;
constexpr uint8_t kPortInput = 0x3C;
constexpr uint16_t kRegisterAddress = 0x0123;
const uint8_t kPortBlock[] = {1, 2, 3, 4, 5};

// What the memory steps answer when the memory calls refuse (they answer a
// pointer and a flag, not a code).
constexpr ResultCode kNoMemory = -1;
constexpr ResultCode kNotFreed = -2;

// The marker lives in a directory of this test's own, so that other
// processes' libraries (tests running at once) never count as another
// process using the card.
const std::string &MarkerDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/kvqusb-faults-XXXXXX";
    return std::string(::mkdtemp(name) ? name : "/nonexistent");
  }();
  return dir;
}

// The platform under every replay: a FaultyPlatform that also notes, for
// each transfer on the card's pipes, the device-control request during which
// it ran (the index of that call in calls()).
class TransferTracingPlatform : public FaultyPlatform {
 public:
  TransferTracingPlatform(Platform &inner, const sim::SimulatedCard &card)
      : FaultyPlatform(inner), card_(card) {}

  bool DeviceIoControl(Handle handle, uint32_t code, const void *in, uint32_t in_size, void *out,
                       uint32_t out_size, uint32_t *bytes_returned) override {
    int before[3];
    for (int pipe = 0; pipe < 3; ++pipe) before[pipe] = card_.transfers(pipe);
    bool ok = FaultyPlatform::DeviceIoControl(handle, code, in, in_size, out, out_size,
                                              bytes_returned);
    for (int pipe = 0; pipe < 3; ++pipe) {
      for (int t = before[pipe]; t < card_.transfers(pipe); ++t) {
        owners_[pipe].push_back(calls().size() - 1);
      }
    }
    return ok;
  }
  // The call each transfer on `pipe` ran in, in transfer order.
  const std::vector<size_t> &owners(int pipe) const { return owners_[pipe]; }

 private:
  const sim::SimulatedCard &card_;
  std::vector<size_t> owners_[3];
};

// One client and one simulated card, made fresh for every replay.
struct Session {
  Session(int generation, std::vector<uint8_t> &shared_buffer) : buffer(shared_buffer) {
    sim::CardSettings settings;
    settings.generation = generation;
    settings.pace = sim::Pace::kFree;  // every buffer request is served at once
    settings.serial = 0xA1B2C3D4;       // no byte of it is zero, so a stale byte shows
    bus = std::make_shared<sim::SimBus>(clock);
    card = &bus->AddCard(settings);
    card->set_port_input(kPortInput);
    auto shared_bus = bus;
    host = std::make_shared<driver::UsbDeviceHost>(
        [shared_bus](driver::UsbDeviceHost &h) { h.AddBus(shared_bus); });
    posix = std::make_unique<PosixPlatform>(clock, host, MarkerDir());
    faulty = std::make_unique<TransferTracingPlatform>(*posix, *card);
    faulty->set_delay([this](uint32_t millis) { clock.Advance(uint64_t{millis} * 1000); });
    faulty->set_call_limit(20000);
    lib = std::make_unique<Library>(*faulty);
    NewRecord();
  }
  void NewRecord() {
    record = CardRecord{};
    for (uint32_t i = 0; i < kEepromAreaSize; ++i) eeprom[i] = static_cast<uint8_t>(0xA0 + i);
  }

  int generation() const { return card->settings().generation; }
  LibraryState &state() { return lib->state; }

  VirtualClock clock{1'000'000};
  std::shared_ptr<sim::SimBus> bus;
  std::shared_ptr<driver::UsbDeviceHost> host;
  sim::SimulatedCard *card = nullptr;
  std::unique_ptr<PosixPlatform> posix;
  std::unique_ptr<TransferTracingPlatform> faulty;
  std::unique_ptr<Library> lib;
  CardRecord record{};
  uint8_t eeprom[kEepromAreaSize] = {};
  std::vector<uint8_t> &buffer;
  Handle memory = nullptr;
};

struct Step {
  const char *name;
  std::function<ResultCode(Session &)> run;
};

// The session: identity, parameters, a register read, a run with buffers and
// data-port calls in between, the stop, and the EEPROM written and read.
const std::vector<Step> &SessionSteps() {
  static const std::vector<Step> steps = {
      // Loading the library: the attach handler tests for another process.
      {"Attach",
       [](Session &s) {
         ProcessAttach(*s.lib);
         return ResOk;
       }},
      {"AllocateMemBufG",
       [](Session &s) {
         void *memory = AllocateMemBufG(*s.faulty, &s.memory, 4096);
         if (memory != nullptr) std::memset(memory, 0x5A, 2 * 4096);
         return memory != nullptr ? ResOk : kNoMemory;
       }},
      {"InitCard", [](Session &s) { return InitCard(*s.lib, &s.record); }},
      {"SetOptimalAcqParameters",
       [](Session &s) {
         s.record.SamplingFrequency = 100000;
         s.record.FrameLength = 2;
         ResultCode r = SetOptimalAcqParameters(*s.lib, &s.record);
         // Smaller buffers than the fixed set's keep the replays quick.
         if (s.generation() == 2) s.record.BufferLength = 16384;
         return r;
       }},
      {"SetParameters", [](Session &s) { return SetParameters(*s.lib, &s.record); }},
      {"SetSerialNo", [](Session &s) { return SetSerialNo(*s.lib, &s.record); }},
      {"ReadRegisters",
       [](Session &s) {
         s.record.RegAddress = kRegisterAddress;
         return ReadRegisters(*s.lib, &s.record);
       }},
      {"StartAcquisition", [](Session &s) { return StartAcquisition(*s.lib, &s.record); }},
      {"GetBuf", [](Session &s) { return GetBuf(*s.lib, s.buffer.data()); }},
      {"WriteDataPort",
       [](Session &s) {
         s.record.PortOutput = 0x81;
         return WriteDataPort(*s.lib, &s.record);
       }},
      {"GetBuf", [](Session &s) { return GetBuf(*s.lib, s.buffer.data()); }},
      {"ReadDataPort", [](Session &s) { return ReadDataPort(*s.lib, &s.record); }},
      {"WriteNDataToPort",
       [](Session &s) {
         return WriteNDataToPort(*s.lib, sizeof kPortBlock, kPortBlock, 7);
       }},
      {"GetLastBuf", [](Session &s) { return GetLastBuf(*s.lib, s.buffer.data()); }},
      {"GetBuf", [](Session &s) { return GetBuf(*s.lib, s.buffer.data()); }},
      {"StopAcquisition", [](Session &s) { return StopAcquisition(*s.lib, &s.record); }},
      {"WriteEEPArea",
       [](Session &s) {
         std::memcpy(s.record.EepromArea, s.eeprom, sizeof s.eeprom);
         return WriteEEPArea(*s.lib, &s.record);
       }},
      {"ReadEEPArea",
       [](Session &s) {
         std::memset(s.record.EepromArea, 0, sizeof s.record.EepromArea);
         return ReadEEPArea(*s.lib, &s.record);
       }},
      {"FreeMemBufG",
       [](Session &s) {
         int32_t freed = FreeMemBufG(*s.faulty, s.memory);
         s.memory = nullptr;
         return freed == 1 ? ResOk : kNotFreed;
       }},
      // Unloading: the detach handler closes what is open, the marker too.
      {"Detach",
       [](Session &s) {
         ProcessDetach(*s.lib);
         return ResOk;
       }},
  };
  return steps;
}

struct Flags {
  bool card_found, acquiring, pipes_open;
};
Flags FlagsOf(const LibraryState &state) {
  return {state.CardFound, state.Acquiring, state.PipesOpen};
}

// The answer an export must give without touching the card, when its state
// tests refuse it.
std::optional<ResultCode> Refusal(const std::string &step, const Flags &f) {
  if (step == "InitCard" || step == "ReadRegisters" || step == "WriteEEPArea" ||
      step == "ReadEEPArea") {
    if (f.acquiring) return ResTransferStarted;
  } else if (step == "SetSerialNo") {
    if (f.acquiring) return ResTransferStarted;
    if (!f.card_found) return ResNotConnected;
  } else if (step == "StartAcquisition" || step == "SetParameters" ||
             step == "SetOptimalAcqParameters") {
    if (!f.card_found) return ResNotConnected;
    if (f.acquiring) return ResTransferStarted;
  } else if (step == "StopAcquisition") {
    if (!f.card_found) return ResNotConnected;
    if (!f.acquiring) return ResTransferNotStarted;
  } else if (step == "GetBuf" || step == "GetLastBuf") {
    if (!f.acquiring) return ResTransferNotStarted;
  }
  return std::nullopt;
}

bool IsBufferRequest(uint32_t code) {
  return code == IOCTL_READ_BUFFER || code == IOCTL_READ_LAST_BUFFER;
}
bool IsStartStreamWrite(const CallRecord &call) {
  return call.code == IOCTL_WRITE_COMMAND && call.input.size() >= 2 &&
         call.input[1] == CMD_START_STREAM;
}

// What the export in which `call` failed with `fault` must answer, by the
// failure rules of the device layer. `clean` is what it answered when nothing
// failed: faults the library does not look at leave that answer.
std::set<ResultCode> ExpectedAtFault(const CallRecord &call, Fault fault, ResultCode clean) {
  // A short or missing answer while a driver information or ready block is
  // read is classified by the stale last error.
  ResultCode stale = call.last_error_before == kErrorInvalidHandle ? ResOtherProcess
                                                                   : ResCardRemoved;
  switch (call.call) {
    case PlatformCall::kCreateFile:
      // A pipe that won't open: the card counts as removed. A device path
      // that won't open is passed over in the search, which may then find
      // the card in the other generation's search or not at all.
      if (call.attributes == kFileAttributeNormal) return {ResCardRemoved};
      return {clean, ResNotConnected};
    case PlatformCall::kOpenDeviceSet:
    case PlatformCall::kEnumDeviceInterface:
    case PlatformCall::kGetDeviceInterfacePath:
      return {clean, ResNotConnected};
    case PlatformCall::kGlobalAlloc:
    case PlatformCall::kGlobalLock:
      return {kNoMemory};
    case PlatformCall::kGlobalFree:
      return {kNotFreed};
    case PlatformCall::kTickCount:
    case PlatformCall::kSleep:
      // A clock that jumps past the ready wait's deadline, or a sleep that
      // outlasts it, ends the wait as a timeout.
      if (call.step == "StartAcquisition") return {clean, ResDriverFatal};
      return {clean};
    case PlatformCall::kDeviceIoControl:
      break;
    default:
      return {clean};
  }
  if (IsBufferRequest(call.code)) {
    // A failed transfer whose error is no driver condition is fatal; a
    // transfer of another size than the buffer's is reported as such.
    if (fault == Fault::kInvalidHandle || fault == Fault::kOtherError) return {ResCardRemoved};
    return {ResUnknownCode};
  }
  if (call.code == IOCTL_GET_INFO || call.code == IOCTL_GET_READY) {
    if (fault == Fault::kInvalidHandle) return {ResOtherProcess};
    if (fault == Fault::kOtherError) return {ResCardRemoved};
    return {stale};
  }
  // The command exchange, the start-stream write and the stream requests go
  // through the recovery, which answers 2 or 11 with the pipes open.
  if (fault == Fault::kInvalidHandle) return {ResOtherProcess};
  if (fault == Fault::kOtherError) return {ResIoError};
  // A reply without the data its command reads is no answer either.
  if (call.code == IOCTL_READ_REPLY &&
      (fault == Fault::kEmptyReply || fault == Fault::kShortCount)) {
    return {ResIoError};
  }
  return {clean};
}

// The opcode of the command exchange that `index` belongs to (its write, or
// the reply read after it), or -1 when the call is no part of one.
int ExchangeOpcode(const std::vector<CallRecord> &calls, size_t index) {
  for (size_t i = index + 1; i-- > 0;) {
    const CallRecord &call = calls[i];
    if (call.call != PlatformCall::kDeviceIoControl) continue;
    if (call.code == IOCTL_WRITE_COMMAND && call.input.size() >= 2) return call.input[1];
    if (call.code != IOCTL_READ_REPLY || i != index) return -1;
  }
  return -1;
}

// The state the failing export must leave, where the rules say more than the
// invariants do. `opcode` is that of the exchange the call belongs to (-1
// for none), `r` the export's answer.
void ExpectStateAtFault(const CallRecord &call, Fault fault, int opcode, ResultCode r,
                        const LibraryState &st) {
  bool failed = fault == Fault::kInvalidHandle || fault == Fault::kOtherError;
  if (call.step == "StopAcquisition" &&
      (opcode == CMD_FINISH || (opcode == CMD_STOP && r != ResOk))) {
    // A stop whose CMD_STOP failed, and every stop that reached CMD_FINISH,
    // closes the pipes.
    EXPECT_FALSE(st.PipesOpen) << "a stop that failed at opcode " << opcode
                               << " left the pipes open";
    EXPECT_FALSE(st.Acquiring);
  }
  if (call.call == PlatformCall::kCreateFile && call.attributes == kFileAttributeNormal) {
    EXPECT_FALSE(st.CardFound) << "a pipe that won't open forgets the card";
    EXPECT_FALSE(st.PipesOpen);
  }
  if (call.call != PlatformCall::kDeviceIoControl) return;
  if (IsBufferRequest(call.code)) {
    if (failed) {
      EXPECT_FALSE(st.Acquiring) << "a fatal transfer ends the run";
      EXPECT_FALSE(st.CardFound) << "a fatal transfer forgets the card";
      EXPECT_FALSE(st.PipesOpen);
    } else {
      EXPECT_TRUE(st.Acquiring) << "a transfer of the wrong size keeps the run";
    }
  }
  if (IsStartStreamWrite(call) && failed) {
    EXPECT_TRUE(st.Acquiring) << "a failed start command leaves the run to be stopped";
  }
  if (call.code == IOCTL_STREAM_END && failed) {
    EXPECT_FALSE(st.Acquiring);
    EXPECT_TRUE(st.PipesOpen) << "a failed stream end closes nothing";
  }
  if (call.code == IOCTL_GET_INFO && call.step == "InitCard") {
    EXPECT_FALSE(st.PipesOpen);
    if (fault == Fault::kInvalidHandle) {
      EXPECT_TRUE(st.CardFound) << "an invalid handle keeps the card";
    }
    if (fault == Fault::kOtherError) {
      EXPECT_FALSE(st.CardFound) << "a driver that won't answer forgets the card";
    }
  }
}

// Answers that a later export may give in a session in which an earlier call
// failed, besides its clean answer and its refusals: parameters never set on
// the card (18), a record left half-filled by a failed initialisation (15),
// and a run whose start command never reached the card (17).
std::set<ResultCode> AfterFault(const std::string &step) {
  // Memory that was never had is not freed.
  if (step == "FreeMemBufG") return {kNotFreed};
  if (step == "StartAcquisition") return {ResParametersChanged};
  if (step == "SetParameters" || step == "SetOptimalAcqParameters") return {ResBadPacketSize};
  if (step == "GetBuf" || step == "GetLastBuf") return {ResBufferNotReady};
  return {};
}

std::string Describe(size_t index, const CallRecord &call) {
  std::ostringstream out;
  out << "call " << index << " (" << PlatformCallName(call.call);
  if (call.call == PlatformCall::kDeviceIoControl) {
    const char *name = DriverControlName(call.code);
    out << " " << (name ? name : "?");
    if (call.code == IOCTL_WRITE_COMMAND && call.input.size() >= 2) {
      out << " opcode " << int{call.input[1]};
    }
  }
  if (call.call == PlatformCall::kCreateFile) out << " " << call.path;
  if (!call.pipe.empty()) out << " on " << call.pipe;
  out << " in " << call.step << ")";
  return out.str();
}

class FaultInjection : public ::testing::TestWithParam<int> {
 protected:
  FaultInjection() : buffer_(kLargestBufferBytes) {}

  // The flags and the handles agree: Acquiring implies PipesOpen, which
  // implies CardFound; three distinct open pipe handles exactly while
  // PipesOpen is set, none otherwise, and no other device handle left open.
  static void ExpectInvariants(Session &s, const std::string &where) {
    const LibraryState &st = s.state();
    SCOPED_TRACE(where);
    if (st.Acquiring) {
      EXPECT_TRUE(st.PipesOpen) << "Acquiring without PipesOpen";
    }
    if (st.PipesOpen) {
      EXPECT_TRUE(st.CardFound) << "PipesOpen without CardFound";
    }
    if (st.PipesOpen) {
      EXPECT_EQ(s.faulty->open_device_handles(), 3u) << "open device handles";
      for (int slot = 0; slot < 3; ++slot) {
        EXPECT_TRUE(s.faulty->IsOpenDeviceHandle(st.PipeHandles[slot])) << "slot " << slot;
      }
      EXPECT_NE(st.PipeHandles[0], st.PipeHandles[1]);
      EXPECT_NE(st.PipeHandles[1], st.PipeHandles[2]);
      EXPECT_NE(st.PipeHandles[0], st.PipeHandles[2]);
    } else {
      EXPECT_EQ(s.faulty->open_device_handles(), 0u) << "device handles leaked";
      for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(st.PipeHandles[slot], nullptr) << "slot " << slot;
      }
    }
    EXPECT_EQ(s.card->open_handles(), static_cast<int>(s.faulty->open_device_handles()))
        << "the card sees another number of open handles";
  }

  // What a successful export must have read from the card, whatever failed
  // before: a success never carries stale or cut data. Returns what differs.
  static std::vector<std::string> CardDataMismatches(Session &s, const std::string &step,
                                                     ResultCode r) {
    std::vector<std::string> wrong;
    if (r != ResOk) return wrong;
    const CardRecord &rec = s.record;
    auto expect = [&](bool same, const char *field) {
      if (!same) wrong.push_back(step + " answered 0 with a wrong " + field);
    };
    if (step == "InitCard") {
      const sim::CardSettings &cs = s.card->settings();
      expect(rec.SerialNumber == s.card->serial(), "SerialNumber");
      expect(rec.FirmwareVersion ==
                 (uint32_t{cs.firmware_major} << 24 | uint32_t{cs.firmware_minor} << 16),
             "FirmwareVersion");
    }
    if (step == "InitCard" || step == "ReadEEPArea") {
      std::vector<uint8_t> area(rec.EepromArea, rec.EepromArea + kEepromAreaSize);
      expect(area == s.card->eeprom(), "EepromArea");
    }
    if (step == "ReadDataPort") expect(rec.PortInput == kPortInput, "PortInput");
    if (step == "ReadRegisters") {
      uint8_t reply_byte = 0, byte = 0;
      uint16_t word = 0;
      sim::SimulatedCard::RegisterReply(kRegisterAddress, &reply_byte, &word, &byte);
      expect(rec.RegAddress == reply_byte, "RegAddress");
      expect(rec.RegWord == word, "RegWord");
      expect(rec.RegByte == byte, "RegByte");
    }
    return wrong;
  }

  // Runs the steps, checking refusals and invariants after each; returns the
  // answers. `allowed(i, first, end)` gives the answers step i may give when
  // it is not refused; [first, end) are the indexes of the platform calls it
  // made.
  using Allowed = std::function<std::set<ResultCode>(size_t, size_t, size_t)>;
  using AfterStep = std::function<void(size_t, size_t, size_t, ResultCode)>;
  std::vector<ResultCode> Run(Session &s, const Allowed &allowed, const std::string &label,
                              const AfterStep &after_step = nullptr) {
    std::vector<ResultCode> results;
    const auto &steps = SessionSteps();
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step &step = steps[i];
      Flags before = FlagsOf(s.state());
      s.faulty->SetStep(step.name);
      size_t first = s.faulty->calls().size();
      ResultCode r = step.run(s);
      size_t end = s.faulty->calls().size();
      results.push_back(r);
      std::string where = label + ", step " + std::to_string(i) + " " + step.name +
                          " answered " + std::to_string(r);
      if (std::optional<ResultCode> refused = Refusal(step.name, before)) {
        EXPECT_EQ(r, *refused) << where << ": refused by state";
        EXPECT_EQ(DeviceCalls(s, first, end), 0u) << where << ": a refusal touched the card";
      } else {
        std::set<ResultCode> ok = allowed(i, first, end);
        EXPECT_TRUE(ok.count(r)) << where << ": not an answer the rules allow here";
      }
      ExpectInvariants(s, where);
      for (const std::string &mismatch : CardDataMismatches(s, step.name, r)) {
        ADD_FAILURE() << where << ": " << mismatch;
      }
      if (after_step) after_step(i, first, end, r);
    }
    return results;
  }

  static size_t DeviceCalls(Session &s, size_t first, size_t end) {
    size_t n = 0;
    for (size_t i = first; i < end; ++i) {
      PlatformCall call = s.faulty->calls()[i].call;
      if (call == PlatformCall::kCreateFile || call == PlatformCall::kDeviceIoControl) ++n;
    }
    return n;
  }

  // Replays the session with call `index` failing with `fault`; afterwards a
  // new initialisation must lead to a full working session.
  void Replay(size_t index, Fault fault) {
    const CallRecord &recorded = recording_[index];
    std::string label = "gen " + std::to_string(GetParam()) + ", " + Describe(index, recorded) +
                        " failing with " + FaultName(fault);
    SCOPED_TRACE(label);
    Session s(GetParam(), buffer_);
    s.faulty->FailCall(index, fault);
    if (!RunWithCallFailing(s, index, fault, label)) return;

    // The replay made the same calls up to the failing one.
    ASSERT_GT(s.faulty->calls().size(), index) << "the failing call was never made";
    const CallRecord &replayed = s.faulty->calls()[index];
    EXPECT_TRUE(replayed.injected.has_value());
    EXPECT_EQ(replayed.call, recorded.call) << "replay diverged";
    EXPECT_EQ(replayed.code, recorded.code) << "replay diverged";
    EXPECT_EQ(replayed.step, recorded.step) << "replay diverged";

    Recover(s, label);
  }

  // What a session answers, step by step, and the flags each step left.
  struct Answers {
    std::vector<ResultCode> results;
    std::vector<Flags> flags;
  };

  // Runs the session in which call `index` of the recording fails with
  // `fault` (armed by the caller, at the platform or below it), checking each
  // step against the failure rules for that call. Its answers, or nothing
  // when the session ran away.
  std::optional<Answers> RunWithCallFailing(Session &s, size_t index, Fault fault,
                                            const std::string &label) {
    static const CallRecord kNoCall{};  // `index` past the recording: nothing fails
    const CallRecord &recorded = index < recording_.size() ? recording_[index] : kNoCall;
    const auto &steps = SessionSteps();
    Answers answers;
    try {
      answers.results = Run(
          s,
          [&](size_t i, size_t first, size_t end) -> std::set<ResultCode> {
            if (index >= end) return {clean_[i]};
            if (index >= first) return ExpectedAtFault(recorded, fault, clean_[i]);
            std::set<ResultCode> ok = AfterFault(steps[i].name);
            ok.insert(clean_[i]);
            return ok;
          },
          label,
          [&](size_t, size_t first, size_t end, ResultCode r) {
            answers.flags.push_back(FlagsOf(s.state()));
            if (index >= first && index < end) {
              ExpectStateAtFault(recorded, fault, ExchangeOpcode(recording_, index), r,
                                 s.state());
            }
          });
    } catch (const RunawaySession &e) {
      ADD_FAILURE() << label << ": " << e.what();
      return std::nullopt;
    }
    return answers;
  }

  // The clean session, recorded call by call and transfer by transfer.
  void RecordClean() {
    Session s(GetParam(), buffer_);
    touched_card_.clear();
    clean_ = Run(
        s, [](size_t, size_t, size_t) { return std::set<ResultCode>{ResOk}; }, "clean session",
        [&](size_t, size_t first, size_t end, ResultCode) {
          touched_card_.push_back(DeviceCalls(s, first, end) > 0);
        });
    ASSERT_FALSE(HasFailure()) << "the clean session must work before faults are injected";
    recording_ = s.faulty->calls();
    for (int pipe = 0; pipe < 3; ++pipe) {
      owners_[pipe] = s.faulty->owners(pipe);
      ASSERT_EQ(owners_[pipe].size(), static_cast<size_t>(s.card->transfers(pipe)))
          << "a transfer on PIPE0" << pipe << " ran outside every device-control request";
    }
  }

  // A client that finds its run still going ends it, then starts afresh:
  // the whole session must work as it did clean.
  void Recover(Session &s, const std::string &label) {
    s.faulty->SetStep("recovery");
    if (s.state().Acquiring) StopAcquisition(*s.lib, &s.record);
    s.NewRecord();
    try {
      Run(s, [&](size_t i, size_t, size_t) -> std::set<ResultCode> { return {clean_[i]}; },
          label + ", recovery");
    } catch (const RunawaySession &e) {
      ADD_FAILURE() << label << ", recovery: " << e.what();
    }
    EXPECT_FALSE(s.card->streaming()) << label << ": the card still streams after the stop";
  }

  // Replays the session with the card broken from call `index` on: every
  // open and every request fails from there. Each export must still keep
  // the invariants and answer as the card being unreachable allows; once the
  // card works again, so must the whole session.
  void ReplayBroken(size_t index) {
    std::string label = "gen " + std::to_string(GetParam()) + ", card broken from " +
                        Describe(index, recording_[index]);
    SCOPED_TRACE(label);
    Session s(GetParam(), buffer_);
    s.faulty->BreakFrom(index);
    const auto &steps = SessionSteps();
    try {
      Run(s,
          [&](size_t i, size_t, size_t end) -> std::set<ResultCode> {
            if (index >= end) return {clean_[i]};
            // Not found (1), lost (6) or failed with the pipes open (11),
            // or what an earlier failure leads to.
            std::set<ResultCode> ok = AfterFault(steps[i].name);
            ok.insert({clean_[i], ResNotConnected, ResCardRemoved, ResIoError});
            return ok;
          },
          label);
    } catch (const RunawaySession &e) {
      ADD_FAILURE() << label << ": " << e.what();
      return;
    }
    s.faulty->Repair();
    Recover(s, label);
  }


  // The USB transfer `index` on `pipe` goes wrong with `fault`. The export
  // it ran in must answer, and leave the library, as when the request it
  // belonged to fails the way the driver reports that fault; the card gone
  // must answer as a card that left. Then, once the card is back, the whole
  // session must work, with no handle, driver or transfer left behind.
  void ReplayTransfer(int pipe, size_t index, sim::UsbFault fault) {
    const size_t owner = owners_[pipe][index];
    const CallRecord &request = recording_[owner];
    std::string label = "gen " + std::to_string(GetParam()) + ", transfer " +
                        std::to_string(index) + " on PIPE0" + std::to_string(pipe) + " in " +
                        Describe(owner, request) + " failing with " +
                        sim::UsbFaultName(fault);
    SCOPED_TRACE(label);
    Session s(GetParam(), buffer_);
    s.card->FailTransfer(pipe, fault, 1, static_cast<int>(index));

    if (fault == sim::UsbFault::kGone || fault == sim::UsbFault::kGoneError) {
      if (!RunWithCardGone(s, owner, label)) return;
      s.card->Replug();
    } else {
      std::optional<Fault> equivalent = RequestFault(request, pipe, fault);
      std::optional<Answers> got;
      std::optional<Answers> expected;
      if (equivalent) {
        got = RunWithCallFailing(s, owner, *equivalent, label);
        Session e(GetParam(), buffer_);
        e.faulty->FailCall(owner, *equivalent);
        expected = RunWithCallFailing(e, owner, *equivalent,
                                      label + ", as the request failing with " +
                                          FaultName(*equivalent));
      } else {
        // Nothing the library sees: the session goes on as if clean.
        got = RunWithCallFailing(s, recording_.size(), Fault::kOtherError, label);
        expected = Answers{clean_, {}};
      }
      if (!got || !expected) return;
      EXPECT_EQ(got->results, expected->results) << label << ": answers differ";
      if (!expected->flags.empty()) {
        for (size_t i = 0; i < got->flags.size(); ++i) {
          const Flags &a = got->flags[i], &b = expected->flags[i];
          EXPECT_TRUE(a.card_found == b.card_found && a.acquiring == b.acquiring &&
                      a.pipes_open == b.pipes_open)
              << label << ": step " << i << " left other flags than the request's failure";
        }
      }
    }
    EXPECT_GT(s.card->transfers(pipe), static_cast<int>(index))
        << label << ": the replay never made the transfer that was to fail";
    EXPECT_EQ(s.card->transfers_waiting(), 0) << label << ": a stream transfer was left behind";
    Recover(s, label);
    EXPECT_EQ(s.host->open_drivers(), 0u) << label << ": a driver outlived its handles";
    EXPECT_EQ(s.card->transfers_waiting(), 0) << label << ": a stream transfer was left behind";
  }

  // The platform-level failure of `request` that the driver's answer to a
  // `fault` in one of its transfers on `pipe` equals, or nothing when the
  // library is not told: a request the driver fails (a stall, a timeout, an
  // error, a reply longer than asked, a command packet cut short), a reply a
  // byte short, and a stream transfer that ends early but is carried on.
  // A reply read during a command's write drops a reply nobody asked for
  // (the start's): whatever goes wrong with it, the command goes on.
  static std::optional<Fault> RequestFault(const CallRecord &request, int pipe,
                                           sim::UsbFault fault) {
    if (pipe == 1 && request.code == IOCTL_WRITE_COMMAND) return std::nullopt;
    if (fault != sim::UsbFault::kShort) return Fault::kOtherError;
    if (pipe == 2) return std::nullopt;
    // A reply of one byte cut short is no reply: the request fails.
    if (pipe == 1 && request.bytes_returned > 1) return Fault::kShortCount;
    return Fault::kOtherError;
  }

  // The session in which the card leaves during a transfer of call `owner`:
  // to the library that request fails as any other error does, and every
  // request after it fails too. The export it ran in answers as the rules
  // give for that failure; when that is the card lost (6), each later export
  // that needs the card answers that there is none (1), the others as they
  // did clean; otherwise later exports answer as for a card broken from there.
  bool RunWithCardGone(Session &s, size_t owner, const std::string &label) {
    const CallRecord &request = recording_[owner];
    const auto &steps = SessionSteps();
    std::optional<ResultCode> at_fault;
    try {
      Run(s,
          [&](size_t i, size_t first, size_t end) -> std::set<ResultCode> {
            if (owner >= end) return {clean_[i]};
            if (owner >= first) return ExpectedAtFault(request, Fault::kOtherError, clean_[i]);
            if (at_fault == ResCardRemoved) {
              return {touched_card_[i] ? ResNotConnected : clean_[i]};
            }
            std::set<ResultCode> ok = AfterFault(steps[i].name);
            ok.insert({clean_[i], ResNotConnected, ResCardRemoved, ResIoError});
            return ok;
          },
          label,
          [&](size_t, size_t first, size_t end, ResultCode r) {
            if (owner < first || owner >= end) return;
            at_fault = r;
            ExpectStateAtFault(request, Fault::kOtherError, ExchangeOpcode(recording_, owner), r,
                               s.state());
            if (r == ResCardRemoved) {
              EXPECT_FALSE(s.state().CardFound) << label << ": a card lost is still found";
            }
          });
    } catch (const RunawaySession &e) {
      ADD_FAILURE() << label << ": " << e.what();
      return false;
    }
    return true;
  }

  static int FailureCount() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  std::vector<uint8_t> buffer_;
  std::vector<CallRecord> recording_;
  std::vector<ResultCode> clean_;
  std::vector<size_t> owners_[3];  // per pipe: the call each transfer ran in
  std::vector<bool> touched_card_;  // per step: whether it made a device call, clean
};

// "name count, name count, ..." for the printed summary of a suite.
std::string CountsText(const std::map<std::string, size_t> &counts) {
  std::string text;
  for (const auto &[name, count] : counts) {
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  }
  return text;
}

TEST_P(FaultInjection, EveryCallFailingInEveryWayKeepsTheRules) {
  ASSERT_NO_FATAL_FAILURE(RecordClean());

  size_t points = 0, cases = 0, failed_cases = 0;
  std::map<std::string, size_t> per_class;
  for (size_t index = 0; index < recording_.size(); ++index) {
    std::vector<Fault> faults = FaultyPlatform::FaultsFor(recording_[index]);
    if (faults.empty()) continue;
    ++points;
    for (Fault fault : faults) {
      int parts_before = FailureCount();
      Replay(index, fault);
      ++cases;
      ++per_class[FaultName(fault)];
      if (FailureCount() > parts_before) ++failed_cases;
      // One broken rule tends to break hundreds of cases: the first ones say it.
      if (failed_cases >= kMaxFailedCases) {
        FAIL() << "stopped after " << failed_cases << " failing cases";
      }
    }
  }

  // The card broken from each device call on, not only one failure.
  for (size_t index = 0; index < recording_.size(); ++index) {
    PlatformCall call = recording_[index].call;
    if (call != PlatformCall::kCreateFile && call != PlatformCall::kDeviceIoControl) continue;
    int parts_before = FailureCount();
    ReplayBroken(index);
    ++cases;
    ++per_class["broken-from-here"];
    if (FailureCount() > parts_before) ++failed_cases;
    if (failed_cases >= kMaxFailedCases) {
      FAIL() << "stopped after " << failed_cases << " failing cases";
    }
  }

  std::string classes = CountsText(per_class);
  std::printf(
      "[ faults   ] gen %d: %zu platform calls recorded, %zu injection points, %zu cases over %zu "
      "failure classes (%s)\n",
      GetParam(), recording_.size(), points, cases, per_class.size(), classes.c_str());
  // Every class, and the card broken from each device call on; the first
  // generation's session reads no tick count, so no clock jumps in it.
  size_t classes_expected = std::size(kAllFaults) + 1 - (GetParam() == 1 ? 1 : 0);
  EXPECT_EQ(per_class.size(), classes_expected) << "every failure class is exercised";
  EXPECT_GT(points, 20u);
}

TEST_P(FaultInjection, EveryTransferFailingInEveryWayAnswersAsItsRequest) {
  ASSERT_NO_FATAL_FAILURE(RecordClean());
  size_t points = 0, cases = 0, failed_cases = 0;
  std::map<std::string, size_t> per_class;
  for (int pipe = 0; pipe < 3; ++pipe) {
    for (size_t index = 0; index < owners_[pipe].size(); ++index) {
      ++points;
      for (sim::UsbFault fault : sim::kAllUsbFaults) {
        int parts_before = FailureCount();
        ReplayTransfer(pipe, index, fault);
        ++cases;
        ++per_class[sim::UsbFaultName(fault)];
        if (FailureCount() > parts_before) ++failed_cases;
        if (failed_cases >= kMaxFailedCases) {
          FAIL() << "stopped after " << failed_cases << " failing cases";
        }
      }
    }
  }
  std::string classes = CountsText(per_class);
  std::printf(
      "[ usb      ] gen %d: transfers recorded PIPE00 %zu, PIPE01 %zu, PIPE02 %zu; %zu injection "
      "points, %zu cases (%s)\n",
      GetParam(), owners_[0].size(), owners_[1].size(), owners_[2].size(), points, cases,
      classes.c_str());
  // Each pipe carried transfers, the stream more than one.
  EXPECT_GT(owners_[0].size(), 0u);
  EXPECT_GT(owners_[1].size(), 0u);
  EXPECT_GT(owners_[2].size(), 1u);
}

std::string GenerationName(const ::testing::TestParamInfo<int> &param) {
  return "Gen" + std::to_string(param.param);
}
INSTANTIATE_TEST_SUITE_P(BothGenerations, FaultInjection, ::testing::Values(1, 2), GenerationName);

}  // namespace
}  // namespace kvq::testing
