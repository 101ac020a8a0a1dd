// Every file one run of the tool writes (the recording, its metadata, the
// summary of --json=FILE), made through one path: each is an OutputFile
// (output_file.h: never over an existing file without --force, a regular
// file written beside its name and renamed when complete, a symlink
// followed to its target, a FIFO or device opened without blocking), and
// none may be the file of another output of the same run: the same name,
// another name of the same file (a symlink, a hard link, /dev/stdout for
// standard output), or another output's temporary file. Every refusal comes
// before the card is touched and exits with kExitOutput.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "output_file.h"

namespace kvqtool {

class RunOutputs {
 public:
  explicit RunOutputs(bool force,
                      std::chrono::milliseconds reader_wait = OutputFile::kReaderWait)
      : force_(force), reader_wait_(reader_wait) {}

  // Makes the output `path`, which the user gave as `what` ("-o big.wav",
  // "--json=big.wav"). nullptr with *error saying why when it is refused;
  // nothing is touched then. Warnings for the user (a stale FILE.part) are
  // added to *warnings.
  OutputFile *Add(const std::string &path, const std::string &what, std::string *error,
                  std::vector<std::string> *warnings);

  // Where a path leads, as far as telling two outputs apart needs: the
  // absolute path of the file it ends at (symlinks followed) and, when that
  // exists, its device and inode. Public for the tests and the fuzz target.
  struct Destination {
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Destination &other) const;
  };
  static Destination Resolve(const std::string &path);

 private:
  struct Entry {
    std::string what;
    Destination destination;
    Destination temporary;  // its FILE.part, when it has one
    std::unique_ptr<OutputFile> file;
  };

  bool force_;
  std::chrono::milliseconds reader_wait_;
  std::vector<Entry> entries_;
};

}  // namespace kvqtool
