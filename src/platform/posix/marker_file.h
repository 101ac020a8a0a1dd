// The machine-wide marker on Linux: one byte of a file in a shared directory,
// locked with an open file description lock.
//
// Every holder keeps a shared (read) lock on the byte. Whether the marker
// existed is whether another holder's lock is there: a new holder first tries
// an exclusive lock, which only succeeds when nobody else holds the byte, and
// then steps down to the shared lock so that later testers see it held.
// Locks of an open file description go when it is closed or its process
// ends, so the marker is gone with its last holder, crashes included. The
// file itself stays; only the locks count.
//
// The holder that took the marker first records itself in the file, one
// line: "kvqusb-marker pid=<PID> program=<name>\n", written while it still
// holds the byte exclusively. The file is every user's to write, so a reader
// trusts nothing in it: it reads a bounded amount, takes only a well-formed
// line, and names the PID only when /proc/<PID>/fd shows that process holding
// this very file. An older library's marker records nothing.
#pragma once

#include <cstdint>
#include <string>

namespace kvq {

// Opens `dir`/`name` and takes its holder's lock. Returns the descriptor, or
// -1 when the marker cannot be had (a bad name, a missing directory, a link
// in its place, a file system without such locks); *existed tells whether
// another holder was there.
int OpenMarkerFile(const std::string &dir, const char *name, bool *existed);

// The process the marker `dir`/`name` records, when /proc (`proc_root`)
// shows that process holding it; false otherwise. `program` is the recorded
// name, printable ASCII only, at most kMaxProgramName characters.
inline constexpr size_t kMaxProgramName = 63;
bool ReadMarkerHolder(const std::string &dir, const char *name, uint32_t *pid,
                      std::string *program, const std::string &proc_root = "/proc");

// The record line of a holder (exposed for tests).
std::string MarkerRecord(uint32_t pid, const std::string &program);

}  // namespace kvq
