// Whether another process has the library loaded: the machine-wide marker.
#include "core/other_process.h"

namespace kvq {

bool TestOtherProcess(Library &lib) {
  bool existed = false;
  // The handle is kept in both outcomes: a new marker is ours to hold for
  // the processes that come later, an existing one gets one more holder.
  lib.state.MappingHandle = lib.platform.CreateMarker(kMarkerName, &existed);
  if (lib.state.MappingHandle == nullptr) return false;  // no guard, no refusal
  return existed;
}

}  // namespace kvq
