// The tool's one path for the files a recording writes (RunOutputs over
// OutputFile) on arbitrary trees of files, directories, symlinks and FIFOs
// in a directory of its own, and arbitrary lists of outputs named in them.
// Whatever the tree and the names:
// - no open blocks (a FIFO nobody reads is refused at once here);
// - without --force no file that was there changes, committed or not;
// - with --force a file that was there changes only when it is the target
//   of an output that was committed;
// - every output committed holds what was written to it, so no two
//   outputs ever shared a file;
// - outputs not committed leave no file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "byte_source.h"
#include "fuzz_target.h"
#include "run_outputs.h"

namespace {

namespace fs = std::filesystem;
using kvq::fuzz::ByteSource;

// Names inside the sandbox; symlinks point at these, never out of it
// (except /dev/null, which takes any write).
constexpr const char *kNames[] = {"a",       "b",       "a.part", "sub/a",  "sub/../b",
                                  "l1",      "l2",      "sub",    "sub/l3", "a.2.part",
                                  "a.partial", "f",     "sub/b",  "./a",    "l1.part"};
constexpr const char *kTargets[] = {"a", "b", "sub/a", "l1", "l2", "missing", "/dev/null",
                                    "sub", "f", "a.part", "sub/../a"};

template <size_t N>
const char *Pick(ByteSource &in, const char *const (&names)[N]) {
  return names[in.Byte() % N];
}

std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file under `dir` and what it holds.
std::map<std::string, std::string> Contents(const fs::path &dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files[it->path()] = Read(it->path());
  }
  return files;
}

void Build(ByteSource &in, const fs::path &dir) {
  const int entries = in.Byte() % 8;
  for (int i = 0; i < entries; ++i) {
    const fs::path path = dir / Pick(in, kNames);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    switch (in.Byte() % 4) {
      case 0: {
        // Never through what is there already (a FIFO would hold the write).
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd >= 0) {
          const std::string bytes = "was " + path.filename().string() + std::to_string(i);
          FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
          close(fd);
        }
        break;
      }
      case 1:
        fs::create_directory(path, ec);
        break;
      case 2:
        fs::create_symlink(Pick(in, kTargets), path, ec);
        break;
      case 3:
        mkfifo(path.c_str(), 0600);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteSource in(data, size);
  char name[] = "/tmp/kvqusb-output-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) return 0;
  const fs::path dir = fs::canonical(name);
  Build(in, dir);
  const bool force = (in.Byte() & 1) != 0;
  const auto before = Contents(dir);

  struct Made {
    kvqtool::OutputFile *file;
    std::string marker;
    bool committed = false;
  };
  std::vector<Made> made;
  std::vector<std::string> committed_targets;
  {
    kvqtool::RunOutputs outputs(force, std::chrono::milliseconds(0));
    const int count = 1 + in.Byte() % 4;
    for (int i = 0; i < count; ++i) {
      std::string error;
      std::vector<std::string> warnings;
      const std::string path = (dir / Pick(in, kNames)).string();
      kvqtool::OutputFile *file = outputs.Add(path, "output " + std::to_string(i), &error,
                                              &warnings);
      if (file == nullptr) {
        FUZZ_CHECK(!error.empty());
        continue;
      }
      const std::string marker = "output " + std::to_string(i) + "\n";
      FUZZ_CHECK(write(file->fd(), marker.data(), marker.size()) ==
                 static_cast<ssize_t>(marker.size()));
      made.push_back({file, marker});
    }
    // Before any commit, nothing that was there has changed.
    FUZZ_CHECK(Contents(dir).size() >= before.size());
    for (const auto &[path, bytes] : before) FUZZ_CHECK(Read(path) == bytes);
    for (Made &m : made) {
      if ((in.Byte() & 1) == 0) continue;
      std::string error;
      m.committed = m.file->Commit(&error);
      if (m.committed && !m.file->direct()) committed_targets.push_back(m.file->final_path());
    }
    for (const Made &m : made) {
      if (m.committed && !m.file->direct()) FUZZ_CHECK(Read(m.file->final_path()) == m.marker);
    }
  }
  // The outputs are gone: what is left is what was there, plus the targets
  // committed; what was there changed only where something was committed.
  const auto after = Contents(dir);
  for (const auto &entry : before) {
    const std::string &path = entry.first;
    const std::string &bytes = entry.second;
    std::error_code ec;
    const bool target = std::find_if(committed_targets.begin(), committed_targets.end(),
                                     [&](const std::string &t) {
                                       return fs::equivalent(t, path, ec);
                                     }) != committed_targets.end();
    if (!force || !target) FUZZ_CHECK(after.count(path) == 1 && after.at(path) == bytes);
  }
  for (const auto &[path, bytes] : after) {
    if (before.count(path) != 0) continue;
    bool committed = false;
    for (const auto &t : committed_targets) {
      std::error_code ec;
      committed = committed || fs::equivalent(t, path, ec);
    }
    if (!committed && getenv("KVQUSB_FUZZ_VERBOSE") != nullptr) {
      fprintf(stderr, "left behind: %s\n", path.c_str());
    }
    FUZZ_CHECK(committed);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
