// The record's layout is what clients are compiled against: check every
// offset at compile time. On a 32-bit build the pointer in field 0 is 4 bytes
// and the record 120; on a 64-bit build every later field moves by 4.
#include <cstddef>

#include "kvqusb.h"

namespace kvq {
namespace {

// The numbers below are the 32-bit offsets; LibraryVersion, for one, sits at 4 + 0 = 4 or at 4 + 4
// = 8.
constexpr size_t kShift = sizeof(void *) - 4;
// A 2-byte pointer would make the unsigned subtraction above wrap around.
static_assert(sizeof(void *) == 4 || sizeof(void *) == 8);

static_assert(offsetof(CardRecord, DriverName) == 0);
static_assert(offsetof(CardRecord, LibraryVersion) == 4 + kShift);
static_assert(offsetof(CardRecord, DriverInfo) == 8 + kShift);
static_assert(offsetof(CardRecord, FirmwareVersion) == 12 + kShift);
static_assert(offsetof(CardRecord, Link) == 16 + kShift);
// HighSpeed and V2.HighSpeed must begin at the same byte, as two views of one storage; the V2
// bytes at 17 to 19 fill it up to MaxPacketSize.
static_assert(offsetof(CardRecord, Link.HighSpeed) == 16 + kShift);
static_assert(offsetof(CardRecord, Link.V2.HighSpeed) == 16 + kShift);
static_assert(offsetof(CardRecord, Link.V2.StreamFlags) == 17 + kShift);
static_assert(offsetof(CardRecord, Link.V2.StreamOption1) == 18 + kShift);
static_assert(offsetof(CardRecord, Link.V2.StreamOption2) == 19 + kShift);
static_assert(offsetof(CardRecord, MaxPacketSize) == 20 + kShift);
// Neither 22 nor 26 is a multiple of 4: a 4-byte integer aligned naturally would move to 24 or 28
// and push the later fields along.
static_assert(offsetof(CardRecord, SerialNumber) == 22 + kShift);
static_assert(offsetof(CardRecord, EepromArea) == 26 + kShift);
static_assert(offsetof(CardRecord, FrameLength) == 58 + kShift);
static_assert(offsetof(CardRecord, BufferLength) == 60 + kShift);
static_assert(offsetof(CardRecord, PacketSize) == 64 + kShift);
static_assert(offsetof(CardRecord, SamplingFrequency) == 66 + kShift);
static_assert(offsetof(CardRecord, ActualFrequency) == 74 + kShift);
static_assert(offsetof(CardRecord, BufferRate) == 82 + kShift);
static_assert(offsetof(CardRecord, PortInput) == 90 + kShift);
static_assert(offsetof(CardRecord, PortOutput) == 91 + kShift);
static_assert(offsetof(CardRecord, CardCount1) == 92 + kShift);
static_assert(offsetof(CardRecord, DriverCount1) == 96 + kShift);
static_assert(offsetof(CardRecord, CardCount2) == 100 + kShift);
static_assert(offsetof(CardRecord, DriverCount2) == 104 + kShift);
static_assert(offsetof(CardRecord, RegAddress) == 108 + kShift);
static_assert(offsetof(CardRecord, RegWord) == 112 + kShift);
static_assert(offsetof(CardRecord, RegByte) == 116 + kShift);
// Catches what the offsets cannot: a field added after RegByte, or padding at the end. With 8-byte
// pointers the size is 124, where natural alignment of the pointer would round it up to 128.
static_assert(sizeof(CardRecord) == 120 + kShift);
static_assert(sizeof(KvqLinkWord) == 4);

}  // namespace
}  // namespace kvq
