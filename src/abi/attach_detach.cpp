// What runs when the library is loaded into and unloaded from a process.
#include "abi/attach_detach.h"

#include "acquisition/acquisition.h"
#include "core/other_process.h"
#include "device/discovery.h"

namespace kvq {

void ProcessAttach(Library &lib) {
  LibraryState &state = lib.state;
  state.CardFound = false;
  state.Acquiring = false;
  state.PipesOpen = false;
  for (Handle &pipe : state.PipeHandles) pipe = nullptr;
  state.OtherProcessBusy = TestOtherProcess(lib);
}

void ProcessDetach(Library &lib) {
  LibraryState &state = lib.state;
  // A client that never stopped leaves the card streaming: stop it. The
  // result and the scratch record are thrown away, and nothing that fails
  // here may keep the pipes and the marker from being closed.
  if (state.Acquiring) {
    CardRecord scratch{};  // zeroed: the stop reads PacketSize from it
    try {
      (void)StopAcquisition(lib, &scratch);
    } catch (...) {
    }
  }
  try {
    ClosePipes(lib);
  } catch (...) {
  }
  state.CardFound = false;
  if (state.MappingHandle != nullptr) {
    (void)lib.platform.CloseHandle(state.MappingHandle);
    state.MappingHandle = nullptr;
  }
}

}  // namespace kvq
