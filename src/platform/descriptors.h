// The rule every file descriptor the library (and the tool) opens keeps.
#pragma once

namespace kvq {

// The library's own descriptors never take 0, 1 or 2, even when the program
// has closed standard input, output or error: `fd` moved to the lowest free
// number above 2 (close-on-exec), the original closed. -1 stays -1, and a
// move that fails closes `fd` and gives -1 with errno set. Nothing on
// Windows, whose handles are no such numbers.
int MoveAboveStandardStreams(int fd);

}  // namespace kvq
