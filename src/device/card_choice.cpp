/*
 * Tells a card's generation from its device path, asks a card for its identity, and locates the
 * card named in lib.choice. Both kinds of choice walk the present interfaces. A choice by path
 * ends the walk at the matching interface, while a choice by serial number first collects the card
 * paths, then opens them in turn on scratch Library objects. The caller's state changes only in
 * TakeChosen, once a card has matched.
 */
#include "device/card_choice.h"

#include <cstring>

#include "device/command_channel.h"
#include "protocol/build_constants.h"
#include "protocol/firmware_protocol.h"

namespace kvq {
namespace {

constexpr size_t kMaxDevicePathLength = kPathBufferSize - 1 - 6 - 1;  // room for "\PIPE0n"

// A path that is too long leaves the buffer untouched; cut short, it would name something else.
bool CopyPath(char (&buffer)[kPathBufferSize], const std::string &path) {
  if (path.size() > kMaxDevicePathLength) return false;
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = '\0';
  return true;
}

// The pipes of a scratch state, closed however the questions end.
struct ScratchPipes {
  Library &lib;
  ~ScratchPipes() { ClosePipes(lib); }
};

// Present interfaces' paths, each handed to `visit` until it answers true.
template <typename Visit>
bool ForEachInterface(Platform &platform, Visit visit) {
  DeviceSet set = platform.OpenDeviceSet(CardInterfaceClass);
  if (set == nullptr) return false;
  struct SetHold {
    Platform &platform;
    DeviceSet set;
    ~SetHold() { platform.CloseDeviceSet(set); }
  } hold{platform, set};
  for (uint32_t index = 0;; ++index) {
    DeviceInterface iface;
    if (!platform.EnumDeviceInterface(set, CardInterfaceClass, index, &iface)) {
      if (platform.LastError() == kErrorNoMoreItems) return false;
      continue;
    }
    std::string path;
    if (!platform.GetDeviceInterfacePath(set, iface, &path)) continue;
    if (visit(path)) return true;
  }
}

bool TakeChosen(Library &lib, const std::string &path) {
  const CardProfile *profile = ProfileOfPath(path);
  // The copy comes before the generation is set, so a refused path leaves both fields as they
  // were.
  if (profile == nullptr || !CopyPath(lib.state.DevicePath, path)) return false;
  lib.state.SecondGeneration = profile->generation == Generation::v2;
  return true;
}

}  // namespace

const CardProfile *ProfileOfPath(std::string_view path) {
  // In the table's order, as the search takes the generations.
  for (const CardProfile &profile : kCardProfiles) {
    if (path.find(DeviceMatchOf(profile).text) != std::string_view::npos) return &profile;
  }
  return nullptr;
}

ResultCode ReadIdentityAt(Platform &platform, const std::string &path, CardIdentity *identity,
                          uint32_t *open_error) {
  *open_error = kErrorSuccess;
  const CardProfile *profile = ProfileOfPath(path);
  Library scratch(platform);
  if (profile == nullptr || !CopyPath(scratch.state.DevicePath, path)) return ResBadParameter;
  // Left false, OpenCard would run a search that could put another card's path in DevicePath.
  scratch.state.CardFound = true;  // opened by its path, without a search
  scratch.state.SecondGeneration = profile->generation == Generation::v2;
  // Declared after scratch, so it is destroyed first and closes the pipes while the Library still
  // exists.
  ScratchPipes pipes{scratch};
  ResultCode r = OpenCard(scratch);
  if (r != ResOk) {
    *open_error = platform.LastError();
    return r;
  }
  uint32_t info_word0 = 0;
  uint32_t info_word1 = 0;
  r = QueryDriverInfo(scratch, &info_word0, &info_word1);
  if (r != ResOk) return r;
  // As the record takes it: the second generation keeps only the low byte.
  identity->high_speed = profile->link_speed_low_byte ? (info_word1 & 0xFF) != 0 : info_word1 != 0;
  r = CommandPacket(scratch, CMD_CARD_INFO).SendForData(kCardInfoDataBytes);
  if (r != ResOk) return r;
  ReplyView reply(scratch);
  const uint8_t major = reply.Byte();
  const uint8_t minor = reply.Byte();
  // Major 2 and minor 5 pack to 0x02050000; the low 16 bits stay zero.
  identity->firmware = uint32_t{major} << 24 | uint32_t{minor} << 16;
  identity->serial = reply.Le32();
  return ResOk;
}

std::vector<std::string> PresentCardPaths(Platform &platform) {
  std::vector<std::string> paths;
  ForEachInterface(platform, [&](const std::string &path) {
    if (ProfileOfPath(path) != nullptr) paths.push_back(path);
    return false;
  });
  return paths;
}

// A kind other than kPath is handled as a serial number, so the caller must rule out kAny first,
// as LocateAndOpen does.
bool FindChosenCard(Library &lib) {
  Platform &platform = lib.platform;
  const CardChoice &choice = lib.choice;
  if (choice.kind == CardChoice::Kind::kPath) {
    return ForEachInterface(platform, [&](const std::string &path) {
      if (path != choice.path) return false;
      // Opened before it counts, as the search opens an interface: one
      // that cannot be opened is not there for this process.
      Handle probe = platform.CreateFile(path.c_str(), kFileAttributeNone);
      if (probe == nullptr) return false;
      platform.CloseHandle(probe);
      return TakeChosen(lib, path);
    });
  }
  for (const std::string &path : PresentCardPaths(platform)) {
    CardIdentity identity;
    uint32_t open_error = 0;
    // A card that cannot be opened or does not answer is passed over, so one held by another
    // process does not end the search.
    if (ReadIdentityAt(platform, path, &identity, &open_error) != ResOk) continue;
    if (identity.serial == choice.serial && TakeChosen(lib, path)) return true;
  }
  return false;
}

}  // namespace kvq
