// The soak: a long acquisition through the library's C interface on the
// simulated card's counter signal, paced in real time, with data-port calls
// between the buffers. It proves every sample arrived once and in order, and
// that the process's memory stays flat.
//
//   kvqusb_soak [--seconds S] [--rate HZ] [--buffer N] [--port-every N]
//
// Exit status 0 when nothing was lost, repeated or refused and the resident
// memory did not grow; 1 otherwise; 2 for a usage error.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kvqusb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 30;
  double rate = 12000000;      // the second generation's highest stream rate
  uint32_t buffer = 49152;     // not a multiple of 65536, so a lost buffer shows
  uint32_t port_every = 4;     // data-port calls after every this many buffers
  long rss_growth_kib = 1024;  // what "flat" allows after the warm-up
};

bool ParseOptions(int argc, char **argv, Options *options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char *value = argv[++i];
    if (arg == "--seconds") {
      options->seconds = std::atof(value);
    } else if (arg == "--rate") {
      options->rate = std::atof(value);
    } else if (arg == "--buffer") {
      options->buffer = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
    } else if (arg == "--port-every") {
      options->port_every = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
    } else {
      return false;
    }
  }
  return options->seconds > 0 && options->buffer > 0 && options->port_every > 0;
}

// Resident memory of this process, in KiB.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The counter signal: sample n of the stream is n mod 65536.
struct CounterCheck {
  bool started = false;
  uint16_t next = 0;
  uint64_t checked = 0, lost = 0, repeated = 0, discontinuities = 0;

  void Buffer(const uint8_t *bytes, uint32_t samples) {
    for (uint32_t i = 0; i < samples; ++i) {
      auto value = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
      if (started && value != next) {
        ++discontinuities;
        auto ahead = static_cast<uint16_t>(value - next);
        // A jump back is a repeat, a jump ahead a loss (modulo the period).
        if (ahead >= 0x8000) {
          repeated += 0x10000u - ahead;
        } else {
          lost += ahead;
        }
      }
      started = true;
      next = static_cast<uint16_t>(value + 1);
      ++checked;
    }
  }
};

int Fail(const char *call, ResultCode r) {
  std::fprintf(stderr, "kvqusb_soak: %s: %s (code %d)\n", call, KVQUSB_GetErrMessage(r), r);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: kvqusb_soak [--seconds S] [--rate HZ] [--buffer N] [--port-every N]\n");
    return 2;
  }
  // The counter signal in real time, unless the caller chose a card; a ring
  // of a second's buffers, so that a busy machine's stall is no loss.
  setenv("KVQUSB_SIMULATE", "gen=2,signal=counter,pace=realtime,ring=256", 0);

  CardRecord card{};
  if (ResultCode r = KVQUSB_InitCard(&card); r != ResOk) return Fail("KVQUSB_InitCard", r);
  if (ResultCode r = KVQUSB_SetOptimalAcqParameters(&card); r != ResOk) {
    return Fail("KVQUSB_SetOptimalAcqParameters", r);
  }
  card.SamplingFrequency = options.rate;
  card.BufferLength = options.buffer;
  if (ResultCode r = KVQUSB_SetParameters(&card); r != ResOk) return Fail("KVQUSB_SetParameters", r);
  std::vector<uint8_t> buffer(size_t{2} * card.BufferLength);
  if (ResultCode r = KVQUSB_StartAcquisition(&card); r != ResOk) {
    return Fail("KVQUSB_StartAcquisition", r);
  }

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(options.seconds);
  const double cpu_start = CpuSeconds();
  CounterCheck check;
  uint64_t buffers = 0, not_ready = 0, overwritten = 0, port_calls = 0, port_failures = 0;
  long rss_warm = -1, rss_max = -1, rss_last = -1;
  int rss_samples = 0;
  auto next_sample = start + std::chrono::seconds(3);  // after the warm-up
  ResultCode failure = ResOk;

  while (Clock::now() < deadline && failure == ResOk) {
    ResultCode r = KVQUSB_GetBuf(buffer.data());
    if (r == ResOk) {
      ++buffers;
      check.Buffer(buffer.data(), card.BufferLength);
    } else if (r == ResBufferNotReady) {
      ++not_ready;
    } else if (r == ResBufferOverwritten) {
      ++overwritten;
    } else {
      failure = r;
      break;
    }
    if (buffers % options.port_every == 0 && r == ResOk) {
      uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(buffers)};
      card.PortOutput = static_cast<uint8_t>(buffers);
      ResultCode results[] = {KVQUSB_WriteDataPort(&card), KVQUSB_ReadDataPort(&card),
                              KVQUSB_WriteNDataToPort(sizeof block, block, 1)};
      for (ResultCode port : results) {
        ++port_calls;
        if (port != ResOk) ++port_failures;
      }
    }
    if (Clock::now() >= next_sample) {
      rss_last = ResidentKib();
      if (rss_warm < 0) rss_warm = rss_last;
      if (rss_last > rss_max) rss_max = rss_last;
      ++rss_samples;
      next_sample += std::chrono::seconds(1);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  ResultCode stop = KVQUSB_StopAcquisition(&card);

  const uint64_t lost = check.lost + card.DriverCount2 + card.CardCount2;
  std::printf("soak: %.1f s at %.0f samples/s, buffers of %u samples\n", wall,
              card.ActualFrequency, card.BufferLength);
  std::printf("soak: %llu buffers, %llu samples checked, %llu not ready, %llu overwritten\n",
              static_cast<unsigned long long>(buffers),
              static_cast<unsigned long long>(check.checked),
              static_cast<unsigned long long>(not_ready),
              static_cast<unsigned long long>(overwritten));
  std::printf("soak: lost samples %llu (counter %llu, driver %u, card %u), repeated %llu, "
              "discontinuities %llu\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(check.lost),
              card.DriverCount2, card.CardCount2, static_cast<unsigned long long>(check.repeated),
              static_cast<unsigned long long>(check.discontinuities));
  std::printf("soak: %llu data-port calls during the run, %llu refused\n",
              static_cast<unsigned long long>(port_calls),
              static_cast<unsigned long long>(port_failures));
  std::printf("soak: resident memory %ld KiB after the warm-up, %ld KiB at the end, %ld KiB at "
              "most (%d samples)\n",
              rss_warm, rss_last, rss_max, rss_samples);
  std::printf("soak: CPU %.2f s in %.1f s wall (%.1f %%)\n", cpu, wall, 100 * cpu / wall);

  bool good = true;
  if (failure != ResOk) good = Fail("KVQUSB_GetBuf", failure) == 0;
  if (stop != ResOk) good = Fail("KVQUSB_StopAcquisition", stop) == 0;
  bool flat = rss_samples == 0 || rss_max - rss_warm <= options.rss_growth_kib;
  if (lost != 0 || check.repeated != 0 || overwritten != 0 || port_failures != 0 || !flat ||
      check.checked == 0) {
    good = false;
  }
  std::printf("soak: %s\n", good ? "PASS: nothing lost, memory flat" : "FAIL");
  return good ? 0 : 1;
}
