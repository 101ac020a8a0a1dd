#include "platform/posix/fork_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace kvq::posix {
namespace {

constexpr int kHeldSlots = 64;

// Plain atomics (no destructor, no lock): read in the child's fork handler,
// where only async-signal-safe calls may run. A slot holds fd + 1, 0 when
// free.
std::atomic<int> held[kHeldSlots];
std::atomic<pid_t> owner{0};
std::atomic<bool> handlers_set{false};

void CloseHeldInChild() {
  for (std::atomic<int> &slot : held) {
    int fd = slot.exchange(0) - 1;
    if (fd >= 0) close(fd);
  }
}

void SetHandlers() {
  if (handlers_set.exchange(true)) return;
  pthread_atfork(nullptr, nullptr, &CloseHeldInChild);
}

__attribute__((constructor)) void Start() {
  SetHandlers();
  owner = getpid();
}

}  // namespace

bool ForkedChild() {
  pid_t loaded_by = owner.load();
  return loaded_by != 0 && loaded_by != getpid();
}

void AdoptProcess() { owner = getpid(); }

void HoldForParentOnly(int fd) {
  if (fd < 0) return;
  SetHandlers();
  for (std::atomic<int> &slot : held) {
    int free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, fd + 1)) return;
  }
}

void ForgetHeld(int fd) {
  if (fd < 0) return;
  for (std::atomic<int> &slot : held) {
    int mine = fd + 1;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

}  // namespace kvq::posix
