// What a process that forked leaves to its parent. libusb does not support
// fork, and a child that touched the parent's card would stop its
// acquisition, reap its transfers or wait for an event thread it does not
// have. So:
// - descriptors the library holds for the process (a card's usbfs node,
//   libusb's own, the marker) are registered here, and a forked child closes
//   its copies at once (in the child's fork handler, with close() only). An
//   open copy would otherwise keep the parent's claim of the card, and the
//   marker, for as long as the child lives;
// - the rest of the library asks ForkedChild() and then does no USB I/O,
//   joins no thread and ends no libusb context: it only lets go of what it
//   holds.
#pragma once

namespace kvq::posix {

// True in a process forked from the one that loaded the library (or from
// the last one that called ForkGuardStart; the fork handlers are set there).
bool ForkedChild();
// The process is the library's own from now on (a child that starts afresh).
void AdoptProcess();

// `fd` is the process's own: a forked child closes its copy. A full table
// (more than a few dozen open cards) is not recorded.
void HoldForParentOnly(int fd);
// The process closes `fd` itself: forget it.
void ForgetHeld(int fd);

}  // namespace kvq::posix
