/*
 * Pins the memory layout of CardRecord for 4-byte and 8-byte pointers by writing fields and
 * inspecting the raw bytes of the whole record, so a moved field, changed padding or a new size
 * fails here.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "kvqusb.h"

namespace {

// The offsets below are those for a 4-byte pointer, giving a shift of 0; an 8-byte pointer pushes
// the listed fields back by 4, so LibraryVersion moves from byte 4 to byte 8.
constexpr size_t kShift = sizeof(void *) - 4;

// The byte offsets clients rely on, seen through real memory rather than
// offsetof: a value written through the field lands on its byte.
TEST(CardRecordLayout, FieldsLandOnTheirBytes) {
  CardRecord record;
  auto *bytes = reinterpret_cast<unsigned char *>(&record);
  struct Case {
    const char *field;
    size_t offset;
    void (*write)(CardRecord &);
  };
  const Case cases[] = {
      {"LibraryVersion", 4, [](CardRecord &r) { r.LibraryVersion = 0xA5; }},
      {"HighSpeed", 16, [](CardRecord &r) { r.Link.HighSpeed = 0xA5; }},
      {"StreamFlags", 17, [](CardRecord &r) { r.Link.V2.StreamFlags = 0xA5; }},
      {"StreamOption2", 19, [](CardRecord &r) { r.Link.V2.StreamOption2 = 0xA5; }},
      {"MaxPacketSize", 20, [](CardRecord &r) { r.MaxPacketSize = 0xA5; }},
      {"SerialNumber", 22, [](CardRecord &r) { r.SerialNumber = 0xA5; }},
      {"EepromArea", 26, [](CardRecord &r) { r.EepromArea[0] = 0xA5; }},
      {"FrameLength", 58, [](CardRecord &r) { r.FrameLength = 0xA5; }},
      {"BufferLength", 60, [](CardRecord &r) { r.BufferLength = 0xA5; }},
      {"PacketSize", 64, [](CardRecord &r) { r.PacketSize = 0xA5; }},
      {"PortInput", 90, [](CardRecord &r) { r.PortInput = 0xA5; }},
      {"PortOutput", 91, [](CardRecord &r) { r.PortOutput = 0xA5; }},
      {"CardCount1", 92, [](CardRecord &r) { r.CardCount1 = 0xA5; }},
      {"RegByte", 116, [](CardRecord &r) { r.RegByte = 0xA5; }},
  };
  for (const Case &c : cases) {
    // Cleared for each case, or the byte set by the previous one would be counted as a stray
    // write.
    std::memset(&record, 0, sizeof record);
    c.write(record);
    for (size_t i = 0; i < sizeof record; ++i) {
      EXPECT_EQ(bytes[i], i == c.offset + kShift ? 0xA5 : 0) << c.field << " byte " << i;
    }
  }
  EXPECT_EQ(sizeof(CardRecord), 120 + kShift);
}

TEST(CardRecordLayout, DoublesAreLittleEndianAtTheirOffsets) {
  CardRecord record{};
  record.SamplingFrequency = 1.0;  // 0x3FF0000000000000
  // The double covers bytes 66 to 73 before the shift, so the two highest bytes of 1.0 must be at
  // 73 and 72.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
  EXPECT_EQ(bytes[66 + kShift + 7], 0x3F);
  EXPECT_EQ(bytes[66 + kShift + 6], 0xF0);
}

}  // namespace
