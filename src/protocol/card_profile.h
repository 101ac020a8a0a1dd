// The card generations' profiles. The table itself is public
// (include/kvqusb_profile.hpp, installed beside kvqusb.hpp) so that the
// library, the C++ layer, the tool and the bindings read the same rows; this
// is how the library's own code names it.
#pragma once

#include <cstdint>

#include "kvqusb_profile.hpp"

namespace kvq {

using kvqusb::CardProfile;
using kvqusb::Generation;
using kvqusb::kCardProfiles;

// The row of a generation that must exist (1 or 2 as the simulated card's
// settings have it, or a Generation).
inline const CardProfile &ProfileOf(Generation generation) {
  const CardProfile *profile = kvqusb::profile_for(generation);
  return profile != nullptr ? *profile : kCardProfiles[0];
}
inline const CardProfile &ProfileOf(int generation) {
  return ProfileOf(static_cast<Generation>(generation));
}

// "vid_<vvvv>&pid_<pppp>" in lowercase hex, as a device-interface path
// carries it.
struct DeviceMatch {
  char text[18];
};

constexpr DeviceMatch MakeDeviceMatch(const char (&vendor)[5], uint16_t product) {
  constexpr char kHex[] = "0123456789abcdef";
  DeviceMatch match{};
  const char prefix[] = "vid_";
  const char middle[] = "&pid_";
  int at = 0;
  for (int i = 0; i < 4; ++i) match.text[at++] = prefix[i];
  for (int i = 0; i < 4; ++i) match.text[at++] = vendor[i];
  for (int i = 0; i < 5; ++i) match.text[at++] = middle[i];
  for (int shift = 12; shift >= 0; shift -= 4) match.text[at++] = kHex[(product >> shift) & 0xF];
  match.text[at] = '\0';
  return match;
}

}  // namespace kvq
