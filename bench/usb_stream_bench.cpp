// Streaming from an emulated card on the USB bus (umockdev, real libusb):
// the library's KVQUSB_GetBuf loop against a bare libusb reader that keeps
// the same number of transfers of the same size in flight (the driver's plan
// for 12 MS/s), on the same free-running card, in one run. Both pay the same
// emulation, so the ratio says what the library's driver costs on top of
// libusb. Then the fastest stream the card makes (12 MS/s, 24 MB/s) from a
// card as strict as the hardware (paced, a 16 KiB FIFO that drops whole
// packets), with the samples it lost beside the rate.
//
//   kvqusb_usb_bench [--buffers N] [--repetitions N]
//
// Prints Google Benchmark's report on stderr, then a table for the README.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "emulated_card.h"
#include "kvqusb.h"
#include "driver/stream_plan.h"
#include "protocol/firmware_protocol.h"
#include "protocol/stream_parameters.h"

namespace kvq::bench {
namespace {

// The library reads buffers of 32768 samples at 12 MS/s; the driver's plan
// for that stream (driver/stream_plan.h) is what the bare reader keeps in
// flight too.
constexpr uint32_t kBufferSamples = 32768;
constexpr double kRate = 12e6;
const driver::StreamPlan kPlan =
    driver::PlanStream({512, 1024, driver::ArrivingBytesPerSecond(&ProfileOf(2), true, 1024,
                                                                  StreamParameters{12'000'000, 1,
                                                                                   1, 1024})});
const size_t kInFlight = kPlan.transfers;
const int kTransferBytes = static_cast<int>(kPlan.transfer_bytes);

usbtest::EmulatedBus *bus = nullptr;
usbtest::EmulatedCard *card = nullptr;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
  std::vector<double> mib_per_s;
  std::vector<double> cpu_per_s;  // CPU seconds per second of streaming
};
Result library_result, bare_result;

void Record(Result *result, double bytes, double wall, double cpu) {
  result->mib_per_s.push_back(bytes / wall / (1024.0 * 1024.0));
  result->cpu_per_s.push_back(cpu / wall);
}

void LibraryGetBuf(benchmark::State &state) {
  CardRecord record{};
  ResultCode init = KVQUSB_InitCard(&record);
  if (init != ResOk || KVQUSB_SetOptimalAcqParameters(&record) != ResOk) {
    state.SkipWithError(KVQUSB_GetErrMessage(init));
    return;
  }
  record.SamplingFrequency = kRate;
  record.BufferLength = kBufferSamples;
  if (KVQUSB_SetParameters(&record) != ResOk || KVQUSB_StartAcquisition(&record) != ResOk) {
    state.SkipWithError("the card refused the stream");
    return;
  }
  std::vector<int16_t> buffer(kBufferSamples);
  double wall = WallSeconds(), cpu = ProcessCpuSeconds();
  int64_t delivered = 0;
  for (auto _ : state) {
    ResultCode r = KVQUSB_GetBuf(buffer.data());
    while (r == ResBufferNotReady) r = KVQUSB_GetBuf(buffer.data());
    if (r != ResOk) {
      state.SkipWithError(KVQUSB_GetErrMessage(r));
      break;
    }
    ++delivered;
    benchmark::DoNotOptimize(buffer.data());
  }
  double bytes = static_cast<double>(delivered) * kBufferSamples * 2;
  Record(&library_result, bytes, WallSeconds() - wall, ProcessCpuSeconds() - cpu);
  KVQUSB_StopAcquisition(&record);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The bare reader: libusb's asynchronous API, transfers resubmitted in
// their callback, events handled on a thread of their own (as the library's
// driver does), the benchmark's thread waiting for each completion.
struct Bare {
  libusb_device_handle *handle = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  int64_t completed = 0;  // guarded by mutex, as are the next three
  bool failed = false;
  bool stopping = false;
  int in_flight = 0;
};

void LIBUSB_CALL BareDone(libusb_transfer *transfer) {
  auto *bare = static_cast<Bare *>(transfer->user_data);
  std::lock_guard<std::mutex> lock(bare->mutex);
  --bare->in_flight;
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
    if (transfer->status != LIBUSB_TRANSFER_CANCELLED) bare->failed = true;
  } else {
    ++bare->completed;
    if (!bare->stopping && libusb_submit_transfer(transfer) == 0) ++bare->in_flight;
  }
  bare->cv.notify_all();
}

// A command and its reply (a good client reads every reply, so that none is
// left in the card for the next one).
bool Command(libusb_device_handle *handle, uint8_t opcode) {
  uint8_t packet[64] = {PacketMarker, opcode};
  int done = 0;
  if (libusb_bulk_transfer(handle, 0x01, packet, 2, &done, 1000) != 0 || done != 2) return false;
  return libusb_bulk_transfer(handle, 0x81, packet, 64, &done, 1000) == 0;
}

void BareLibusb(benchmark::State &state) {
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    state.SkipWithError("libusb");
    return;
  }
  Bare bare;
  bare.handle = libusb_open_device_with_vid_pid(ctx, card->model().vendor ? card->model().vendor
                                                                         : 0xfff0,
                                                card->model().product);
  if (bare.handle == nullptr || libusb_claim_interface(bare.handle, 0) != 0) {
    state.SkipWithError("cannot open the card");
    libusb_exit(ctx);
    return;
  }
  std::vector<std::vector<uint8_t>> buffers(kInFlight, std::vector<uint8_t>(kPlan.transfer_bytes));
  std::vector<libusb_transfer *> transfers;
  Command(bare.handle, CMD_PREPARE_START);
  for (size_t i = 0; i < kInFlight; ++i) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, bare.handle, 0x82, buffers[i].data(),
                              kTransferBytes, BareDone, &bare, 0);
    if (libusb_submit_transfer(t) == 0) ++bare.in_flight;
    transfers.push_back(t);
  }
  int stop_events = 0;
  std::thread events([&] {
    while (!stop_events) libusb_handle_events_completed(ctx, &stop_events);
  });
  Command(bare.handle, CMD_START_STREAM);
  double wall = WallSeconds(), cpu = ProcessCpuSeconds();
  int64_t seen = 0;
  for (auto _ : state) {
    // One iteration is one transfer's worth, as one GetBuf is one buffer.
    std::unique_lock<std::mutex> lock(bare.mutex);
    bare.cv.wait(lock, [&] { return bare.completed > seen || bare.failed; });
    ++seen;
    if (bare.failed) {
      state.SkipWithError("a transfer failed");
      break;
    }
  }
  double bytes = static_cast<double>(seen) * kTransferBytes;
  Record(&bare_result, bytes, WallSeconds() - wall, ProcessCpuSeconds() - cpu);
  {
    std::lock_guard<std::mutex> lock(bare.mutex);
    bare.stopping = true;
    for (libusb_transfer *t : transfers) libusb_cancel_transfer(t);
  }
  {
    std::unique_lock<std::mutex> lock(bare.mutex);
    bare.cv.wait(lock, [&] { return bare.in_flight == 0; });
  }
  Command(bare.handle, CMD_STOP);
  Command(bare.handle, CMD_FINISH);
  stop_events = 1;
  libusb_interrupt_event_handler(ctx);
  events.join();
  for (libusb_transfer *t : transfers) libusb_free_transfer(t);
  libusb_release_interface(bare.handle, 0);
  libusb_close(bare.handle);
  libusb_exit(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// An idle command on the USB bus: KVQUSB_ReadDataPort opens the card's
// pipes (claims the interface), exchanges one packet and closes them. The
// driver clears the card's halts only at a process's first claim, so this
// is what every later command costs.
std::vector<double> idle_command_us;

void IdleCommand(benchmark::State &state) {
  CardRecord record{};
  ResultCode init = KVQUSB_InitCard(&record);
  if (init != ResOk) {
    state.SkipWithError(KVQUSB_GetErrMessage(init));
    return;
  }
  double wall = WallSeconds();
  int64_t calls = 0;
  for (auto _ : state) {
    ResultCode r = KVQUSB_ReadDataPort(&record);
    if (r != ResOk) {
      state.SkipWithError(KVQUSB_GetErrMessage(r));
      break;
    }
    ++calls;
  }
  if (calls > 0) idle_command_us.push_back((WallSeconds() - wall) * 1e6 / static_cast<double>(calls));
}

// What the first claim of a process adds once: a clear of each of the
// card's three endpoints (bare libusb, on an open and claimed card).
std::vector<double> clear_halts_us;

void ClearThreeHalts(benchmark::State &state) {
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    state.SkipWithError("libusb");
    return;
  }
  libusb_device_handle *handle = libusb_open_device_with_vid_pid(
      ctx, card->model().vendor ? card->model().vendor : 0xfff0, card->model().product);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
    state.SkipWithError("cannot open the card");
    if (handle != nullptr) libusb_close(handle);
    libusb_exit(ctx);
    return;
  }
  double wall = WallSeconds();
  int64_t rounds = 0;
  for (auto _ : state) {
    for (uint8_t endpoint : {uint8_t{0x01}, uint8_t{0x81}, uint8_t{0x82}}) {
      if (libusb_clear_halt(handle, endpoint) != 0) state.SkipWithError("clear halt failed");
    }
    ++rounds;
  }
  if (rounds > 0) clear_halts_us.push_back((WallSeconds() - wall) * 1e6 / static_cast<double>(rounds));
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(ctx);
}

// The fastest stream from a card as strict as the hardware, in real time:
// what arrived, and what the card dropped and the driver overwrote.
struct Fastest {
  std::vector<double> mb_per_s;
  std::vector<double> lost;
};
Fastest fastest;

void FastestStream(benchmark::State &state) {
  usbtest::CardModel model;
  model.product = 0x00f3;
  model.port = 3;
  model.settings.signal = sim::Signal::kCounter;
  bus->Unplug(*card);
  usbtest::EmulatedCard &strict = bus->Plug(model);
  CardRecord record{};
  ResultCode r = KVQUSB_InitCard(&record);
  if (r == ResOk) r = KVQUSB_SetOptimalAcqParameters(&record);
  record.SamplingFrequency = kRate;
  record.Link.V2.StreamFlags = 0;
  record.BufferLength = kBufferSamples;
  if (r == ResOk) r = KVQUSB_SetParameters(&record);
  if (r == ResOk) r = KVQUSB_StartAcquisition(&record);
  if (r != ResOk) {
    state.SkipWithError(KVQUSB_GetErrMessage(r));
  } else {
    std::vector<int16_t> buffer(kBufferSamples);
    double wall = WallSeconds();
    int64_t overwritten = 0;
    for (auto _ : state) {
      ResultCode got = KVQUSB_GetBuf(buffer.data());
      if (got == ResBufferOverwritten) ++overwritten;
      if (got != ResOk && got != ResBufferOverwritten) {
        state.SkipWithError(KVQUSB_GetErrMessage(got));
        break;
      }
    }
    wall = WallSeconds() - wall;
    KVQUSB_StopAcquisition(&record);
    const double card_dropped = static_cast<double>(record.CardCount2);
    const double driver_overwrote = static_cast<double>(record.DriverCount2);
    double lost = card_dropped + driver_overwrote;
    double arrived = static_cast<double>(record.DriverCount1) * 2;
    fastest.mb_per_s.push_back(arrived / wall / 1e6);
    fastest.lost.push_back(lost);
    state.counters["MB/s"] = arrived / wall / 1e6;
    state.counters["card_dropped"] = card_dropped;
    state.counters["driver_overwrote"] = driver_overwrote;
    (void)strict;
  }
  bus->Unplug(strict);
  bus->Replug(*card);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace kvq::bench

int main(int argc, char **argv) {
  using namespace kvq::bench;
  int64_t buffers = 2048;  // 128 MiB per run
  int repetitions = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--buffers") == 0) buffers = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::atoi(argv[i + 1]);
  }
  // Each emulated request ends in a sleep of 0: the timer slack decides how
  // long that is, for both readers alike.
  prctl(PR_SET_TIMERSLACK, 1);
  setenv("KVQUSB_MARKER_DIR", "/tmp", 0);
  unsetenv("KVQUSB_SIMULATE");
  kvq::usbtest::EmulatedBus emulated_bus;
  bus = &emulated_bus;
  kvq::usbtest::CardModel model;
  model.product = 0x00f3;
  model.free_running = true;
  model.settings.signal = kvq::sim::Signal::kCounter;
  card = &emulated_bus.Plug(model);

  // Interleaved repetitions: each pair of runs shares the machine's moment.
  for (int r = 0; r < repetitions; ++r) {
    benchmark::RegisterBenchmark("usb/library_GetBuf", LibraryGetBuf)
        ->Iterations(buffers)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("usb/bare_libusb", BareLibusb)
        ->Iterations(buffers)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
  }
  for (int r = 0; r < repetitions; ++r) {
    benchmark::RegisterBenchmark("usb/idle_command (KVQUSB_ReadDataPort)", IdleCommand)
        ->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("usb/clear_three_halts (bare libusb)", ClearThreeHalts)
        ->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  for (int r = 0; r < repetitions; ++r) {
    // Three seconds of the stream each.
    benchmark::RegisterBenchmark("usb/fastest_stream_12MSps (strict card, real time)",
                                 FastestStream)
        ->Iterations(static_cast<int64_t>(3 * kRate / kBufferSamples))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  int bench_argc = 1;
  benchmark::Initialize(&bench_argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double lib = Median(library_result.mib_per_s), bare = Median(bare_result.mib_per_s);
  std::printf("| reader (%zu transfers of %d KiB in flight) | MiB/s | CPU (s per s) |\n", kInFlight,
              kTransferBytes / 1024);
  std::printf("|---|---:|---:|\n");
  std::printf("| KVQUSB_GetBuf through the library | %.1f | %.2f |\n", lib,
              Median(library_result.cpu_per_s));
  std::printf("| bare libusb asynchronous reader | %.1f | %.2f |\n", bare,
              Median(bare_result.cpu_per_s));
  std::printf("| library / bare | %.2f | |\n", bare > 0 ? lib / bare : 0.0);
  std::printf("\n| on the emulated bus | time |\n|---|---:|\n");
  std::printf("| idle command (KVQUSB_ReadDataPort: claim, one packet, release) | %.1f us |\n",
              Median(idle_command_us));
  std::printf("| clearing the three endpoints' halts (once, at a process's first claim) | %.1f us |\n",
              Median(clear_halts_us));
  std::printf("\n| fastest stream, strict card in real time | MB/s | samples lost |\n|---|---:|---:|\n");
  for (size_t i = 0; i < fastest.mb_per_s.size(); ++i) {
    std::printf("| V2.x 12 MS/s, buffers of %u samples, run %zu | %.1f | %.0f |\n", kBufferSamples,
                i + 1, fastest.mb_per_s[i], fastest.lost[i]);
  }
  return library_result.mib_per_s.empty() || bare_result.mib_per_s.empty() ? 1 : 0;
}
