// The one path every output of a recording is made through: a table of the
// ways a second output can name the first one's file, of existing files,
// symlinks, FIFOs and devices, each with what must happen to the files
// already there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "run_outputs.h"

namespace kvqtool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, just as an
// empty file does, so the files compared here have some content.
std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RunOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a modifiable array and not
    // a pointer to a literal.
    char name[] = "/tmp/kvqusb-outputs-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running without its directory.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string &name) const { return (dir_ / name).string(); }
  // The temporary stream is closed at the end of the statement, so the bytes can be read back by
  // the next line.
  void Write(const std::string &name, const std::string &bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

struct Case {
  const char *name;
  // May be null when the case needs nothing in the directory; the loop checks before calling it.
  std::function<void(const std::string &dir)> prepare;  // files there before the run
  std::vector<std::string> outputs;                     // relative to the directory, or absolute
  bool force;
  // For {"a.raw", "dir"} this is 1: the first output is made and the second one is refused.
  size_t accepted;       // how many outputs are made before the first refusal
  const char *refusal;   // part of the refusal's text, or nullptr when all are made
};

// Each case starts from a fresh directory, records what is in it, adds outputs until one is
// refused, and then compares the old files twice: while the outputs are still alive and, by
// number, after they are destroyed uncommitted.
TEST_F(RunOutputsTest, EveryOutputIsItsOwnFileAndNothingThereIsTouched) {
  // The content includes the file's own name, so overwritten or swapped files show up in the
  // comparison.
  auto file = [](const std::string &d, const char *n) { std::ofstream(d + "/" + n) << "old " << n; };
  const std::vector<Case> cases = {
      {"the same name twice", nullptr, {"big.wav", "big.wav"}, false, 1, "names the same file"},
      {"the same name, forced", [&](auto &d) { file(d, "big.wav"); }, {"big.wav", "big.wav"}, true,
       1, "names the same file"},
      {"another spelling of it", nullptr, {"big.wav", "./sub/../big.wav"}, false, 1,
       "names the same file"},
      {"a symlink to it", [](auto &d) { fs::create_symlink("big.wav", d + "/link"); },
       {"big.wav", "link"}, false, 1, "names the same file"},
      {"a hard link to it, forced",
       [&](auto &d) {
         // The file must exist before it can be linked. The two names then share one inode, which
         // comparing path texts could not reveal.
         file(d, "big.wav");
         fs::create_hard_link(d + "/big.wav", d + "/hard");
       },
       {"big.wav", "hard"}, true, 1, "names the same file"},
      {"its temporary file", nullptr, {"a.raw", "a.raw.part"}, true, 1, "temporary file"},
      {"the name another's temporary file takes", nullptr, {"a.raw.part", "a.raw"}, false, 1,
       "would be written as"},
      {"standard output twice", nullptr, {"-", "/dev/stdout"}, false, 1, "names the same file"},
      {"an existing file", [&](auto &d) { file(d, "a.json"); }, {"b.wav", "a.json"}, false, 1,
       "exists; use --force"},
      {"an existing file, forced", [&](auto &d) { file(d, "a.json"); }, {"b.wav", "a.json"}, true, 2,
       nullptr},
      {"a directory", [](auto &d) { fs::create_directory(d + "/dir"); }, {"a.raw", "dir"}, true, 1,
       "is a directory"},
      {"three of their own", nullptr, {"a.raw", "a.raw.sigmf-meta", "a.json"}, false, 3, nullptr},
      {"a FIFO nobody reads", [](auto &d) { mkfifo((d + "/fifo").c_str(), 0600); },
       {"a.raw", "fifo"}, false, 1, "no program opened the FIFO"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // The spelling ./sub/../big.wav resolves only if sub exists.
    fs::create_directories(dir_ / "sub");
    if (c.prepare) c.prepare(dir_.string());
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto &entry : fs::recursive_directory_iterator(dir_)) {
      // Only regular files are read: opening the FIFO for reading would block until a writer came.
      // The symlink case is skipped too, as its target does not exist yet.
      if (entry.is_regular_file()) before.emplace_back(entry.path(), Read(entry.path()));
    }
    {
      // The enclosing block ends this object's life before the files are counted below, so its
      // cleanup is part of what is tested.
      RunOutputs outputs(c.force, 0ms);  // a FIFO's reader is not waited for
      std::string error;
      std::vector<std::string> warnings;
      size_t made = 0;
      for (const std::string &name : c.outputs) {
        // Standard output and absolute names pass unchanged; prefixing them with the directory
        // would turn /dev/stdout into an ordinary file name.
        const std::string path = name == "-" || name.starts_with('/') ? name : P(name);
        if (outputs.Add(path, "output " + name, &error, &warnings) == nullptr) break;
        ++made;
      }
      EXPECT_EQ(made, c.accepted) << error;
      if (c.refusal != nullptr) {
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, "");
      }
      // Nothing is written over before a commit, refused or not.
      for (const auto &[path, bytes] : before) EXPECT_EQ(Read(path), bytes) << path;
    }
    // Uncommitted, the run leaves no file behind.
    size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) ++files;
    }
    // Temporary files of accepted outputs would raise this number, and a lost old file would lower
    // it.
    EXPECT_EQ(files, before.size());
  }
}

// The commit has to replace the file the link points to; replacing the link itself would leave
// target.json with its old content.
TEST_F(RunOutputsTest, ASymlinkIsFollowedAndItsTargetReplacedOnCommit) {
  Write("target.json", "old");
  fs::create_symlink("target.json", dir_ / "link.json");
  // Forced, because the link's target already exists and would otherwise be refused.
  RunOutputs outputs(true);
  std::string error;
  std::vector<std::string> warnings;
  OutputFile *json = outputs.Add(P("link.json"), "the summary", &error, &warnings);
  ASSERT_NE(json, nullptr) << error;
  ASSERT_EQ(write(json->fd(), "{}\n", 3), 3);
  EXPECT_EQ(Read(dir_ / "target.json"), "old") << "replaced before the commit";
  ASSERT_TRUE(json->Commit(&error)) << error;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(Read(dir_ / "target.json"), "{}\n");
}

TEST_F(RunOutputsTest, AFifoWithAReaderIsWrittenWithWritesThatWait) {
  const std::string fifo = P("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened without blocking, since a plain open for reading would wait for a writer that this same
  // thread only creates later.
  const int reader_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader_fd, 0);
  {
    RunOutputs outputs(false, 0ms);
    std::string error;
    std::vector<std::string> warnings;
    OutputFile *out = outputs.Add(fifo, "the summary", &error, &warnings);
    ASSERT_NE(out, nullptr) << error;
    EXPECT_TRUE(out->direct());
    // Only the O_NONBLOCK bit is examined; the other status flags may be anything.
    EXPECT_EQ(fcntl(out->fd(), F_GETFL) & O_NONBLOCK, 0) << "writes must wait for the reader";
    ASSERT_EQ(write(out->fd(), "summary\n", 8), 8);
  }
  // Sixteen zeroed bytes for an eight-byte message leave the terminator that the string comparison
  // needs. The message outlives the writer because the reader's descriptor has kept the pipe open.
  char read_back[16] = {};
  EXPECT_EQ(read(reader_fd, read_back, sizeof read_back), 8);
  close(reader_fd);
  EXPECT_STREQ(read_back, "summary\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace kvqtool
