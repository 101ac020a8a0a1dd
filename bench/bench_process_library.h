// Which Library the C exports linked into the benchmarks act on.
#pragma once

#include "core/library.h"

namespace kvq::bench {

extern Library *current_library;
extern Platform *current_platform;

// Points the exports at `lib` for as long as it lives.
class ExportsUse {
 public:
  ExportsUse(Library &lib, Platform &platform) {
    current_library = &lib;
    current_platform = &platform;
  }
  ~ExportsUse() {
    current_library = nullptr;
    current_platform = nullptr;
  }
  ExportsUse(const ExportsUse &) = delete;
  ExportsUse &operator=(const ExportsUse &) = delete;
};

}  // namespace kvq::bench
