// Load and unload of the Windows DLL: the loader's notifications make the
// process's platform and Library and run attach, and run detach and destroy
// them again.
#include "abi/process_library.h"

#include <stdlib.h>

#include <memory>
#include <string>

#include "abi/attach_detach.h"
#include "driver/device_host.h"
#include "platform/win32/win32_platform.h"
#include "sim/environment.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace kvq {
namespace {

Win32Platform *process_platform = nullptr;
Library *process_library = nullptr;

constexpr char kSimulateVariable[] = "KVQUSB_SIMULATE";

// The C runtime's getenv reads its own copy of the environment, which
// SetEnvironmentVariable (what clients in other languages call) leaves
// alone; the process's environment block is what every runtime's putenv and
// SetEnvironmentVariable change. The setting is copied from the block first.
void TakeSimulateSettingFromProcess() {
  char probe = 0;
  DWORD size = ::GetEnvironmentVariableA(kSimulateVariable, &probe, 1);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) _putenv((std::string(kSimulateVariable) + "=").c_str());
    return;
  }
  std::string value(size, '\0');
  DWORD length = ::GetEnvironmentVariableA(kSimulateVariable, value.data(), size);
  if (length == 0 || length >= size) return;  // changed in between: keep the runtime's
  value.resize(length);
  _putenv((std::string(kSimulateVariable) + "=" + value).c_str());
}

// The simulated card's setting is read at the first device search, not here:
// the loader lock is held during the notifications, and a client may set it
// after loading the library.
void RegisterSimulatedCard(driver::UsbDeviceHost &host) {
  TakeSimulateSettingFromProcess();
  sim::RegisterFromEnvironment(host, MonotonicClock());
}

// When memory is too short to make them, the exports find no library and
// answer as for a library that is not loaded; the load itself never fails.
void Attach() {
  try {
    auto platform =
        std::make_unique<Win32Platform>(std::make_shared<driver::UsbDeviceHost>(RegisterSimulatedCard));
    auto library = std::make_unique<Library>(*platform);
    ProcessAttach(*library);
    process_platform = platform.release();
    process_library = library.release();
  } catch (...) {
  }
}

void Detach() {
  if (process_library != nullptr) {
    try {
      ProcessDetach(*process_library);
    } catch (...) {
    }
  }
  delete process_library;
  process_library = nullptr;
  delete process_platform;
  process_platform = nullptr;
}

}  // namespace

Library *ProcessLibrary() { return process_library; }
Platform *ProcessPlatform() { return process_platform; }

}  // namespace kvq

// Thread notifications change nothing; every notification reports success.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      kvq::Attach();
      break;
    case DLL_PROCESS_DETACH:
      kvq::Detach();
      break;
    default:
      break;
  }
  return TRUE;
}
