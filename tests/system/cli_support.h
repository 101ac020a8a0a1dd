// What the tool's end-to-end tests share: the tool run as a child process
// on the simulated card, its output and exit status, readers for the files
// it writes, and the fixtures (a directory and a marker of each test's own).
// Included by each *cli*_test.cpp of the system suite.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace kvqcli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- Running the tool ---

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::string> env;  // NAME=VALUE added to the test's environment
  bool stderr_terminal = false;  // stderr on a pseudo-terminal
  std::optional<rlim_t> file_size_limit;
  // Stop reading standard output after this many bytes and close it, as a
  // reader such as `head -c` does.
  std::optional<size_t> read_out_limit;
  // Standard output or error opened on this file instead (such as
  // /dev/full); nothing of that stream is captured then.
  std::optional<std::string> out_file;
  std::optional<std::string> err_file;
};

// The tool as a running child process, its stdout and stderr captured.
class Child {
 public:
  Child(const std::vector<std::string> &args, const ChildOptions &options) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options.stderr_terminal) {
      int terminal = -1;
      if (openpty(&err[0], &terminal, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty");
      }
      err[1] = terminal;
      fcntl(err[0], F_SETFD, FD_CLOEXEC);
      fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> env = Environment(options.env);
    std::vector<char *> argv{const_cast<char *>(KVQUSB_TOOL_PATH)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (const auto &[file, fd] : {std::pair{options.out_file, STDOUT_FILENO},
                                     std::pair{options.err_file, STDERR_FILENO}}) {
        if (!file) continue;
        int opened = open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (opened < 0) _exit(126);
        dup2(opened, fd);
      }
      int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      if (options.file_size_limit) {
        rlimit limit{*options.file_size_limit, *options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    read_out_limit_ = options.read_out_limit;
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  void Signal(int signal_number) { kill(pid_, signal_number); }
  pid_t pid() const { return pid_; }

  // Reads both streams to their end and reaps the child; one that takes
  // longer than `timeout` is killed and the test fails.
  Outcome Wait(std::chrono::milliseconds timeout = 60s) {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the tool did not finish in time";
        kill(pid_, SIGKILL);
        break;
      }
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (!out_open) fds[0].fd = -1;
      if (!err_open) fds[1].fd = -1;
      if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      if (out_open && fds[0].revents != 0) out_open = Drain(out_fd_, &outcome.out);
      if (out_open && read_out_limit_ && outcome.out.size() >= *read_out_limit_) {
        close(out_fd_);  // the reader goes away
        out_fd_ = -1;
        out_open = false;
      }
      if (err_open && fds[1].revents != 0) err_open = Drain(err_fd_, &outcome.err);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  }

 private:
  // The test's own environment without any card setting, plus `extra`.
  static std::vector<std::string> Environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("KVQUSB_SIMULATE=") || entry.starts_with("KVQUSB_MARKER_DIR=")) {
        continue;
      }
      env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // False at the end of the stream (a pseudo-terminal ends with EIO).
  static bool Drain(int fd, std::string *into) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return n < 0 && errno == EINTR;
    into->append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  std::optional<size_t> read_out_limit_;
  bool reaped_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// --- Reading what the tool wrote ---

inline std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The counter signal: sample n of the stream is n mod 65536.
inline int16_t CounterAt(uint64_t n) { return static_cast<int16_t>(static_cast<uint16_t>(n)); }

struct SoundFile {
  SF_INFO info{};
  std::vector<int16_t> samples;  // interleaved
};

inline std::optional<SoundFile> ReadSoundFile(const fs::path &path) {
  SoundFile file;
  SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &file.info);
  if (sf == nullptr) return std::nullopt;
  file.samples.resize(static_cast<size_t>(file.info.frames * file.info.channels));
  sf_count_t read = sf_readf_short(sf, file.samples.data(), file.info.frames);
  sf_close(sf);
  if (read != file.info.frames) return std::nullopt;
  return file;
}

inline std::vector<int16_t> ReadRaw(const fs::path &path) {
  std::string bytes = ReadFile(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The index of the first sample that breaks the counter, or -1.
inline int64_t FirstCounterBreak(const std::vector<int16_t> &samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != CounterAt(i)) return static_cast<int64_t>(i);
  }
  return -1;
}

// The number after "Key:" in the tool's summary or listing, as text.
inline std::string Field(const std::string &text, const std::string &key) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(key + ":\\s+([^\\n]*)"))) return "";
  return match[1];
}

inline uint64_t LeadingNumber(const std::string &text) {
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// The value of "key" in a flat JSON object, as written.
inline std::string JsonValue(const std::string &json, const std::string &key) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + key + "\":(\"[^\"]*\"|[^,}]*)"))) {
    return "<missing>";
  }
  return match[1];
}


// An independent reader's verdict: a shell command's exit status and output.
struct Program {
  int status = -1;
  std::string out;
};
inline Program RunProgram(const std::string &command) {
  Program program;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return program;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) program.out.append(chunk, n);
  int status = pclose(pipe);
  program.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return program;
}

// Python's own wave module (Debian's Python 3.11 refuses the extensible
// form): "channels rate frames first-sample" of a WAV file.
inline std::string PythonWave(const fs::path &path) {
  return RunProgram("/usr/bin/python3 -c \"import sys, wave, struct; w = wave.open(sys.argv[1]); "
                    "d = w.readframes(1); print(w.getnchannels(), w.getframerate(), "
                    "w.getnframes(), struct.unpack('<h', d[:2])[0] if d else '-')\" " +
                    path.string())
      .out;
}

// The rows of a CSV recording of the counter: -1 when a row is malformed or
// breaks the counter.
inline int64_t CounterCsvRows(const fs::path &path, int channels) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return -1;
  int64_t rows = 0;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string field;
    std::vector<std::string> values;
    while (std::getline(fields, field, ',')) values.push_back(field);
    if (values.size() != static_cast<size_t>(channels) + 1) return -1;
    if (std::to_string(rows) != values[0]) return -1;
    for (int c = 0; c < channels; ++c) {
      if (values[static_cast<size_t>(c) + 1] !=
          std::to_string(CounterAt(static_cast<uint64_t>(rows * channels + c)))) {
        return -1;
      }
    }
    ++rows;
  }
  if (in.bad()) return -1;
  return rows;
}

// The last summary line of a JSON summary on stderr, parsed.
inline nlohmann::json JsonSummary(const std::string &err) {
  auto start = err.rfind("\n{");
  std::string text = start == std::string::npos ? err : err.substr(start + 1);
  text = text.substr(0, text.find('\n'));
  return nlohmann::json::parse(text, nullptr, false);
}

// --- The fixture ---

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kvqusb-cli-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path(const std::string &name) const { return dir_ / name; }
  std::string trace() const { return (dir_ / "trace.log").string(); }
  std::string state() const { return (dir_ / "card.state").string(); }

  // The environment of a run on a simulated card with `setting`; every test
  // has a marker directory of its own, so that tests running at once do not
  // see each other as another process using the card.
  ChildOptions OnCard(const std::string &setting) const {
    ChildOptions options;
    options.env = {"KVQUSB_SIMULATE=" + setting, "KVQUSB_MARKER_DIR=" + dir_.string()};
    return options;
  }
  ChildOptions NoCard() const {
    ChildOptions options;
    options.env = {"KVQUSB_MARKER_DIR=" + dir_.string()};
    return options;
  }

  Outcome Run(const std::vector<std::string> &args, const ChildOptions &options) {
    return Child(args, options).Wait();
  }
  Outcome RunOn(const std::string &setting, const std::vector<std::string> &args) {
    return Run(args, OnCard(setting));
  }

  // What the simulated card's trace recorded (empty when it never opened).
  std::string Trace() const { return fs::exists(trace()) ? ReadFile(trace()) : ""; }

  // Waits until a recording running with the trace has fetched its first
  // buffer: its stop handlers are in place and the acquisition runs.
  void WaitUntilRecording() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Trace().find("IOCTL_READ_BUFFER") == std::string::npos &&
           Trace().find("IOCTL_READ_LAST_BUFFER") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recording never began";
      std::this_thread::sleep_for(20ms);
    }
  }

  // Files in the test's directory other than the card's own.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename();
      if (name != "trace.log" && name != "card.state" && name != "card.state.lock" &&
          !name.starts_with("dllmemfile")) {
        names.push_back(name);
      }
    }
    return names;
  }

  fs::path dir_;
};

class CliGenerationTest : public CliTest, public ::testing::WithParamInterface<int> {
 protected:
  int generation() const { return GetParam(); }
  std::string Sim(const std::string &extra = "") const {
    return "gen=" + std::to_string(generation()) + (extra.empty() ? "" : "," + extra);
  }
};

}  // namespace kvqcli
