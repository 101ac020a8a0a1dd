// The fuzzer's input, taken a few bytes at a time. An exhausted source
// answers zeros.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvq::fuzz {

class ByteSource {
 public:
  ByteSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t{U16()} | uint32_t{U16()} << 16; }
  // Copies up to `count` bytes into `out`; returns how many it had.
  size_t Take(void *out, size_t count) {
    size_t n = std::min(count, size_);
    if (n > 0) std::memcpy(out, data_, n);
    data_ += n;
    size_ -= n;
    return n;
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

}  // namespace kvq::fuzz
