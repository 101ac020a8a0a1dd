// What one call of each command export and each pure computation costs on
// the simulated card. An idle command opens the three pipes, exchanges one
// packet and closes them again; a data-port call during a run finds them open.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/buffers.h"
#include "acquisition/global_memory.h"
#include "acquisition/optimal_parameters.h"
#include "acquisition/parameters.h"
#include "bench_card.h"
#include "benchmarks.h"
#include "core/messages.h"
#include "maintenance/file_version.h"
#include "maintenance/identity.h"
#include "maintenance/registers_port.h"

namespace kvq::bench {
namespace {

// How far the card is brought before the timing starts: InitCard alone, the whole of Program, or a
// started acquisition.
enum class Setup { kInitialised, kProgrammed, kRunning };

using Call = std::function<ResultCode(BenchCard &)>;

// Times `call` on a card brought to `setup`; every answer must be 0.
void TimeCall(benchmark::State &state, int generation, Setup setup, const Call &call) {
  // Card and setup stay outside the timed loop, so their cost is not in the figure.
  BenchCard card(generation);
  // The 16384 takes effect on the second generation only: Program ignores it for generation 1,
  // whose rows run with the optimal set's own length.
  ResultCode ready = setup == Setup::kRunning      ? card.Start(16384)
                     : setup == Setup::kProgrammed ? card.Program(16384)
                                                   : InitCard(card.lib(), &card.record());
  if (ready != ResOk) {
    state.SkipWithError("the simulated card could not be set up");
    return;
  }
  for (auto _ : state) {
    ResultCode r = call(card);
    benchmark::DoNotOptimize(r);
    // One refused call ends the run and marks it as an error; the summary then prints "failed" for
    // the row and the process exits with 1.
    if (r != ResOk) {
      state.SkipWithError(("the call answered " + std::to_string(r)).c_str());
      break;
    }
  }
  // Reached after a failed call too, so a started acquisition is still stopped before the card is
  // destroyed.
  if (setup == Setup::kRunning) card.Stop();
}

// The prefix is how the summary picks out these rows, and it strips it again: "KVQUSB_InitCard" is
// registered as "call/KVQUSB_InitCard" and printed without "call/". Names must differ, since
// repetitions are collected by name and two benchmarks sharing one would be merged into a single
// median; hence the suffixes such as "(V1.x)" and "(running)".
void Register(const std::string &name, int generation, Setup setup, Call call) {
  benchmark::RegisterBenchmark((kCallPrefix + name).c_str(),
                               [=](benchmark::State &state) {
                                 // The lambda holds copies of its captures, because the benchmarks
                                 // run long after Register has returned.
                                 TimeCall(state, generation, setup, call);
                               });
}

// Its size must cover the count of 32 passed to WriteNDataToPort below.
const uint8_t kBlock[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void GetErrMessageBench(benchmark::State &state) {
  int32_t code = 0;
  for (auto _ : state) {
    const char *text = GetErrMessage(code);
    benchmark::DoNotOptimize(text);
    // Starting at 0, the code climbs to 20, drops to -1 and comes back to 0, a cycle of 22 calls,
    // so the figure is an average over them.
    code = code == 20 ? -1 : code + 1;  // every code of the table and two outside it
  }
}

// Times the pair, so that each block is freed before the next is requested. The card is here only
// for its platform and is never initialised.
void AllocateFreeBench(benchmark::State &state) {
  BenchCard card;
  for (auto _ : state) {
    Handle handle = nullptr;
    void *memory = AllocateMemBufG(card.platform(), &handle, 16384);
    benchmark::DoNotOptimize(memory);
    // FreeMemBufG answers 1 on success, unlike the calls that return ResOk. A null block ends the
    // test first, so its handle is not passed on.
    if (memory == nullptr || FreeMemBufG(card.platform(), handle) != 1) {
      state.SkipWithError("the block could not be had or freed");
      break;
    }
  }
}

}  // namespace

// The order here does not reach the summary, which lists its rows sorted by name.
void RegisterCallBenchmarks() {
  Register("KVQUSB_InitCard", 2, Setup::kInitialised,
           [](BenchCard &c) { return InitCard(c.lib(), &c.record()); });
  Register("KVQUSB_SetSerialNo", 2, Setup::kInitialised,
           [](BenchCard &c) { return SetSerialNo(c.lib(), &c.record()); });
  Register("KVQUSB_SetParameters (V1.x)", 1, Setup::kProgrammed,
           [](BenchCard &c) { return SetParameters(c.lib(), &c.record()); });
  Register("KVQUSB_SetParameters (V2.x)", 2, Setup::kProgrammed,
           [](BenchCard &c) { return SetParameters(c.lib(), &c.record()); });
  Register("KVQUSB_SetOptimalAcqParameters (V1.x)", 1, Setup::kProgrammed,
           [](BenchCard &c) { return SetOptimalAcqParameters(c.lib(), &c.record()); });
  Register("KVQUSB_SetOptimalAcqParameters (V2.x)", 2, Setup::kProgrammed,
           [](BenchCard &c) { return SetOptimalAcqParameters(c.lib(), &c.record()); });
  Register("KVQUSB_StartAcquisition + KVQUSB_StopAcquisition", 2, Setup::kProgrammed,
           [](BenchCard &c) {
             // Each iteration has to leave the card stopped for the next start. If the start
             // fails, its code is returned and no stop is tried.
             ResultCode r = StartAcquisition(c.lib(), &c.record());
             return r != ResOk ? r : StopAcquisition(c.lib(), &c.record());
           });
  Register("KVQUSB_GetLastBuf (16384)", 2, Setup::kRunning, [](BenchCard &c) {
    // Two bytes a sample: 32768 bytes for the 16384 samples that TimeCall starts a running card
    // with, so the two lengths must change together. Being static, it is allocated on the first
    // call only.
    static std::vector<uint8_t> buffer(2 * 16384);
    return GetLastBuf(c.lib(), buffer.data());
  });
  Register("KVQUSB_WriteDataPort", 2, Setup::kInitialised,
           [](BenchCard &c) { return WriteDataPort(c.lib(), &c.record()); });
  Register("KVQUSB_WriteDataPort (running)", 2, Setup::kRunning,
           [](BenchCard &c) { return WriteDataPort(c.lib(), &c.record()); });
  Register("KVQUSB_WriteNDataToPort (32 bytes)", 2, Setup::kInitialised,
           [](BenchCard &c) { return WriteNDataToPort(c.lib(), 32, kBlock, 1); });
  Register("KVQUSB_ReadDataPort", 2, Setup::kInitialised,
           [](BenchCard &c) { return ReadDataPort(c.lib(), &c.record()); });
  Register("KVQUSB_ReadDataPort (running)", 2, Setup::kRunning,
           [](BenchCard &c) { return ReadDataPort(c.lib(), &c.record()); });
  Register("KVQUSB_ReadRegisters", 2, Setup::kInitialised,
           [](BenchCard &c) { return ReadRegisters(c.lib(), &c.record()); });
  Register("KVQUSB_WriteEEPArea", 2, Setup::kInitialised,
           [](BenchCard &c) { return WriteEEPArea(c.lib(), &c.record()); });
  Register("KVQUSB_ReadEEPArea", 2, Setup::kInitialised,
           [](BenchCard &c) { return ReadEEPArea(c.lib(), &c.record()); });
  // These two need no prepared card, so they bypass Register and must add the prefix themselves to
  // appear in the summary.
  benchmark::RegisterBenchmark((std::string(kCallPrefix) + "KVQUSB_GetErrMessage").c_str(),
                               GetErrMessageBench);
  benchmark::RegisterBenchmark(
      (std::string(kCallPrefix) + "AllocateMemBufG + FreeMemBufG (16384)").c_str(),
      AllocateFreeBench);
}

}  // namespace kvq::bench
