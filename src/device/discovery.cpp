// Locating the card among the driver's device interfaces, and opening and
// closing its three pipes.
#include "device/discovery.h"

#include <cstring>
#include <new>
#include <string>

#include "device/card_choice.h"
#include "protocol/build_constants.h"
#include "protocol/driver_interface.h"

namespace kvq {
namespace {

// The longest device path that still leaves room in PipePath for a
// backslash, a six-character pipe name and the terminator.
constexpr size_t kMaxDevicePathLength = kPathBufferSize - 1 - 6 - 1;  // 249

// DevicePath := path. False, with DevicePath untouched, when the path is too
// long for a pipe name to follow it.
bool CopyDevicePath(LibraryState &state, const std::string &path) {
  if (path.size() > kMaxDevicePathLength) return false;
  std::memcpy(state.DevicePath, path.data(), path.size());
  state.DevicePath[path.size()] = '\0';
  return true;
}

// PipePath := DevicePath + '\' + the slot's pipe name. DevicePath never holds
// more than kMaxDevicePathLength characters, so this always fits; the check
// keeps the buffer safe even if it did not.
bool BuildPipePath(LibraryState &state, int slot) {
  size_t device_length = std::strlen(state.DevicePath);
  const char *name = kPipeNames[slot];
  size_t name_length = std::strlen(name);
  if (device_length + 1 + name_length + 1 > kPathBufferSize) return false;
  std::memcpy(state.PipePath, state.DevicePath, device_length);
  state.PipePath[device_length] = kPipeSeparator;
  std::memcpy(state.PipePath + device_length + 1, name, name_length + 1);
  return true;
}

// Closes every slot that holds a handle and empties it. The slot is emptied
// first, so that a close that fails part way never leaves it naming a
// handle that may be gone.
void CloseSlots(Library &lib) {
  LibraryState &state = lib.state;
  for (Handle &handle : state.PipeHandles) {
    Handle open = handle;
    handle = nullptr;
    if (open != nullptr) lib.platform.CloseHandle(open);
  }
}

// What the search holds while it runs: released however it ends, an
// exception (memory exhausted) included.
struct SearchHold {
  Platform &platform;
  DeviceSet set;
  Handle probe = nullptr;
  ~SearchHold() {
    if (probe != nullptr) platform.CloseHandle(probe);
    if (set != nullptr) platform.CloseDeviceSet(set);
  }
};

// Locates the card when none is, then opens the three pipes.
ResultCode LocateAndOpen(Library &lib) {
  LibraryState &state = lib.state;
  if (!state.CardFound && lib.choice.kind != CardChoice::Kind::kAny) {
    // A chosen card or none: never another one in its place.
    if (!FindChosenCard(lib)) return ResNotConnected;
  } else if (!state.CardFound) {
    // The generations are searched in the table's order: the whole list
    // for one before the next.
    const CardProfile *found = nullptr;
    for (const CardProfile &profile : kCardProfiles) {
      if (FindCardInterface(lib, profile)) {
        found = &profile;
        break;
      }
    }
    if (found == nullptr) return ResNotConnected;
    state.SecondGeneration = found->generation == Generation::v2;
  }

  for (int slot = 0; slot < 3; ++slot) {
    Handle handle = BuildPipePath(state, slot)
                        ? lib.platform.CreateFile(state.PipePath, kFileAttributeNormal)
                        : nullptr;
    state.PipeHandles[slot] = handle;
    if (handle == nullptr) {
      state.CardFound = false;
      CloseSlots(lib);  // the pipes opened in the earlier rounds
      return ResCardRemoved;
    }
  }
  state.CardFound = true;
  state.PipesOpen = true;
  return ResOk;
}

}  // namespace

bool FindCardInterface(Library &lib, const CardProfile &profile) {
  const DeviceMatch match = DeviceMatchOf(profile);
  Platform &platform = lib.platform;
  LibraryState &state = lib.state;
  DeviceSet set = platform.OpenDeviceSet(CardInterfaceClass);
  // Without a set every enumeration would fail with some other error than
  // the end of the list, and the search would never end.
  if (set == nullptr) return false;

  SearchHold hold{platform, set};
  for (uint32_t index = 0;; ++index) {
    DeviceInterface iface;
    if (!platform.EnumDeviceInterface(set, CardInterfaceClass, index, &iface)) {
      if (platform.LastError() == kErrorNoMoreItems) return false;
      continue;
    }
    std::string path;
    if (!platform.GetDeviceInterfacePath(set, iface, &path)) continue;
    // A path with no room for a pipe name could never be opened as a card:
    // passed over as if it did not match.
    if (!CopyDevicePath(state, path)) continue;
    // The interface is opened before its path is matched; one that cannot
    // be opened is passed over.
    hold.probe = platform.CreateFile(state.DevicePath, kFileAttributeNone);
    if (hold.probe == nullptr) continue;
    if (std::strstr(state.DevicePath, match.text) == nullptr) {
      Handle probe = hold.probe;
      hold.probe = nullptr;
      platform.CloseHandle(probe);
      continue;
    }
    // Found: the set is released, then the probe closed.
    platform.CloseDeviceSet(set);
    hold.set = nullptr;
    return true;
  }
}

ResultCode OpenCard(Library &lib) {
  if (lib.state.PipesOpen) return ResOk;
  try {
    return LocateAndOpen(lib);
  } catch (const std::bad_alloc &) {
    // Memory ran out part way (in the search or while a pipe was opened):
    // whatever was opened is closed again, so that the handles agree with
    // PipesOpen, and the failure is an I/O error. The card is not lost:
    // CardFound is as it was.
    CloseSlots(lib);
    return ResIoError;
  }
}

void ClosePipes(Library &lib) {
  LibraryState &state = lib.state;
  if (!state.PipesOpen) return;
  CloseSlots(lib);
  state.PipesOpen = false;
}

void CloseIfIdle(Library &lib) {
  if (!lib.state.Acquiring) ClosePipes(lib);
}

ResultCode CardLost(Library &lib, uint32_t request_error) {
  ClosePipes(lib);
  lib.state.CardFound = false;
  lib.state.Acquiring = false;
  return request_error == kErrorInvalidHandle ? ResOtherProcess : ResCardRemoved;
}

}  // namespace kvq
