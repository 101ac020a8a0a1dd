#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "acquisition/global_memory.h"
#include "platform/clock.h"
#include "platform/posix/posix_platform.h"

namespace kvq {
namespace {

// The Linux platform, with every GlobalAlloc seen and, on request, refused.
class RecordingPlatform : public PosixPlatform {
 public:
  struct Alloc {
    uint32_t flags;
    uint32_t bytes;
  };
  using PosixPlatform::PosixPlatform;

  Handle GlobalAlloc(uint32_t flags, uint32_t bytes) override {
    allocs.push_back({flags, bytes});
    if (refuse) return nullptr;
    return PosixPlatform::GlobalAlloc(flags, bytes);
  }

  std::vector<Alloc> allocs;
  bool refuse = false;
};

class GlobalMemoryTest : public ::testing::Test {
 protected:
  VirtualClock clock_;
  RecordingPlatform platform_{clock_, nullptr, "/nonexistent"};
  // What a client's handle variable holds before the call.
  Handle const kStale = reinterpret_cast<Handle>(uintptr_t{0xDEADBEE0});
};

TEST_F(GlobalMemoryTest, AllocatesTwoBytesPerSampleAsAFixedSharedBlock) {
  Handle handle = kStale;
  void *buffer = AllocateMemBufG(platform_, &handle, 1000);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(platform_.allocs.size(), 1u);
  EXPECT_EQ(platform_.allocs[0].flags, 0x2020u);  // GMEM_DDESHARE | GMEM_NODISCARD
  EXPECT_EQ(platform_.allocs[0].bytes, 2000u);
  EXPECT_NE(handle, kStale);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(buffer, platform_.GlobalLock(handle));
  std::memset(buffer, 0x5A, 2000);  // the whole block is the client's
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 1u);

  EXPECT_EQ(FreeMemBufG(platform_, handle), 1);
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 0u);
}

// 2 × count must fit a signed 32-bit size: any larger count, and every
// negative one, would wrap to a smaller block. Refused before anything is
// allocated, with the handle variable cleared.
TEST_F(GlobalMemoryTest, RefusesCountsWhoseByteSizeWouldWrap) {
  const int32_t refused[] = {-1, -1000, INT32_MIN, INT32_MIN + 1, 0x40000000, 0x7FFFFFFF};
  for (int32_t count : refused) {
    Handle handle = kStale;
    EXPECT_EQ(AllocateMemBufG(platform_, &handle, count), nullptr) << count;
    EXPECT_EQ(handle, nullptr) << count;
  }
  EXPECT_TRUE(platform_.allocs.empty());
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 0u);
}

// The largest count still asks for its exact size (refused here by the
// platform, so no 2 GiB are taken).
TEST_F(GlobalMemoryTest, LargestCountAsksForItsExactSize) {
  platform_.refuse = true;
  Handle handle = kStale;
  EXPECT_EQ(AllocateMemBufG(platform_, &handle, 0x3FFFFFFF), nullptr);
  ASSERT_EQ(platform_.allocs.size(), 1u);
  EXPECT_EQ(platform_.allocs[0].bytes, 0x7FFFFFFEu);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(GlobalMemoryTest, ExhaustedMemoryGivesNullPointerAndNullHandle) {
  platform_.refuse = true;
  Handle handle = kStale;
  EXPECT_EQ(AllocateMemBufG(platform_, &handle, 1000), nullptr);
  EXPECT_EQ(handle, nullptr);
}

// A block of no samples is a real block with an address and a handle of its
// own, freed like any other.
TEST_F(GlobalMemoryTest, ZeroSamplesGiveAnEmptyBlockThatCanBeFreed) {
  Handle first = nullptr;
  Handle second = nullptr;
  void *a = AllocateMemBufG(platform_, &first, 0);
  void *b = AllocateMemBufG(platform_, &second, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(platform_.allocs[0].bytes, 0u);
  EXPECT_EQ(FreeMemBufG(platform_, first), 1);
  EXPECT_EQ(FreeMemBufG(platform_, second), 1);
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 0u);
}

// A handle that is no live block answers 0 and leaves every live block as
// it was.
TEST_F(GlobalMemoryTest, FreeingAnythingButALiveBlockAnswersZeroAndTouchesNothing) {
  Handle kept = nullptr;
  auto *samples = static_cast<uint8_t *>(AllocateMemBufG(platform_, &kept, 8));
  ASSERT_NE(samples, nullptr);
  std::memset(samples, 0xA5, 16);
  Handle freed = nullptr;
  ASSERT_NE(AllocateMemBufG(platform_, &freed, 8), nullptr);
  ASSERT_EQ(FreeMemBufG(platform_, freed), 1);

  int local = 0;
  const Handle not_live[] = {freed, nullptr, &local, samples + 1, kStale};
  for (Handle handle : not_live) {
    EXPECT_EQ(FreeMemBufG(platform_, handle), 0) << handle;
  }
  EXPECT_EQ(platform_.LiveGlobalBlockCount(), 1u);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(samples[i], 0xA5) << i;
  EXPECT_EQ(FreeMemBufG(platform_, kept), 1);
}

}  // namespace
}  // namespace kvq
