// Recordings that never finish: each format killed with SIGKILL while it
// records, its FILE.part then opened by a reader of its own (Python's wave
// module, flac -t, a CSV parse, the SigMF metadata's checks); and a SigMF
// recording that fills the disk still leaves valid metadata beside its data.
#ifdef KVQUSB_TOOL_PATH

#include <sys/mount.h>

#include "cli_support.h"

namespace {

using namespace kvqcli;

class CliKilledRecordingTest : public CliTest {};

// A SigMF metadata file as a reader checks it: valid JSON, the samples'
// type and rate, and a sample count the data file holds. Empty when it
// passes, else what is wrong.
std::string CheckSigmfMeta(const fs::path &meta_path, const fs::path &data_path, int channels,
                           double rate, uint64_t *count) {
  const nlohmann::json meta = nlohmann::json::parse(ReadFile(meta_path), nullptr, false);
  if (meta.is_discarded()) return "no valid JSON: [" + ReadFile(meta_path).substr(0, 200) + "]";
  const auto &global = meta["global"];
  if (global.value("core:datatype", "") != "ri16_le") return "core:datatype";
  if (global.value("core:sample_rate", 0.0) != rate) return "core:sample_rate";
  if (global.value("core:num_channels", 0) != channels) return "core:num_channels";
  if (!global.contains("kvqusb:sample_count")) return "no sample count";
  *count = global["kvqusb:sample_count"].get<uint64_t>();
  uint64_t header = 0;
  if (!meta["captures"].empty()) header = meta["captures"][0].value("core:header_bytes", 0u);
  const uint64_t needs = header + *count * static_cast<uint64_t>(channels) * 2;
  if (needs > fs::file_size(data_path)) {
    return "a count of " + std::to_string(*count) + " needs " + std::to_string(needs) +
           " bytes, the data file has " + std::to_string(fs::file_size(data_path));
  }
  return "";
}

TEST_F(CliKilledRecordingTest, EveryFormatKilledMidRunLeavesAPartItsReaderOpens) {
  struct Case {
    std::string name;  // the recording's name; the .part files follow from it
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"a.raw", {}}, {"a.csv", {}}, {"a.wav", {}}, {"a.flac", {}},
      {"a.sigmf-data", {}}, {"m.wav", {"--meta"}},
  };
  constexpr int kChannels = 2;
  constexpr double kRate = 20000;  // per channel
  // All at once (each with a marker of its own, so that each has the card),
  // in real time, long enough for a refresh or two.
  std::vector<std::unique_ptr<Child>> children;
  for (const auto &c : cases) {
    const fs::path marker = Path("marker-" + c.name);
    fs::create_directory(marker);
    ChildOptions options;
    options.env = {"KVQUSB_SIMULATE=gen=1,signal=counter", "KVQUSB_MARKER_DIR=" + marker.string()};
    std::vector<std::string> args{"record", "-o", Path(c.name), "--frame", "2", "--rate", "40k",
                                  "--quiet"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    children.push_back(std::make_unique<Child>(args, options));
  }
  auto data_part = [&](const Case &c) { return Path(c.name + ".part"); };
  // Until every recording has run for 2.5 s with data in its file (FLAC
  // packs the counter into next to nothing).
  const auto start = std::chrono::steady_clock::now();
  for (const auto &c : cases) {
    while (!fs::exists(data_part(c)) || fs::file_size(data_part(c)) < 8192) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name << " never recorded";
      std::this_thread::sleep_for(20ms);
    }
  }
  std::this_thread::sleep_until(std::max(start + 2500ms, std::chrono::steady_clock::now()));
  for (auto &child : children) child->Signal(SIGKILL);
  for (auto &child : children) EXPECT_EQ(child->Wait().status, 128 + SIGKILL);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = data_part(c);
    const uint64_t size = fs::file_size(part);
    uint64_t frames = 0;  // what the reader found
    if (c.name == "a.raw") {
      std::vector<int16_t> samples = ReadRaw(part);
      samples.resize(samples.size() / kChannels * kChannels);  // a frame the kill tore
      EXPECT_EQ(FirstCounterBreak(samples), -1);
      frames = samples.size() / kChannels;
    } else if (c.name == "a.csv") {
      // The rows the kill left whole; a row it cut short has no newline.
      std::string text = ReadFile(part);
      text.resize(text.rfind('\n') + 1);
      WriteFile(Path("whole.csv"), text);
      const int64_t rows = CounterCsvRows(Path("whole.csv"), kChannels);
      EXPECT_GT(rows, 0) << text.substr(0, 200);
      frames = static_cast<uint64_t>(std::max<int64_t>(rows, 0));
    } else if (c.name == "a.flac") {
      Program test = RunProgram("flac -t -s " + part.string());
      EXPECT_EQ(test.status, 0) << test.out;
      // The stream's length is unknown in a FLAC file that never finished:
      // decoded to its end.
      SF_INFO info{};
      SNDFILE *file = sf_open(part.c_str(), SFM_READ, &info);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      std::vector<int16_t> samples, chunk(4096 * kChannels);
      while (true) {
        const sf_count_t n = sf_readf_short(file, chunk.data(), 4096);
        if (n <= 0) break;
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + n * kChannels);
      }
      sf_close(file);
      EXPECT_EQ(FirstCounterBreak(samples), -1);
      frames = samples.size() / kChannels;
    } else if (c.name.ends_with(".wav")) {
      // "channels rate frames first-sample"
      std::istringstream wave(PythonWave(part));
      int channels = 0, rate = 0, first = -1;
      wave >> channels >> rate >> frames >> first;
      EXPECT_EQ(channels, kChannels) << PythonWave(part);
      EXPECT_EQ(rate, kRate);
      EXPECT_EQ(first, 0) << "the counter's first sample";
      EXPECT_LE(80 + frames * kChannels * 2, size) << "the header counts more than the file has";
      auto file = ReadSoundFile(part);
      ASSERT_TRUE(file) << "libsndfile";
      EXPECT_EQ(FirstCounterBreak(file->samples), -1);
    }
    if (c.name == "a.sigmf-data" || c.extra == std::vector<std::string>{"--meta"}) {
      const fs::path meta = c.name == "a.sigmf-data" ? Path("a.sigmf-meta.part")
                                                     : Path(c.name + ".sigmf-meta.part");
      uint64_t count = 0;
      EXPECT_EQ(CheckSigmfMeta(meta, part, kChannels, kRate, &count), "");
      EXPECT_GT(count, 0u) << "the metadata was never brought up to date";
      if (c.name == "a.sigmf-data") {
        frames = count;
        std::vector<int16_t> samples = ReadRaw(part);
        samples.resize(count * kChannels);
        EXPECT_EQ(FirstCounterBreak(samples), -1);
      } else {
        EXPECT_EQ(count, frames) << "the metadata and the WAV header refreshed together";
      }
    }
    // About 2.5 s recorded; a header refreshed at least once a second
    // counts at least one second of it.
    EXPECT_GE(frames, static_cast<uint64_t>(kRate)) << "of " << size << " bytes";
    std::printf("[ figures  ] %-13s killed after %llu bytes: its reader finds %llu frames\n",
                c.name.c_str(), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(frames));
  }
}

TEST_F(CliKilledRecordingTest, ASigmfRecordingThatFillsTheDiskKeepsValidMetadata) {
  const fs::path disk = Path("disk");
  fs::create_directory(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << ")";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  for (const std::string name : {"a.sigmf-data", "b.wav"}) {
    SCOPED_TRACE(name);
    const bool sigmf = name == "a.sigmf-data";
    std::vector<std::string> args{"record", "-o", disk / name, "--samples", "4M"};
    if (!sigmf) args.push_back("--meta");
    Outcome outcome = RunOn("gen=1,pace=free,signal=counter", args);
    EXPECT_EQ(outcome.status, 4) << outcome.err;
    EXPECT_NE(outcome.err.find("No space left on device"), std::string::npos) << outcome.err;
    const uint64_t kept = LeadingNumber(Field(outcome.err, "Samples written"));
    EXPECT_GT(kept, 0u);
    const fs::path data = sigmf ? disk / "a.partial.sigmf-data" : disk / "b.wav.partial";
    const fs::path meta = sigmf ? disk / "a.partial.sigmf-meta" : disk / "b.wav.partial.sigmf-meta";
    ASSERT_TRUE(fs::exists(data)) << outcome.err;
    ASSERT_TRUE(fs::exists(meta)) << outcome.err;
    uint64_t count = 0;
    EXPECT_EQ(CheckSigmfMeta(meta, data, 1, 100000, &count), "");
    EXPECT_EQ(count, kept) << "the final metadata, not one written while it ran";
    EXPECT_TRUE(ReadFile(meta).ends_with("}\n")) << "the reserve was not given back";
    fs::remove(data);
    fs::remove(meta);
  }
  // Full to the last byte: the start fails, and no file is left.
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  Outcome full = RunOn("gen=1,pace=free", {"record", "-o", disk / "c.sigmf-data", "--samples", "1000"});
  EXPECT_EQ(full.status, 4) << full.err;
  for (const auto &entry : fs::directory_iterator(disk)) {
    EXPECT_EQ(entry.path().filename(), "filler") << "left behind";
  }
}

}  // namespace

#endif  // KVQUSB_TOOL_PATH
