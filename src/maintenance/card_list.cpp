// Listing the cards and choosing one. A card is asked on a state of its own
// (device/card_choice.h), so listing changes nothing of what the library has
// located; a card this process has open is not asked at all.
#include "maintenance/card_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/other_process.h"
#include "device/card_choice.h"
#include "device/discovery.h"

namespace kvq {
namespace {

constexpr size_t kMaxDevicePathLength = kPathBufferSize - 1 - 6 - 1;

template <size_t N>
void CopyText(char (&out)[N], const std::string &text) {
  std::snprintf(out, N, "%s", text.c_str());
}

// Why a card that did not open cannot be used, and the fix: the platform's
// own finding where it has one, else what the error says.
void ExplainUnusable(Library &lib, const std::string &path, ResultCode code, uint32_t open_error,
                     KvqCardEntry *entry) {
  ProcessName holder;
  std::string why;
  if (open_error == kErrorAccessDenied || open_error == kErrorBusy) {
    why = lib.platform.ExplainOpenFailure(path.c_str(), open_error, &holder);
  }
  if (open_error == kErrorAccessDenied) {
    entry->State = KvqCardNoAccess;
    if (why.empty()) why = "this user may not open it";
  } else if (open_error == kErrorBusy) {
    entry->State = KvqCardBusy;
    if (why.empty()) why = "another program holds it: close that program, then try again";
    entry->HolderPid = holder.pid;
  } else {
    entry->State = KvqCardNoAnswer;
    why = "it did not answer: " + std::string(GetErrMessage(code)) + " (code " +
          std::to_string(code) + ")";
  }
  CopyText(entry->Why, why);
}

void Describe(Library &lib, const std::string &path, bool other_process, KvqCardEntry *entry) {
  std::memset(entry, 0, sizeof *entry);
  CopyText(entry->Path, path);
  const CardProfile *profile = ProfileOfPath(path);
  entry->Generation = static_cast<uint8_t>(profile != nullptr ? profile->generation : Generation::v1);
  const LibraryState &state = lib.state;
  if (state.PipesOpen && path == state.DevicePath) {
    entry->State = KvqCardOpenHere;
    CopyText(entry->Why, state.Acquiring ? "this process is acquiring from it"
                                         : "this process has it open");
    return;
  }
  if (other_process) {
    ProcessName holder;
    std::string who = OtherProcessText(lib, &holder);
    entry->State = KvqCardOtherProcess;
    entry->HolderPid = holder.pid;
    CopyText(entry->Why, "another process has the library loaded (" + who +
                             "): end it, or let it release the library, then try again");
    return;
  }
  CardIdentity identity;
  uint32_t open_error = 0;
  ResultCode r = ReadIdentityAt(lib.platform, path, &identity, &open_error);
  if (r != ResOk) {
    ExplainUnusable(lib, path, r, open_error, entry);
    return;
  }
  entry->State = KvqCardUsable;
  entry->HighSpeed = identity.high_speed ? 1 : 0;
  entry->SerialNumber = identity.serial;
  entry->FirmwareVersion = identity.firmware;
}

bool IsPresent(Library &lib, const std::string &path) {
  std::vector<std::string> paths = PresentCardPaths(lib.platform);
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// A new choice: the card located so far may not be the one chosen.
void Forget(Library &lib) {
  ClosePipes(lib);
  lib.state.CardFound = false;
}

}  // namespace

ResultCode ListCards(Library &lib, KvqCardEntry *entries, uint32_t capacity, uint32_t *count) {
  if (count == nullptr || (entries == nullptr && capacity > 0)) return ResBadParameter;
  LibraryState &state = lib.state;
  // The cards are not touched while another process has the library: it
  // may be driving one of them.
  bool other_process = state.OtherProcessBusy && !state.CardFound && RetestOtherProcess(lib);
  std::vector<std::string> paths = PresentCardPaths(lib.platform);
  *count = static_cast<uint32_t>(paths.size());
  const size_t listed = std::min<size_t>(capacity, paths.size());
  for (size_t i = 0; i < listed; ++i) Describe(lib, paths[i], other_process, &entries[i]);
  return ResOk;
}

ResultCode ChooseCard(Library &lib, const char *device_path) {
  if (lib.state.Acquiring) return ResTransferStarted;
  if (device_path == nullptr || device_path[0] == '\0') {
    lib.choice = CardChoice{};
    Forget(lib);
    return ResOk;
  }
  std::string path = device_path;
  if (path.size() > kMaxDevicePathLength || ProfileOfPath(path) == nullptr) return ResBadParameter;
  lib.choice = CardChoice{CardChoice::Kind::kPath, path, 0};
  Forget(lib);
  return IsPresent(lib, path) ? ResOk : ResNotConnected;
}

ResultCode ChooseCardBySerial(Library &lib, uint32_t serial) {
  if (lib.state.Acquiring) return ResTransferStarted;
  lib.choice = CardChoice{CardChoice::Kind::kSerial, {}, serial};
  Forget(lib);
  if (lib.state.OtherProcessBusy && RetestOtherProcess(lib)) return ResOtherProcess;
  for (const std::string &path : PresentCardPaths(lib.platform)) {
    CardIdentity identity;
    uint32_t open_error = 0;
    if (ReadIdentityAt(lib.platform, path, &identity, &open_error) == ResOk &&
        identity.serial == serial) {
      return ResOk;
    }
  }
  return ResNotConnected;
}

}  // namespace kvq
