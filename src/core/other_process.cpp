// Whether another process has the library loaded: the machine-wide marker.
#include "core/other_process.h"

#include <cstdio>
#include <cstring>

namespace kvq {
namespace {

template <size_t N>
void CopyText(char (&out)[N], const std::string &text) {
  std::snprintf(out, N, "%s", text.c_str());
}

}  // namespace

bool TestOtherProcess(Library &lib) {
  bool existed = false;
  // The handle is kept in both outcomes: a new marker is ours to hold for
  // the processes that come later, an existing one gets one more holder.
  lib.state.MappingHandle = lib.platform.CreateMarker(kMarkerName, &existed);
  if (lib.state.MappingHandle == nullptr) return false;  // no guard, no refusal
  return existed;
}

bool RetestOtherProcess(Library &lib) {
  // Only handles of other processes may keep the marker alive for the new
  // test, so this process lets go of its own first.
  LibraryState &state = lib.state;
  if (state.MappingHandle != nullptr) lib.platform.CloseHandle(state.MappingHandle);
  state.MappingHandle = nullptr;
  state.OtherProcessBusy = TestOtherProcess(lib);
  return state.OtherProcessBusy;
}

std::string OtherProcessText(Library &lib, ProcessName *holder) {
  ProcessName found;
  bool known = lib.platform.MarkerHolder(kMarkerName, &found) && found.pid != 0;
  if (!known) found = ProcessName{};
  if (holder != nullptr) *holder = found;
  if (!known) return "an unknown process";
  std::string text = "process " + std::to_string(found.pid);
  if (!found.program.empty()) text += " (" + found.program + ")";
  return text;
}

ResultCode GetOtherProcess(Library &lib, KvqProcessInfo *process) {
  if (process == nullptr) return ResBadParameter;
  ProcessName holder;
  std::string text = OtherProcessText(lib, &holder);
  std::memset(process, 0, sizeof *process);
  process->Pid = holder.pid;
  CopyText(process->Program, holder.program);
  CopyText(process->Text, text);
  return ResOk;
}

}  // namespace kvq
