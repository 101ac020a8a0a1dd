// A record seen as its bytes: for tests that check a call wrote only the
// fields it may write.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kvqusb.h"

namespace kvq::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes RecordBytes(const CardRecord &record) {
  Bytes bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// A record whose byte i holds start + step * i; its doubles are no numbers a
// call computes.
inline CardRecord PatternedRecord(uint8_t start, uint8_t step) {
  CardRecord record;
  Bytes bytes(sizeof record);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(start + step * i);
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

// Bytes [offset, offset + size) of the record.
struct Span {
  size_t offset;
  size_t size;
};
#define KVQ_FIELD(name) \
  ::kvq::testing::Span { offsetof(CardRecord, name), sizeof(CardRecord::name) }

// Every byte outside `allowed` is as it was.
inline void ExpectOnlyChanged(const CardRecord &before, const CardRecord &after,
                              std::initializer_list<Span> allowed) {
  const Bytes a = RecordBytes(before), b = RecordBytes(after);
  for (size_t i = 0; i < a.size(); ++i) {
    bool may_change = false;
    for (const Span &span : allowed) may_change |= i >= span.offset && i < span.offset + span.size;
    if (!may_change) {
      EXPECT_EQ(a[i], b[i]) << "record byte " << i;
    }
  }
}

}  // namespace kvq::testing
