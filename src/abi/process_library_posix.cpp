// Load and unload of the shared library on Linux: a constructor and a
// destructor of the shared object play the loader's process attach and
// detach. The process's Library lives between the two.
//
// Nothing here has a static destructor or thread-local storage: either would
// keep dlclose from really unloading the library, and the unload handler
// would then never run.
#include <stdlib.h>

#include <memory>
#include <string>

#include "abi/attach_detach.h"
#include "abi/process_library.h"
#include "driver/device_host.h"
#include "platform/posix/fork_guard.h"
#include "platform/posix/posix_platform.h"
#include "sim/environment.h"
#if KVQUSB_USB
#include "usb/usb_bus.h"
#endif

namespace kvq {
namespace {

PosixPlatform *process_platform = nullptr;
Library *process_library = nullptr;

// The machine-wide marker lives in /dev/shm. Tests that run many processes
// at once give each its own directory (an absolute path); a privileged
// process ignores the setting.
std::string MarkerDirectory() {
  const char *dir = secure_getenv("KVQUSB_MARKER_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  return "/dev/shm";
}

// Which bus answers: the simulated card when KVQUSB_SIMULATE asks for it,
// otherwise real cards on the USB bus.
void RegisterBuses(driver::UsbDeviceHost &host) {
  if (sim::SimulationRequested()) {
    sim::RegisterFromEnvironment(host, MonotonicClock());
    return;
  }
#if KVQUSB_USB
  host.AddBus(std::make_shared<usb::UsbBus>());
#endif
}

void MakeProcessLibrary() {
  try {
    auto platform = std::make_unique<PosixPlatform>(
        MonotonicClock(), std::make_shared<driver::UsbDeviceHost>(RegisterBuses),
        MarkerDirectory());
    auto library = std::make_unique<Library>(*platform);
    ProcessAttach(*library);
    process_platform = platform.release();
    process_library = library.release();
  } catch (...) {
    // Without memory at load the exports answer as for an unloaded library.
  }
}

__attribute__((constructor)) void LibraryLoaded() { MakeProcessLibrary(); }

// A process forked from the one the library was loaded for (the child of a
// daemonising program, Python's os.fork or multiprocessing) starts afresh,
// as if it had just loaded the library: the Library it inherited is the
// parent's, with the parent's card, stream, event threads and libusb, and
// the child neither uses it nor ends it (its copies of the descriptors were
// closed at the fork, platform/posix/fork_guard.h). It is left as it is; the
// child's own acquisition needs its own search, and the marker tells it
// that the parent has the library loaded.
// The parent's, kept where they were left: never destroyed in the child.
Library *parents_library = nullptr;
PosixPlatform *parents_platform = nullptr;

void StartAfreshIfForked() {
  if (!posix::ForkedChild()) return;
  parents_library = process_library;
  parents_platform = process_platform;
  process_library = nullptr;
  process_platform = nullptr;
  posix::AdoptProcess();
  MakeProcessLibrary();
}

__attribute__((destructor)) void LibraryUnloading() {
  // A forked child that never called the library unloads the parent's: no
  // stop, no USB, no join; only what the child holds goes, with the process.
  if (posix::ForkedChild()) return;
  Library *library = process_library;
  PosixPlatform *platform = process_platform;
  // The exports see an unloaded library from here on.
  process_library = nullptr;
  process_platform = nullptr;
  if (library != nullptr) {
    try {
      ProcessDetach(*library);
    } catch (...) {
    }
  }
  delete library;
  delete platform;
}

}  // namespace

Library *ProcessLibrary() {
  StartAfreshIfForked();
  return process_library;
}
Platform *ProcessPlatform() {
  StartAfreshIfForked();
  return process_platform;
}

}  // namespace kvq
