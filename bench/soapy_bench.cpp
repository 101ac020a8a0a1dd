// The SoapySDR module's speed (`make bench`): readStream against the C
// KVQUSB_GetBuf loop in one process and one acquisition, and SoapyRemote's
// throughput on loopback.
//
// The free-running simulated card (V2.x) hands out buffers as fast as they
// are asked for. Both loops read the same acquisition the module started,
// in repetitions interleaved at random, so each ratio compares runs of the
// same moment: "readStream / C" is readStream's speed as a fraction of the
// C loop's (the goal for S16 is at least 0.9). SoapyRemote: a server
// process with the module on a free-running card, a client here through
// driver=remote reading CS16, for a few seconds.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvqusb.h"

extern char **environ;

namespace {

constexpr uint32_t kLengths[] = {16384, 131072, 1048576};

// The one device and its stream, set up afresh when a benchmark needs
// another format or buffer length (outside the timed loop).
struct Session {
  SoapySDR::Device *device = nullptr;
  SoapySDR::Stream *stream = nullptr;
  std::string format;
  uint32_t length = 0;
  std::vector<char> out;  // the caller's buffer
  // The library's own KVQUSB_GetBuf, from the copy the module loaded: this
  // program is not linked against the library, so that the library is
  // loaded after main() has chosen the marker directory.
  ResultCode (*get_buf)(void *) = nullptr;

  bool Open(const std::string &fmt, uint32_t buffer_length) {
    if (device == nullptr) {
      device = SoapySDR::Device::make("driver=kvqusb");
      if (device == nullptr) return false;
      void *library = dlopen("libkvqusb.so.1", RTLD_NOW | RTLD_NOLOAD);
      if (library == nullptr) return false;
      get_buf = reinterpret_cast<ResultCode (*)(void *)>(dlsym(library, "KVQUSB_GetBuf"));
      dlclose(library);  // the module's use keeps it loaded
      if (get_buf == nullptr) return false;
    }
    if (stream != nullptr && format == fmt && length == buffer_length) return true;
    if (stream != nullptr) device->closeStream(stream);
    device->writeSetting("buffer_length", std::to_string(buffer_length));
    device->setSampleRate(SOAPY_SDR_RX, 0, 12e6);
    stream = device->setupStream(SOAPY_SDR_RX, fmt, {0});
    if (device->activateStream(stream) != 0) return false;
    format = fmt;
    length = buffer_length;
    out.assign(size_t{buffer_length} * SoapySDR::formatToSize(fmt), 0);
    return true;
  }
  void Close() {
    if (stream != nullptr) device->closeStream(stream);
    if (device != nullptr) SoapySDR::Device::unmake(device);
    stream = nullptr;
    device = nullptr;
  }
  ~Session() { Close(); }
};

Session &TheSession() {
  static Session session;
  return session;
}

void CLoop(benchmark::State &state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  Session &s = TheSession();
  if (!s.Open(SOAPY_SDR_S16, length)) {
    state.SkipWithError("the module did not start the card");
    return;
  }
  for (auto _ : state) {
    ResultCode r = s.get_buf(s.out.data());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
    if (r != ResOk) {
      state.SkipWithError("KVQUSB_GetBuf failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{2} * length);
}

void ReadStream(benchmark::State &state, const char *format) {
  const auto length = static_cast<uint32_t>(state.range(0));
  Session &s = TheSession();
  if (!s.Open(format, length)) {
    state.SkipWithError("the module did not start the card");
    return;
  }
  void *buffs[1] = {s.out.data()};
  for (auto _ : state) {
    int flags = 0;
    long long time_ns = 0;
    const int n = s.device->readStream(s.stream, buffs, length, flags, time_ns, 1000000);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    if (n != static_cast<int>(length)) {
      state.SkipWithError("readStream gave no whole buffer");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{2} * length);
}
void ReadStreamS16(benchmark::State &state) { ReadStream(state, SOAPY_SDR_S16); }
void ReadStreamCF32(benchmark::State &state) { ReadStream(state, SOAPY_SDR_CF32); }

// ------------------------------------------------------------ remote ---

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), size);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(std::vector<std::string> args, const std::vector<std::string> &extra_env) {
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string &e : extra_env) env_strings.push_back(e);
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// SoapyRemote's server in a process of its own, on a D-Bus of its own
// (0.5.2's server gives up without a system bus), with its own marker
// directory: this process has the library loaded.
struct RemoteServer {
  pid_t bus = -1, server = -1;
  int port = 0;
  std::string dir;

  bool Start() {
    char pattern[] = "/tmp/kvqusb-soapy-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    const std::string address = "unix:path=" + dir + "/bus";
    bus = Spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address}, {});
    port = FreePort();
    for (int i = 0; i < 50 && access((dir + "/bus").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server = Spawn({"SoapySDRServer", "--bind=127.0.0.1:" + std::to_string(port)},
                   {"DBUS_SYSTEM_BUS_ADDRESS=" + address, "KVQUSB_MARKER_DIR=" + dir,
                    "KVQUSB_SIMULATE=gen=2,pace=free"});
    // Listening once a connection is taken.
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  ~RemoteServer() {
    Stop(server);
    Stop(bus);
    if (!dir.empty()) {
      std::remove((dir + "/bus").c_str());
      rmdir(dir.c_str());
    }
  }
};

// Samples per second through SoapyRemote over `seconds`, CS16.
double RemoteThroughput(double seconds, uint64_t *overflows) {
  RemoteServer server;
  if (!server.Start()) return 0;
  SoapySDR::Kwargs args = {{"driver", "remote"},
                           {"remote", "tcp://127.0.0.1:" + std::to_string(server.port)},
                           {"remote:driver", "kvqusb"}};
  SoapySDR::Device *device = SoapySDR::Device::make(args);
  device->setSampleRate(SOAPY_SDR_RX, 0, 12e6);
  SoapySDR::Stream *stream = device->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
  const size_t mtu = device->getStreamMTU(stream);
  std::vector<int16_t> buffer(2 * mtu);
  void *buffs[1] = {buffer.data()};
  device->activateStream(stream);
  uint64_t samples = 0;
  *overflows = 0;
  using Clock = std::chrono::steady_clock;
  // A second to settle, then the measured span.
  for (int phase = 0; phase < 2; ++phase) {
    samples = 0;
    const auto start = Clock::now();
    const double span = phase == 0 ? 1.0 : seconds;
    while (std::chrono::duration<double>(Clock::now() - start).count() < span) {
      int flags = 0;
      long long time_ns = 0;
      const int n = device->readStream(stream, buffs, mtu, flags, time_ns, 1000000);
      if (n > 0) samples += static_cast<uint64_t>(n);
      if (n == SOAPY_SDR_OVERFLOW && phase == 1) ++*overflows;
    }
    if (phase == 1) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      device->deactivateStream(stream);
      device->closeStream(stream);
      SoapySDR::Device::unmake(device);
      return static_cast<double>(samples) / elapsed;
    }
  }
  return 0;
}

// --------------------------------------------------------- the table ---

double Nanoseconds(const benchmark::BenchmarkReporter::Run &run) {
  const double t = run.GetAdjustedRealTime();
  switch (run.time_unit) {
    case benchmark::kSecond: return t * 1e9;
    case benchmark::kMillisecond: return t * 1e6;
    case benchmark::kMicrosecond: return t * 1e3;
    case benchmark::kNanosecond: return t;
  }
  return t;
}

class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() { SetOutputStream(&std::cerr); }
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.run_name.function_name + "/" + run.run_name.args].push_back(Nanoseconds(run));
    }
  }
  double Median(const std::string &key) const {
    auto it = times_.find(key);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

std::string Time(double ns) {
  char text[32];
  if (ns >= 1000) {
    std::snprintf(text, sizeof text, "%.2f us", ns / 1000);
  } else {
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  }
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  // The built module, a free-running card, and a marker of our own unless
  // the caller chose otherwise.
  setenv("SOAPY_SDR_PLUGIN_PATH", KVQUSB_SOAPY_MODULE_DIR, 0);
  setenv("KVQUSB_SIMULATE", "gen=2,pace=free", 0);
  setenv("KVQUSB_MARKER_DIR", KVQUSB_BENCH_MARKER_DIR, 0);
  double remote_seconds = 5;
  std::vector<char *> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--remote-seconds=", 17) == 0) {
      remote_seconds = std::atof(argv[i] + 17);
    } else {
      args.push_back(argv[i]);
    }
  }
  for (uint32_t length : kLengths) {
    benchmark::RegisterBenchmark("c_getbuf", CLoop)->Arg(length);
    benchmark::RegisterBenchmark("readstream_s16", ReadStreamS16)->Arg(length);
    benchmark::RegisterBenchmark("readstream_cf32", ReadStreamCF32)->Arg(length);
  }
  std::vector<char *> gb_args = args;
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string min_time = "--benchmark_min_time=0.2";
  gb_args.push_back(reps.data());
  gb_args.push_back(interleave.data());
  gb_args.push_back(min_time.data());
  int gb_argc = static_cast<int>(gb_args.size());
  benchmark::Initialize(&gb_argc, gb_args.data());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Done with the card here: the server's process takes it next.
  TheSession().Close();

  std::printf("| BufferLength | C (KVQUSB_GetBuf loop) | readStream S16 | S16 / C | readStream CF32 | CF32 / C |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (uint32_t length : kLengths) {
    const std::string arg = std::to_string(length);
    const double c = reporter.Median("c_getbuf/" + arg);
    const double s16 = reporter.Median("readstream_s16/" + arg);
    const double cf32 = reporter.Median("readstream_cf32/" + arg);
    std::printf("| %u | %s | %s | %.2f | %s | %.2f |\n", length, Time(c).c_str(),
                Time(s16).c_str(), s16 > 0 ? c / s16 : 0, Time(cf32).c_str(),
                cf32 > 0 ? c / cf32 : 0);
  }
  if (remote_seconds > 0) {
    uint64_t overflows = 0;
    const double rate = RemoteThroughput(remote_seconds, &overflows);
    std::printf("\nSoapyRemote on loopback, CS16 from a free-running card: %.2f MS/s "
                "(%.1f MB/s on the wire as CS16), %llu overflows in %.0f s\n",
                rate / 1e6, rate * 4 / 1e6, static_cast<unsigned long long>(overflows),
                remote_seconds);
  }
  benchmark::Shutdown();
  return 0;
}
