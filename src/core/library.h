// The library's process-wide state and the object that carries it.
//
// Production has one Library per process, made at load and destroyed at
// unload; every test makes its own on a platform of its choosing.
#pragma once

#include <cstdint>
#include <string>

#include "kvqusb.h"
#include "protocol/card_profile.h"
#include "protocol/driver_interface.h"
#include "platform/platform.h"

namespace kvq {

// The parameter fields saved by the last successful KVQUSB_SetParameters.
struct ParameterSnapshot {
  uint32_t SpeedAndStream;  // record bytes 16 to 19 as one word
  uint16_t MaxPacketSize;
  uint16_t FrameLength;
  uint32_t BufferLength;
  uint16_t PacketSize;
  double SamplingFrequency;
  double ActualFrequency;
  double BufferRate;
};

inline constexpr uint32_t kCommandBufferSize = 64;
inline constexpr uint32_t kPathBufferSize = 257;

struct LibraryState {
  bool OtherProcessBusy;
  bool CardFound;
  bool Acquiring;
  bool PipesOpen;
  bool SecondGeneration;
  Handle MappingHandle;
  Handle PipeHandles[3];
  char DevicePath[kPathBufferSize];
  char PipePath[kPathBufferSize];
  uint32_t BytesReturned;
  struct StreamBlock StreamBlock;
  uint8_t CommandBuffer[kCommandBufferSize];
  struct ParameterSnapshot ParameterSnapshot;
  uint32_t TimerStart;
  uint32_t TimerDuration;
};

// The card a client chose (KVQUSB_ChooseCard, KVQUSB_ChooseCardBySerial):
// kept beside the state, which stays as the card's library has it. With
// none, locating searches both generations.
struct CardChoice {
  enum class Kind { kAny, kPath, kSerial };
  Kind kind = Kind::kAny;
  std::string path;     // kPath
  uint32_t serial = 0;  // kSerial
};

struct Library {
  explicit Library(Platform &p) : platform(p), state{} {}
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  Platform &platform;
  LibraryState state;
  CardChoice choice;
};

// The profile of the generation last located. The state names it by one
// flag, as the card's record has always had it; this is the one place that
// turns the flag into a row.
inline const CardProfile &LocatedProfile(const LibraryState &state) {
  return ProfileOf(state.SecondGeneration ? Generation::v2 : Generation::v1);
}

}  // namespace kvq
