// One card among several: the generation a path names, what a card says of
// itself when asked on the side, and locating the card a client chose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library.h"
#include "device/discovery.h"
#include "protocol/card_profile.h"

namespace kvq {

// The generation whose match string the path holds (case-sensitive, as the
// search matches); null for a path that is no card's.
const CardProfile *ProfileOfPath(std::string_view path);

// What a card tells about itself.
struct CardIdentity {
  bool high_speed = false;
  uint32_t serial = 0;
  uint32_t firmware = 0;  // packed as in CardRecord
};

// Opens the card at `path` on a state of its own, asks the driver for the
// link and the card for its firmware and serial number, and closes it
// again; the library's own state is left as it is. 0, or the failing code
// with *open_error the system error of a pipe that would not open (0 when
// the pipes opened).
ResultCode ReadIdentityAt(Platform &platform, const std::string &path, CardIdentity *identity,
                          uint32_t *open_error);

// The device paths of the present interfaces that name a card of either
// generation, in enumeration order.
std::vector<std::string> PresentCardPaths(Platform &platform);

// Locates the card of lib.choice: the interface at the chosen path (opened
// as the search opens one), or the first present card that answers with the
// chosen serial number. True with DevicePath and SecondGeneration set.
bool FindChosenCard(Library &lib);

}  // namespace kvq
