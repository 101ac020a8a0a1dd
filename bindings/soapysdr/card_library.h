// The card's library, loaded only while the module needs it.
//
// SoapySDR loads every installed module as soon as any program enumerates
// devices, and libkvqusb takes the machine-wide marker the moment it is
// loaded: a module linked against it would lock the card away from every
// other process whenever some SDR program merely looked for its own radio.
// So the module is not linked against libkvqusb. It carries the C
// interface's functions itself, each forwarding to the library, which is
// loaded when a search or a device needs it and unloaded when the last user
// lets go (its unload gives the marker back).
#pragma once

#include <string>

namespace kvqsoapy {

// One use of the library: loads it (when no other use holds it yet) on
// construction, and lets go on destruction. Copying would double a release;
// moving hands the use on.
class LibraryUse {
 public:
  LibraryUse();
  LibraryUse(LibraryUse &&other) noexcept : held_(other.held_) { other.held_ = false; }
  LibraryUse &operator=(LibraryUse &&) = delete;
  LibraryUse(const LibraryUse &) = delete;
  LibraryUse &operator=(const LibraryUse &) = delete;
  ~LibraryUse();

  // The library is loaded and every function of the C interface resolved;
  // otherwise error() says why.
  explicit operator bool() const noexcept { return held_; }
  const std::string &error() const noexcept { return error_; }

 private:
  bool held_ = false;
  std::string error_;
};

// Whether the library is loaded in this process right now (for tests).
bool LibraryLoaded();

}  // namespace kvqsoapy
