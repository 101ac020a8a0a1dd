// The buffer path: KVQUSB_GetBuf, through the C export and its lock, on the
// free-running simulated card against a plain memcpy of the same bytes into
// a buffer of the same size, for three buffer lengths, and the heap
// allocations the path makes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench_card.h"
#include "bench_process_library.h"
#include "benchmarks.h"
#include "counting_allocator.h"

namespace kvq::bench {
namespace {

// Buffers fetched before the allocation counter is read, and between its
// two readings.
constexpr int kWarmUpBuffers = 64;
constexpr int kCountedBuffers = 256;
constexpr size_t kPage = 4096;

struct FreeBlock {
  void operator()(uint8_t *block) const { std::free(block); }
};
using Block = std::unique_ptr<uint8_t, FreeBlock>;

// Page-aligned memory with `offset` bytes before the first used one.
Block NewBlock(size_t bytes, size_t offset) {
  auto *block = static_cast<uint8_t *>(std::aligned_alloc(kPage, (bytes + offset + kPage) / kPage * kPage));
  if (block == nullptr) std::abort();
  return Block(block);
}

// The one client buffer of each length, shared by both benchmarks, so that
// both write into exactly the same memory.
uint8_t *ClientBuffer(uint32_t length) {
  static std::map<uint32_t, Block> buffers;
  Block &block = buffers[length];
  if (!block) block = NewBlock(size_t{2} * length, 0);
  return block.get();
}

void GetBufBench(benchmark::State &state) {
  auto length = static_cast<uint32_t>(state.range(0));
  BenchCard card;
  if (card.Start(length) != ResOk) {
    state.SkipWithError("the simulated card did not start");
    return;
  }
  uint8_t *buffer = ClientBuffer(length);
  size_t bytes = size_t{2} * length;
  ExportsUse exports(card.lib(), card.platform());

  // A stream makes its spare transfers (those that stand in on the bus for
  // a transfer whose bytes wait for the client) in its first completions:
  // the count is of the path that follows.
  for (int i = 0; i < kWarmUpBuffers; ++i) {
    if (KVQUSB_GetBuf(buffer) != ResOk) {
      state.SkipWithError("KVQUSB_GetBuf failed");
      return;
    }
  }
  uint64_t before = HeapAllocations();
  for (int i = 0; i < kCountedBuffers; ++i) {
    if (KVQUSB_GetBuf(buffer) != ResOk) {
      state.SkipWithError("KVQUSB_GetBuf failed");
      return;
    }
  }
  uint64_t allocations = HeapAllocations() - before;

  for (auto _ : state) {
    ResultCode r = KVQUSB_GetBuf(buffer);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
    if (r != ResOk) {
      state.SkipWithError("KVQUSB_GetBuf failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters[kAllocationsCounter] =
      static_cast<double>(allocations) / static_cast<double>(kCountedBuffers);
  card.Stop();
}

void MemcpyBench(benchmark::State &state) {
  auto length = static_cast<uint32_t>(state.range(0));
  size_t bytes = size_t{2} * length;
  uint8_t *buffer = ClientBuffer(length);
  // The very bytes the card delivers, half a page away from the buffer's
  // offset: a source that shares the destination's page offset makes every
  // load wait on the store before it (4K aliasing), which would flatter the
  // library against a slowed-down memcpy.
  Block source = NewBlock(bytes, kPage / 2);
  BenchCard card;
  ExportsUse exports(card.lib(), card.platform());
  if (card.Start(length) != ResOk || KVQUSB_GetBuf(buffer) != ResOk) {
    state.SkipWithError("the simulated card did not deliver a buffer");
    return;
  }
  card.Stop();
  uint8_t *from = source.get() + kPage / 2;
  std::memcpy(from, buffer, bytes);
  for (auto _ : state) {
    std::memcpy(buffer, from, bytes);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

}  // namespace

void RegisterBufferBenchmarks() {
  for (int64_t length : kBufferLengths) {
    benchmark::RegisterBenchmark(kMemcpyName, MemcpyBench)->Arg(length);
    benchmark::RegisterBenchmark(kGetBufName, GetBufBench)->Arg(length);
  }
}

}  // namespace kvq::bench
