// Every fuzz target defines libFuzzer's entry point; the corpus replay calls
// the same function with each file of the target's corpus.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// A broken property: prints what broke and aborts, so that libFuzzer keeps
// the input and the replay fails.
[[noreturn]] void FuzzFailure(const char *what);
#define FUZZ_CHECK(condition)                                                   \
  do {                                                                          \
    if (!(condition)) {                                                         \
      FuzzFailure(__FILE__ ":" FUZZ_LINE_TEXT(__LINE__) ": " #condition);      \
    }                                                                           \
  } while (false)
#define FUZZ_LINE_TEXT(line) FUZZ_LINE_TEXT2(line)
#define FUZZ_LINE_TEXT2(line) #line
