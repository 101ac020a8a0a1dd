// Where a recording goes, written so that no existing file is lost and no
// half-written file takes its name.
//
// - "-" is standard output.
// - A path that is no regular file (a FIFO, a character device such as
//   /dev/null, /dev/stdout, or a symlink to one of these) is written
//   directly: there is nothing there to replace. A block device, a
//   directory or a socket is refused: a recording never writes over a
//   device.
// - A regular file (a symlink is followed to its target, which is what gets
//   replaced, never the link) is written as FILE.part beside it and takes
//   its name by Commit, once it is complete: an existing file keeps its
//   content until then, and a recording that dies leaves FILE.part, easy to
//   find. Without `force` an existing file is refused, and Commit will not
//   replace one that appeared in the meantime. A recording that failed is
//   kept by KeepPartial as FILE.partial and never replaces FILE.
// - Its descriptor is never 0, 1 or 2: with standard output or error
//   closed, what the tool prints there must not land in a recording.
// - A FIFO is opened without blocking: until a program opens it for
//   reading, the open is tried again, for at most `reader_wait` and never
//   past a stop signal.
// - A FILE.part that a running recording holds refuses a second recording
//   to the same FILE; one left by a run that died is kept and named in a
//   warning, and this recording takes the next free FILE.N.part.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kvqtool {

class OutputFile {
 public:
  // nullptr with *error saying why (it exists, is a directory, cannot be
  // created...); touches nothing then. *warning, when not empty, is for the
  // user (a stale FILE.part).
  static constexpr std::chrono::milliseconds kReaderWait{10000};
  static std::unique_ptr<OutputFile> Create(const std::string &path, bool force,
                                            std::string *error, std::string *warning,
                                            std::chrono::milliseconds reader_wait = kReaderWait);
  // Whether the path leads to a FIFO (which opening for writing waits on).
  static bool IsPipe(const std::string &path);
  ~OutputFile();  // removes the temporary file unless committed or kept
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Where a chain of symlinks starting at `path` ends (the path need not
  // exist); nullopt when it cannot be followed.
  static std::optional<std::string> FollowLinks(const std::string &path);

  int fd() const { return fd_; }
  const std::string &path() const { return path_; }  // as the user named it
  bool is_stdout() const { return is_stdout_; }
  bool direct() const { return temp_path_.empty(); }  // written in place
  const std::string &temp_path() const { return temp_path_; }  // FILE.part, or empty
  // The output can be sought in and cut back (a regular file, or a device
  // such as /dev/null that takes the calls).
  bool seekable() const { return seekable_; }
  // Where the recording ends up on success: the symlink's target, or path().
  const std::string &final_path() const { return final_path_; }
  // Where a failed recording is kept: FILE.partial, or for a SigMF file
  // BASE.partial.sigmf-data (and -meta), so that the pair still belongs
  // together.
  std::string partial_path() const;

  // Puts the data on disk and gives the file its name. On failure *error
  // says why, and where the data is kept if it is kept.
  bool Commit(std::string *error);
  // A recording that failed: on disk as partial_path() (or, when that name
  // is taken, under its temporary name), *kept_as telling which. Returns
  // false with *error when it could not be kept.
  bool KeepPartial(std::string *kept_as, std::string *error);

 private:
  OutputFile(std::string path, std::string final_path, std::string temp_path, int fd, bool force,
             bool is_stdout);

  std::string path_;
  std::string final_path_;
  std::string temp_path_;  // empty when written directly
  int fd_;
  bool force_;
  bool is_stdout_;
  bool seekable_ = false;
  bool done_ = false;  // committed or kept: the temporary file stays
};

}  // namespace kvqtool
