/*
 * Makes a run's output files and refuses one that would land on another's. Add reduces a path to a
 * Destination through Resolve, compares it with the entries made so far and their temporary files,
 * and only then has OutputFile create it. The entries stay in the list, which owns the files, so
 * later calls are checked against earlier ones.
 */
#include "run_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace kvqtool {
namespace {

namespace fs = std::filesystem;

bool NamesStandardOutput(const std::string &path) {
  return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

}  // namespace

// Equal paths catch two outputs that do not exist yet; device and inode catch hard links. Without
// the `exists` tests, any two missing files would match on their zero defaults.
bool RunOutputs::Destination::operator==(const Destination &other) const {
  if (path == other.path) return true;
  return exists && other.exists && device == other.device && inode == other.inode;
}

RunOutputs::Destination RunOutputs::Resolve(const std::string &path) {
  Destination destination;
  struct stat info {};
  if (path == "-") {
    destination.path = "/dev/stdout";
    if (fstat(STDOUT_FILENO, &info) != 0) return destination;
  } else {
    // Symlinks followed to the name the file has (or will have), then the
    // directories resolved.
    const std::string followed = OutputFile::FollowLinks(path).value_or(path);
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(followed, ec), ec);
    destination.path = ec ? followed : resolved.string();
    // Standard output is asked through its descriptor, as for "-". With it redirected to out.raw,
    // "-" and "out.raw" get the same device and inode and so compare equal.
    if (NamesStandardOutput(path) ? fstat(STDOUT_FILENO, &info) != 0
                                  : stat(path.c_str(), &info) != 0) {
      return destination;
    }
  }
  destination.exists = true;
  destination.device = info.st_dev;
  destination.inode = info.st_ino;
  return destination;
}

OutputFile *RunOutputs::Add(const std::string &path, const std::string &what, std::string *error,
                            std::vector<std::string> *warnings) {
  const Destination destination = Resolve(path);
  for (const Entry &entry : entries_) {
    if (entry.destination == destination) {
      *error = fmt::format("{} names the same file as {}; each output of a recording needs a "
                           "file of its own",
                           what, entry.what);
      return nullptr;
    }
    // An empty path marks an entry written directly, which has no temporary file.
    if (!entry.temporary.path.empty() && entry.temporary == destination) {
      *error = fmt::format("{} names the temporary file of {}; each output of a recording needs "
                           "a file of its own",
                           what, entry.what);
      return nullptr;
    }
  }
  std::string warning;
  auto file = OutputFile::Create(path, force_, error, &warning, reader_wait_);
  if (!file) return nullptr;
  if (!warning.empty()) warnings->push_back(warning);
  Entry entry{what, destination, {}, std::move(file)};
  if (!entry.file->direct()) {
    entry.temporary = Resolve(entry.file->temp_path());
    // Its temporary file was made new, so it is no file that exists; but an
    // earlier output may be about to take that name ("-o a --json=a.part").
    for (const Entry &other : entries_) {
      if (other.destination == entry.temporary) {
        *error = fmt::format("{} would be written as {}, which is {}; each output of a "
                             "recording needs a file of its own",
                             what, entry.file->temp_path(), other.what);
        return nullptr;  // its temporary file goes with it
      }
    }
  }
  // The pointer returned stays valid as the list grows, since only the unique_ptr moves, but not
  // beyond this RunOutputs.
  entries_.push_back(std::move(entry));
  return entries_.back().file.get();
}

}  // namespace kvqtool
