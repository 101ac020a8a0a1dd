// The library's C interface: one line per export over the process's Library
// (the eighteen, then the four that choose among several cards).
// Nothing else in the library has C linkage, and no exception leaves here.
#include "kvqusb.h"

#include <exception>
#include <mutex>
#include <new>
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "acquisition/acquisition.h"
#include "acquisition/buffers.h"
#include "acquisition/global_memory.h"
#include "acquisition/optimal_parameters.h"
#include "acquisition/parameters.h"
#include "core/messages.h"
#include "core/other_process.h"
#include "driver/light_mutex.h"
#include "maintenance/card_list.h"
#include "abi/process_library.h"
#include "maintenance/file_version.h"
#include "maintenance/identity.h"
#include "maintenance/registers_port.h"

namespace {

// One call at a time. The library keeps one state for the whole process
// (one command buffer, one byte count, the pipe handles), so calls from
// several threads at once would corrupt it. Clients call from one thread at
// a time; this lock makes a client that does not safe, not fast: each export
// runs whole while it holds the lock. The longest holds are a buffer request
// waiting for the driver (at most its bounded wait, 1 s) and a second
// generation's start waiting for the card (about 2 s).
//
// A child forked while another thread held the lock gets the lock held, by a
// thread it does not have: the child's fork handler gives it a new, free
// one (the child starts afresh anyway, abi/process_library.h). The lock
// lives in plain storage, so that it has no destructor to run at unload.
using ExportMutex = kvq::driver::LightMutex;
alignas(ExportMutex) unsigned char export_lock_storage[sizeof(ExportMutex)];
ExportMutex *export_lock = new (export_lock_storage) ExportMutex;

#if !defined(_WIN32)
void RenewExportLockInChild() { export_lock = new (export_lock_storage) ExportMutex; }
[[maybe_unused]] const int export_lock_fork_handler =
    pthread_atfork(nullptr, nullptr, &RenewExportLockInChild);
#endif

ExportMutex &ExportLock() { return *export_lock; }

// Runs `call` on the process's Library; a library that is not loaded (calls
// after unload) is bad input, and an exception (memory exhausted during the
// card search) is reported as an I/O error. A null record or buffer is each
// export's own test: its state tests answer first.
template <typename Call>
ResultCode WithLibrary(Call call) noexcept {
  std::lock_guard<ExportMutex> one_at_a_time(ExportLock());
  kvq::Library *lib = kvq::ProcessLibrary();
  if (lib == nullptr) return ResBadParameter;
  try {
    return call(*lib);
  } catch (...) {
    return ResIoError;
  }
}

}  // namespace

extern "C" {

// Ordinal 1.
ResultCode KVQUSB_CALL KVQUSB_InitCard(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::InitCard(lib, record); });
}
// Ordinal 2.
ResultCode KVQUSB_CALL KVQUSB_SetSerialNo(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::SetSerialNo(lib, record); });
}
// Ordinal 3.
ResultCode KVQUSB_CALL KVQUSB_StartAcquisition(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::StartAcquisition(lib, record); });
}
// Ordinal 4.
ResultCode KVQUSB_CALL KVQUSB_StopAcquisition(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::StopAcquisition(lib, record); });
}
// Ordinal 5.
ResultCode KVQUSB_CALL KVQUSB_GetBuf(void *buffer) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::GetBuf(lib, buffer); });
}
// Ordinal 6.
ResultCode KVQUSB_CALL KVQUSB_GetLastBuf(void *buffer) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::GetLastBuf(lib, buffer); });
}
// Ordinal 7.
ResultCode KVQUSB_CALL KVQUSB_SetParameters(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::SetParameters(lib, record); });
}
// Ordinal 8.
ResultCode KVQUSB_CALL KVQUSB_SetOptimalAcqParameters(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::SetOptimalAcqParameters(lib, record); });
}
// Ordinal 9.
ResultCode KVQUSB_CALL KVQUSB_WriteDataPort(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::WriteDataPort(lib, record); });
}
// Ordinal 10.
ResultCode KVQUSB_CALL KVQUSB_WriteNDataToPort(uint32_t count, const uint8_t *data, uint8_t port) {
  return WithLibrary(
      [&](kvq::Library &lib) { return kvq::WriteNDataToPort(lib, count, data, port); });
}
// Ordinal 11.
ResultCode KVQUSB_CALL KVQUSB_ReadDataPort(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::ReadDataPort(lib, record); });
}
// Ordinal 12.
void *KVQUSB_CALL AllocateMemBufG(void **handle, int32_t sample_count) {
  std::lock_guard<ExportMutex> one_at_a_time(ExportLock());
  kvq::Platform *platform = kvq::ProcessPlatform();
  if (platform == nullptr || handle == nullptr) return nullptr;
  return kvq::AllocateMemBufG(*platform, handle, sample_count);
}
// Ordinal 13.
int32_t KVQUSB_CALL FreeMemBufG(void *handle) {
  std::lock_guard<ExportMutex> one_at_a_time(ExportLock());
  kvq::Platform *platform = kvq::ProcessPlatform();
  if (platform == nullptr) return 0;
  return kvq::FreeMemBufG(*platform, handle);
}
// Ordinal 14.
const char *KVQUSB_CALL KVQUSB_GetErrMessage(int32_t code) { return kvq::GetErrMessage(code); }
// Ordinal 15.
uint32_t KVQUSB_CALL ZEV_GetFVersion(const char *file_name) {
  std::lock_guard<ExportMutex> one_at_a_time(ExportLock());
  kvq::Platform *platform = kvq::ProcessPlatform();
  if (platform == nullptr || file_name == nullptr) return 0;
  try {
    return kvq::GetFVersion(*platform, file_name);
  } catch (...) {
    return 0;
  }
}
// Ordinal 16.
ResultCode KVQUSB_CALL KVQUSB_ReadRegisters(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::ReadRegisters(lib, record); });
}
// Ordinal 17.
ResultCode KVQUSB_CALL KVQUSB_WriteEEPArea(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::WriteEEPArea(lib, record); });
}
// Ordinal 18.
ResultCode KVQUSB_CALL KVQUSB_ReadEEPArea(CardRecord *record) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::ReadEEPArea(lib, record); });
}


// Beyond the eighteen: choosing among several cards, and who holds the
// library. Ordinals 19 to 22 on Windows.
// Ordinal 19.
ResultCode KVQUSB_CALL KVQUSB_ListCards(KvqCardEntry *entries, uint32_t capacity,
                                        uint32_t *count) {
  return WithLibrary(
      [&](kvq::Library &lib) { return kvq::ListCards(lib, entries, capacity, count); });
}
// Ordinal 20.
ResultCode KVQUSB_CALL KVQUSB_ChooseCard(const char *device_path) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::ChooseCard(lib, device_path); });
}
// Ordinal 21.
ResultCode KVQUSB_CALL KVQUSB_ChooseCardBySerial(uint32_t serial_number) {
  return WithLibrary(
      [&](kvq::Library &lib) { return kvq::ChooseCardBySerial(lib, serial_number); });
}
// Ordinal 22.
ResultCode KVQUSB_CALL KVQUSB_GetOtherProcess(KvqProcessInfo *process) {
  return WithLibrary([&](kvq::Library &lib) { return kvq::GetOtherProcess(lib, process); });
}

}  // extern "C"
