// The WAV writer's two forms, read back by libsndfile: a plain RIFF WAVE
// with format tag 1 while the sizes fit the header's 32 bits, RF64 (its
// reserved JUNK chunk turned into ds64, in place) beyond. The limit is
// lowered so that a few kilobytes stand for 4 GiB.
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace kvqtool {
namespace {

struct Read {
  SF_INFO info{};
  std::vector<int16_t> samples;
  std::string comment;
};

Read ReadBack(const std::string &path) {
  Read read;
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &read.info);
  if (file == nullptr) {
    ADD_FAILURE() << "libsndfile refused it: " << sf_strerror(nullptr);
    return read;
  }
  read.samples.resize(static_cast<size_t>(read.info.frames * read.info.channels));
  sf_readf_short(file, read.samples.data(), read.info.frames);
  if (const char *comment = sf_get_string(file, SF_STR_COMMENT)) read.comment = comment;
  sf_close(file);
  return read;
}

TEST(WavWriterTest, PlainBelowTheLimitAndRf64Beyond) {
  const struct {
    uint64_t limit;
    int type;
    const char *magic;
  } cases[] = {
      {kRiffLimit, SF_FORMAT_WAV, "RIFF"},
      {4000, SF_FORMAT_RF64, "RF64"},  // the data alone is 8000 bytes
  };
  const StreamShape shape{2, 48000.5};
  const RecordingFacts facts{"KVQ USB V1.x A/D card", "1.0", 5, "2026-01-02T03:04:05.000000Z",
                             "kvqusb test"};
  std::vector<int16_t> samples(4000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7 - 9000);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.magic);
    char name[] = "/tmp/kvqusb-wav-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string error;
    auto writer = MakeWavWriter(fd, shape, facts, &error, c.limit);
    ASSERT_TRUE(writer) << error;
    // In pieces that split frames.
    ASSERT_TRUE(writer->Write(samples.data(), 1001));
    ASSERT_TRUE(writer->Write(samples.data() + 1001, samples.size() - 1001));
    ASSERT_TRUE(writer->Finish()) << writer->error();
    close(fd);
    std::FILE *raw = std::fopen(name, "rb");
    char magic[5] = {};
    ASSERT_EQ(std::fread(magic, 1, 4, raw), 4u);
    std::fclose(raw);
    EXPECT_STREQ(magic, c.magic);
    Read read = ReadBack(name);
    EXPECT_EQ(read.info.format & SF_FORMAT_TYPEMASK, c.type);
    EXPECT_EQ(read.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ(read.info.channels, 2);
    EXPECT_EQ(read.info.samplerate, 48001);  // whole hertz; the exact rate is in the comment
    EXPECT_EQ(read.samples, samples);
    EXPECT_NE(read.comment.find("48000.5 Hz"), std::string::npos) << read.comment;
    std::remove(name);
  }
}

}  // namespace
}  // namespace kvqtool
