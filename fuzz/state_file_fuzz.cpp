// The simulated card's state file parser on arbitrary text: it refuses or
// gives a state; a refusal leaves the state alone; a state written back and
// parsed again is the very same state, in CRLF form too, and its text is
// already the canonical one.
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "sim/card_state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using kvq::sim::CardIdentity;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  CardIdentity sentinel;
  sentinel.serial = 0x5EED;
  sentinel.port_blocks[9] = {9};
  CardIdentity state = sentinel;
  if (!kvq::sim::ParseCardState(text, &state)) {
    FUZZ_CHECK(state == sentinel);
    return 0;
  }
  for (const auto &[port, bytes] : state.port_blocks) FUZZ_CHECK(bytes.size() <= 32);

  const std::string written = kvq::sim::FormatCardState(state);
  CardIdentity again = sentinel;
  FUZZ_CHECK(kvq::sim::ParseCardState(written, &again));
  FUZZ_CHECK(again == state);
  FUZZ_CHECK(kvq::sim::FormatCardState(again) == written);

  // The same text with CRLF line ends, and without its final newline.
  std::string crlf;
  for (char c : written) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  crlf.resize(crlf.size() - 2);
  CardIdentity from_crlf = sentinel;
  FUZZ_CHECK(kvq::sim::ParseCardState(crlf, &from_crlf));
  FUZZ_CHECK(from_crlf == state);
  return 0;
}
