// Where a recording goes, written so that no existing file is lost and no
// half-written file takes its name.
//
// A regular file is written under a temporary name in the same directory and
// moved into place by Commit, once it is complete: an existing file keeps
// its content until then, and a recording that dies before Commit leaves
// only the temporary file. Without `force` an existing file is refused, and
// Commit will not replace one that appeared in the meantime. A character
// device or a FIFO (/dev/null, a pipe to another program) is written
// directly, since there is nothing there to replace.
#pragma once

#include <memory>
#include <string>

namespace kvqtool {

class OutputFile {
 public:
  // nullptr with *error saying why (it exists, is a directory, cannot be
  // created...). Touches nothing when it fails.
  static std::unique_ptr<OutputFile> Create(const std::string &path, bool force,
                                            std::string *error);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  // Puts the data on disk and gives the file its name. On failure *error
  // says why, and where the data is kept if it is kept.
  bool Commit(std::string *error);

 private:
  OutputFile(std::string path, std::string temp_path, int fd, bool force)
      : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(fd), force_(force) {}
  bool MoveIntoPlace(std::string *error);

  std::string path_;
  std::string temp_path_;  // empty when written directly
  int fd_;
  bool force_;
  bool committed_ = false;
};

}  // namespace kvqtool
