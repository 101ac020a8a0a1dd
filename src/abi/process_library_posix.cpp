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
void RegisterBuses(DeviceRouter &router) {
  if (sim::SimulationRequested()) {
    sim::RegisterFromEnvironment(router, MonotonicClock());
    return;
  }
#if KVQUSB_USB
  router.AddBus(std::make_shared<usb::UsbBus>());
#endif
}

__attribute__((constructor)) void LibraryLoaded() {
  try {
    auto platform = std::make_unique<PosixPlatform>(MonotonicClock(), RegisterBuses,
                                                    MarkerDirectory());
    auto library = std::make_unique<Library>(*platform);
    ProcessAttach(*library);
    process_platform = platform.release();
    process_library = library.release();
  } catch (...) {
    // Without memory at load the exports answer as for an unloaded library.
  }
}

__attribute__((destructor)) void LibraryUnloading() {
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

Library *ProcessLibrary() { return process_library; }
Platform *ProcessPlatform() { return process_platform; }

}  // namespace kvq
