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
#pragma once

#include <string>

namespace kvq {

// Opens `dir`/`name` and takes its holder's lock. Returns the descriptor, or
// -1 when the marker cannot be had (a bad name, a missing directory, a link
// in its place, a file system without such locks); *existed tells whether
// another holder was there.
int OpenMarkerFile(const std::string &dir, const char *name, bool *existed);

}  // namespace kvq
