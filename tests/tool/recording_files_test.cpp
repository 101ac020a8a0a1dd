// A recording's files kept readable while it runs, on a virtual clock: what
// a reader finds in FILE.part and in the metadata's .part at any moment (the
// moment the process could be killed), the WAV header's sizes as of the last
// refresh (RF64 beyond the plain header's limit), every version of the
// metadata whole whatever its length against the one before, and the
// metadata's reserve given back at the end.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording_files.h"

namespace kvqtool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The frames a WAV file's header announces, as libsndfile reads it (-1 when
// it refuses the file).
int64_t WavFrames(const fs::path &path) {
  SF_INFO info{};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return -1;
  sf_close(file);
  return info.frames;
}

const RecordingFacts kFacts{"KVQ USB V1.x A/D card", "1.0", 5, "2026-01-02T03:04:05.000000Z",
                            "kvqusb test"};

class RecordingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kvqusb-recfiles-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The files of a recording to `name`, on the test's clock.
  std::unique_ptr<RecordingFiles> Start(const std::string &name, bool meta, int channels = 2) {
    std::string error;
    std::vector<std::string> warnings;
    int status = 0;
    auto files = RecordingFiles::Open({(dir_ / name).string(), "", meta}, &outputs_, &status,
                                      &error, &warnings);
    EXPECT_TRUE(files) << error;
    if (!files) return nullptr;
    files->SetClock([this] { return now_; });
    files->FollowGaps(&gaps_);
    EXPECT_TRUE(files->StartWriter({channels, 1000.0}, kFacts, &status, &error)) << error;
    return files;
  }

  void Write(RecordingFiles &files, size_t frames, int channels = 2) {
    std::vector<int16_t> samples(frames * static_cast<size_t>(channels), 7);
    ASSERT_TRUE(files.writer().Write(samples.data(), samples.size()));
  }

  // The metadata file as a reader finds it: nullopt when it is no JSON.
  std::optional<nlohmann::json> Meta(const fs::path &path) const {
    nlohmann::json json = nlohmann::json::parse(Read(path), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }

  fs::path dir_;
  RunOutputs outputs_{false};
  Clock::time_point now_{};
  std::vector<Gap> gaps_;
};

TEST_F(RecordingFilesTest, TheWavHeaderFollowsTheRecordingOnItsClock) {
  auto files = Start("a.wav", false);
  ASSERT_TRUE(files);
  const fs::path part = dir_ / "a.wav.part";
  EXPECT_EQ(WavFrames(part), 0) << "the header of an empty recording";
  // Writes within the interval leave the header as it was; the first write
  // once the interval has passed brings it up to everything written.
  const struct {
    std::chrono::milliseconds at;
    size_t frames;
    int64_t header_frames;
  } steps[] = {
      {100ms, 300, 0},
      {499ms, 300, 0},
      {500ms, 300, 900},   // the interval, from the start
      {900ms, 100, 900},
      {1000ms, 100, 1100},
      {5000ms, 1, 1101},   // a long pause: the next write refreshes at once
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.at.count());
    now_ = Clock::time_point{} + step.at;
    Write(*files, step.frames);
    EXPECT_EQ(WavFrames(part), step.header_frames);
  }
  auto ending = files->Finish(false, false, {{2, 1000.0}, kFacts, {}, 0, 0, "", 0, 0, {}, {}});
  EXPECT_TRUE(ending.committed) << ending.commit_error;
  EXPECT_EQ(WavFrames(dir_ / "a.wav"), 1101);
}

TEST_F(RecordingFilesTest, AWavHeaderCheckpointBeyondThePlainLimitIsRf64) {
  // The limit lowered so that 4000 bytes stand for 4 GiB.
  char name[] = "/tmp/kvqusb-rf64-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string error;
  auto writer = MakeWavWriter(fd, {1, 1000.0}, kFacts, &error, 4000);
  ASSERT_TRUE(writer) << error;
  std::vector<int16_t> samples(1500, 3);
  for (int64_t expected : {1500, 3000}) {
    ASSERT_TRUE(writer->Write(samples.data(), samples.size()));
    ASSERT_TRUE(writer->Checkpoint());
    char magic[5] = {};
    ASSERT_EQ(pread(fd, magic, 4, 0), 4);
    EXPECT_STREQ(magic, expected * 2 + 72 > 4000 ? "RF64" : "RIFF");
    EXPECT_EQ(WavFrames(name), expected);
  }
  close(fd);
  fs::remove(name);
}

TEST_F(RecordingFilesTest, TheMetadataIsWholeFromTheStartAndFollowsTheRecording) {
  for (const bool sigmf : {true, false}) {
    SCOPED_TRACE(sigmf ? "a.sigmf-data" : "b.wav --meta");
    now_ = {};
    gaps_.clear();
    auto files = Start(sigmf ? "a.sigmf-data" : "b.wav", !sigmf);
    ASSERT_TRUE(files);
    const fs::path part = dir_ / (sigmf ? "a.sigmf-meta.part" : "b.wav.sigmf-meta.part");
    // Before a sample is written.
    auto meta = Meta(part);
    ASSERT_TRUE(meta) << Read(part);
    EXPECT_EQ((*meta)["global"]["core:datatype"], "ri16_le");
    EXPECT_EQ((*meta)["global"]["core:sample_rate"], 1000.0);
    EXPECT_EQ((*meta)["global"]["kvqusb:sample_count"], 0);
    EXPECT_EQ((*meta)["global"]["core:dataset"], sigmf ? "a.sigmf-data.part" : "b.wav.part");
    EXPECT_GE(fs::file_size(part), RecordingFiles::kMetaReserve) << "no room kept";

    // Versions of every length: a gap list that grows, then one that
    // shrinks (a shorter version over a longer one must leave no tail).
    const struct {
      std::chrono::milliseconds at;
      size_t gaps;
      int64_t frames;  // the count the file says
    } steps[] = {{200ms, 0, 0}, {600ms, 40, 1200}, {1200ms, 2, 1800}, {1300ms, 2, 1800}};
    int64_t written = 0;
    for (const auto &step : steps) {
      SCOPED_TRACE(step.at.count());
      gaps_.assign(step.gaps, Gap{7, 3});
      now_ = Clock::time_point{} + step.at;
      Write(*files, 600);
      written += 600;
      meta = Meta(part);
      ASSERT_TRUE(meta) << "torn or empty: " << Read(part).substr(0, 200);
      EXPECT_EQ((*meta)["global"]["kvqusb:sample_count"], step.frames);
      EXPECT_LE((*meta)["global"]["kvqusb:sample_count"].get<int64_t>(), written);
      if (step.frames > 0) {
        EXPECT_EQ((*meta)["annotations"].size(), step.gaps);
      }
    }
    auto ending =
        files->Finish(false, false, {{2, 1000.0}, kFacts, gaps_, 0, 12, "", 0, 0, {}, {}});
    ASSERT_TRUE(ending.committed) << ending.commit_error;
    // The final version, without the spaces kept for it.
    const std::string text = Read(ending.meta_kept_as);
    EXPECT_TRUE(text.ends_with("}\n")) << text.substr(text.size() - 20);
    meta = Meta(ending.meta_kept_as);
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["global"]["kvqusb:sample_count"], written);
    EXPECT_EQ((*meta)["global"]["kvqusb:lost_samples"], 12);
    EXPECT_EQ((*meta)["global"].contains("core:dataset"), !sigmf);
  }
}

}  // namespace
}  // namespace kvqtool
