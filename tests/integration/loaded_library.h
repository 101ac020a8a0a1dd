// The built shared library, loaded with dlopen for one test and unloaded at
// the end of it, with every export resolved by name.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kvqusb.h"

namespace kvq::testing {

// Lets a test call the shared library through function pointers that read like methods.
// Construction sets the environment, loads the file and then looks up each export; failures there
// are recorded in gtest without ending the test, so callers check loaded() before using a pointer.
// The object owns the handle, and the pointers are valid only until Unload or destruction.
// Anything that calls through them on its own destruction, such as a buffer holder, must therefore
// go first.
class LoadedLibrary {
 public:
  // Sets KVQUSB_SIMULATE (unset when `simulate` is null) before loading. The
  // environment is left alone when it already says so: other threads (the
  // USB tests' emulated bus) may be reading it.
  explicit LoadedLibrary(const char *simulate, const char *path = KVQUSB_LIBRARY_PATH) {
    const char *now = getenv("KVQUSB_SIMULATE");
    if (simulate == nullptr) {
      if (now != nullptr) unsetenv("KVQUSB_SIMULATE");
    } else if (now == nullptr || std::string(now) != simulate) {
      setenv("KVQUSB_SIMULATE", simulate, 1);
    }
    // RTLD_NOW makes an unresolved function symbol fail here and not at its first call; RTLD_LOCAL
    // keeps the exports from resolving symbols of libraries loaded later.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
      return;
    }
    Resolve(InitCard, "KVQUSB_InitCard");
    Resolve(SetSerialNo, "KVQUSB_SetSerialNo");
    Resolve(StartAcquisition, "KVQUSB_StartAcquisition");
    Resolve(StopAcquisition, "KVQUSB_StopAcquisition");
    Resolve(GetBuf, "KVQUSB_GetBuf");
    Resolve(GetLastBuf, "KVQUSB_GetLastBuf");
    Resolve(SetParameters, "KVQUSB_SetParameters");
    Resolve(SetOptimalAcqParameters, "KVQUSB_SetOptimalAcqParameters");
    Resolve(WriteDataPort, "KVQUSB_WriteDataPort");
    Resolve(WriteNDataToPort, "KVQUSB_WriteNDataToPort");
    Resolve(ReadDataPort, "KVQUSB_ReadDataPort");
    // The member drops the export's final G, but the lookup string must keep it.
    Resolve(AllocateMemBuf, "AllocateMemBufG");
    Resolve(FreeMemBuf, "FreeMemBufG");
    Resolve(GetErrMessage, "KVQUSB_GetErrMessage");
    Resolve(GetFVersion, "ZEV_GetFVersion");
    Resolve(ReadRegisters, "KVQUSB_ReadRegisters");
    Resolve(WriteEEPArea, "KVQUSB_WriteEEPArea");
    Resolve(ReadEEPArea, "KVQUSB_ReadEEPArea");
  }
  ~LoadedLibrary() { Unload(); }
  // A copy would close the same handle a second time.
  LoadedLibrary(const LoadedLibrary &) = delete;
  LoadedLibrary &operator=(const LoadedLibrary &) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // dlclose: runs the library's unload handler.
  void Unload() {
    // Clearing the handle makes a repeated call harmless, as when the destructor follows an
    // explicit Unload. The function pointers keep their old addresses and must not be called
    // afterwards.
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }

  // decltype takes each signature from kvqusb.h without evaluating the name, so the test needs no
  // link to the library.
  decltype(&KVQUSB_InitCard) InitCard = nullptr;
  decltype(&KVQUSB_SetSerialNo) SetSerialNo = nullptr;
  decltype(&KVQUSB_StartAcquisition) StartAcquisition = nullptr;
  decltype(&KVQUSB_StopAcquisition) StopAcquisition = nullptr;
  decltype(&KVQUSB_GetBuf) GetBuf = nullptr;
  decltype(&KVQUSB_GetLastBuf) GetLastBuf = nullptr;
  decltype(&KVQUSB_SetParameters) SetParameters = nullptr;
  decltype(&KVQUSB_SetOptimalAcqParameters) SetOptimalAcqParameters = nullptr;
  decltype(&KVQUSB_WriteDataPort) WriteDataPort = nullptr;
  decltype(&KVQUSB_WriteNDataToPort) WriteNDataToPort = nullptr;
  decltype(&KVQUSB_ReadDataPort) ReadDataPort = nullptr;
  decltype(&AllocateMemBufG) AllocateMemBuf = nullptr;
  decltype(&FreeMemBufG) FreeMemBuf = nullptr;
  decltype(&KVQUSB_GetErrMessage) GetErrMessage = nullptr;
  decltype(&ZEV_GetFVersion) GetFVersion = nullptr;
  decltype(&KVQUSB_ReadRegisters) ReadRegisters = nullptr;
  decltype(&KVQUSB_WriteEEPArea) WriteEEPArea = nullptr;
  decltype(&KVQUSB_ReadEEPArea) ReadEEPArea = nullptr;

 private:
  template <typename F>
  void Resolve(F &f, const char *name) {
    // dlsym returns an untyped address, so the compiler cannot notice a name paired with the wrong
    // member.
    f = reinterpret_cast<F>(dlsym(handle_, name));
    if (f == nullptr) ADD_FAILURE() << "missing export " << name;
  }
  void *handle_ = nullptr;
};

}  // namespace kvq::testing
