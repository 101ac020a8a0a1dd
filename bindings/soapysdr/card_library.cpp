#include "card_library.h"

#include <dlfcn.h>

#include <mutex>

#include "kvqusb.hpp"

namespace kvqsoapy {

// What a call of a function the loaded library lacks answers (kvqusb.hpp's
// code for a missing export).
constexpr ResultCode kNeedsNewerLibrary = static_cast<ResultCode>(kvqusb::errc::needs_newer_library);

namespace {

// Every function of the C interface, with its result when the library is
// not loaded (a call then can only come from a bug in the module; it finds
// no card rather than crashing).
#define KVQ_LIBRARY_FUNCTIONS(X)                                                        \
  X(KVQUSB_InitCard, ResultCode, (CardRecord * r), (r), ResNotConnected)                 \
  X(KVQUSB_SetSerialNo, ResultCode, (CardRecord * r), (r), ResNotConnected)              \
  X(KVQUSB_StartAcquisition, ResultCode, (CardRecord * r), (r), ResNotConnected)         \
  X(KVQUSB_StopAcquisition, ResultCode, (CardRecord * r), (r), ResTransferNotStarted)    \
  X(KVQUSB_GetBuf, ResultCode, (void *b), (b), ResTransferNotStarted)                     \
  X(KVQUSB_GetLastBuf, ResultCode, (void *b), (b), ResTransferNotStarted)                 \
  X(KVQUSB_SetParameters, ResultCode, (CardRecord * r), (r), ResNotConnected)            \
  X(KVQUSB_SetOptimalAcqParameters, ResultCode, (CardRecord * r), (r), ResNotConnected)  \
  X(KVQUSB_WriteDataPort, ResultCode, (CardRecord * r), (r), ResNotConnected)            \
  X(KVQUSB_WriteNDataToPort, ResultCode, (uint32_t n, const uint8_t *d, uint8_t p),       \
    (n, d, p), ResNotConnected)                                                          \
  X(KVQUSB_ReadDataPort, ResultCode, (CardRecord * r), (r), ResNotConnected)             \
  X(AllocateMemBufG, void *, (void **h, int32_t n), (h, n), (*h = nullptr, nullptr))      \
  X(FreeMemBufG, int32_t, (void *h), (h), 0)                                             \
  X(KVQUSB_GetErrMessage, const char *, (int32_t c), (c), "the card's library is not loaded") \
  X(ZEV_GetFVersion, uint32_t, (const char *f), (f), 0u)                                 \
  X(KVQUSB_ReadRegisters, ResultCode, (CardRecord * r), (r), ResNotConnected)            \
  X(KVQUSB_WriteEEPArea, ResultCode, (CardRecord * r), (r), ResNotConnected)             \
  X(KVQUSB_ReadEEPArea, ResultCode, (CardRecord * r), (r), ResNotConnected)

// Functions a library may lack (listing and choosing cards came later): the
// module loads without them, and a call answers what kvqusb.hpp answers for
// a missing export, errc::needs_newer_library.
#define KVQ_OPTIONAL_FUNCTIONS(X)                                                          \
  X(KVQUSB_ListCards, ResultCode, (KvqCardEntry * e, uint32_t n, uint32_t *c), (e, n, c),   \
    kvqsoapy::kNeedsNewerLibrary)                                                           \
  X(KVQUSB_ChooseCard, ResultCode, (const char *p), (p), kvqsoapy::kNeedsNewerLibrary)      \
  X(KVQUSB_ChooseCardBySerial, ResultCode, (uint32_t s), (s), kvqsoapy::kNeedsNewerLibrary) \
  X(KVQUSB_GetOtherProcess, ResultCode, (KvqProcessInfo * p), (p), kvqsoapy::kNeedsNewerLibrary)

struct Functions {
#define KVQ_POINTER(name, result, params, args, fallback) result(KVQUSB_CALL *name) params = nullptr;
  KVQ_LIBRARY_FUNCTIONS(KVQ_POINTER)
  KVQ_OPTIONAL_FUNCTIONS(KVQ_POINTER)
#undef KVQ_POINTER
};

// The loaded library: its handle, its functions and how many uses hold it.
struct Loaded {
  std::mutex mu;
  void *handle = nullptr;
  unsigned uses = 0;
  Functions functions;
};

Loaded &State() {
  static Loaded state;
  return state;
}

// The functions, read without the lock: they are set before the first use
// is handed out and cleared only after the last one has gone, so a holder
// of a use always sees them set.
const Functions &Table() { return State().functions; }

// The library is found by its soname, through this module's run path: the
// build tree's library directory, or beside the installed module's
// directories (the libdir of the same prefix).
constexpr const char *kLibraryName = "libkvqusb.so.1";

}  // namespace

LibraryUse::LibraryUse() {
  Loaded &s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.uses > 0) {
    ++s.uses;
    held_ = true;
    return;
  }
  void *handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    error_ = std::string("cannot load ") + kLibraryName + ": " + (why ? why : "unknown error");
    return;
  }
  Functions f;
  bool complete = true;
#define KVQ_RESOLVE(name, result, params, args, fallback)                                  \
  f.name = reinterpret_cast<result(KVQUSB_CALL *) params>(dlsym(handle, #name));         \
  if (f.name == nullptr) {                                                                \
    complete = false;                                                                     \
    error_ = std::string(kLibraryName) + " lacks " #name;                                 \
  }
  KVQ_LIBRARY_FUNCTIONS(KVQ_RESOLVE)
#undef KVQ_RESOLVE
#define KVQ_RESOLVE_OPTIONAL(name, result, params, args, fallback) \
  f.name = reinterpret_cast<result(KVQUSB_CALL *) params>(dlsym(handle, #name));
  KVQ_OPTIONAL_FUNCTIONS(KVQ_RESOLVE_OPTIONAL)
#undef KVQ_RESOLVE_OPTIONAL
  if (!complete) {
    dlclose(handle);
    return;
  }
  s.handle = handle;
  s.functions = f;
  s.uses = 1;
  held_ = true;
}

LibraryUse::~LibraryUse() {
  if (!held_) return;
  Loaded &s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  if (--s.uses > 0) return;
  s.functions = Functions{};
  // Unloading runs the library's own unload: a card still streaming is
  // stopped and the marker given back.
  dlclose(s.handle);
  s.handle = nullptr;
}

bool LibraryLoaded() {
  Loaded &s = State();
  std::lock_guard<std::mutex> hold(s.mu);
  return s.uses > 0;
}

}  // namespace kvqsoapy

// The C interface as this module's own functions (kept out of its exported
// symbols by its version script), each forwarding to the loaded library.
extern "C" {
#define KVQ_FORWARD(name, result, params, args, fallback)                   \
  result KVQUSB_CALL name params {                                          \
    const auto fn = kvqsoapy::Table().name;                                 \
    return fn != nullptr ? fn args : (fallback);                            \
  }
KVQ_LIBRARY_FUNCTIONS(KVQ_FORWARD)
KVQ_OPTIONAL_FUNCTIONS(KVQ_FORWARD)
#undef KVQ_FORWARD
}
