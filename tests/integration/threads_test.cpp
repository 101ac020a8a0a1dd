// Several threads calling the library at once. Clients are told to call from
// one thread at a time, but misuse must not corrupt memory or mix up the
// answers: every call runs whole, one after the other, so each thread gets
// exactly the answer it would have got alone. These tests also run under the
// thread sanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loaded_library.h"

namespace kvq::testing {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 60;

class ExportsFromManyThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvqusb-threads-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("KVQUSB_MARKER_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

struct Registers {
  uint32_t address, reply;
  uint32_t word, byte;
};

// Idle calls of every kind from many threads at once: every answer is the
// one a lone caller gets, with the data of its own request.
TEST_F(ExportsFromManyThreads, IdleCallsAtOnceGetTheAnswersOfALoneCaller) {
  LoadedLibrary lib("gen=1,pace=free");
  ASSERT_TRUE(lib.loaded());
  CardRecord first{};
  ASSERT_EQ(lib.InitCard(&first), ResOk);
  const uint32_t version = lib.GetFVersion("libkvqusb.so.1");

  // What each thread's register address answers, asked alone.
  std::vector<Registers> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    CardRecord rec = first;
    rec.RegAddress = static_cast<uint16_t>(0x100 + 37 * t);
    ASSERT_EQ(lib.ReadRegisters(&rec), ResOk);
    expected[static_cast<size_t>(t)] = {uint32_t{static_cast<uint16_t>(0x100 + 37 * t)},
                                        uint32_t{rec.RegAddress}, uint32_t{rec.RegWord},
                                        uint32_t{rec.RegByte}};
  }

  std::atomic<int> wrong{0};
  std::vector<std::string> reports(kThreads);
  auto expect = [&](int t, bool ok, const char *what) {
    if (ok) return;
    if (wrong++ < 20) reports[static_cast<size_t>(t)] += std::string(what) + "; ";
  };
  auto worker = [&](int t) {
    const Registers &mine = expected[static_cast<size_t>(t)];
    const uint8_t block[4] = {1, 2, 3, static_cast<uint8_t>(t)};
    for (int round = 0; round < kRounds; ++round) {
      CardRecord rec{};
      expect(t, lib.InitCard(&rec) == ResOk, "InitCard");
      expect(t, rec.SerialNumber == first.SerialNumber, "InitCard's serial number");
      expect(t, lib.ReadEEPArea(&rec) == ResOk, "ReadEEPArea");
      expect(t, std::memcmp(rec.EepromArea, first.EepromArea, sizeof rec.EepromArea) == 0,
             "ReadEEPArea's area");
      rec.RegAddress = static_cast<uint16_t>(mine.address);
      expect(t, lib.ReadRegisters(&rec) == ResOk, "ReadRegisters");
      expect(t, rec.RegAddress == mine.reply && rec.RegWord == mine.word && rec.RegByte == mine.byte,
             "ReadRegisters answered another thread's address");
      rec.PortOutput = static_cast<uint8_t>(t);
      expect(t, lib.WriteDataPort(&rec) == ResOk, "WriteDataPort");
      expect(t, lib.ReadDataPort(&rec) == ResOk, "ReadDataPort");
      expect(t, lib.WriteNDataToPort(sizeof block, block, 2) == ResOk, "WriteNDataToPort");
      rec.SamplingFrequency = 20000 + 1000 * t;
      rec.FrameLength = 1;
      expect(t, lib.SetOptimalAcqParameters(&rec) == ResOk, "SetOptimalAcqParameters");
      expect(t, lib.SetParameters(&rec) == ResOk, "SetParameters");
      expect(t, lib.GetBuf(nullptr) == ResTransferNotStarted, "GetBuf while idle");
      expect(t, lib.StopAcquisition(&rec) == ResTransferNotStarted, "StopAcquisition while idle");
      void *handle = nullptr;
      void *memory = lib.AllocateMemBuf(&handle, 1024 + t);
      expect(t, memory != nullptr, "AllocateMemBufG");
      if (memory != nullptr) std::memset(memory, t, 2048);
      expect(t, lib.FreeMemBuf(handle) == 1, "FreeMemBufG");
      expect(t, lib.GetFVersion("libkvqusb.so.1") == version, "ZEV_GetFVersion");
      expect(t, std::strcmp(lib.GetErrMessage(ResOk), "OK") == 0, "KVQUSB_GetErrMessage");
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reports[static_cast<size_t>(t)], "") << "thread " << t;
  }
  EXPECT_EQ(wrong.load(), 0);
}

// A reader thread fetching buffers and a port thread driving the data port
// during one run: no buffer request sees the port calls' byte count (3), and
// none of the port calls fails.
TEST_F(ExportsFromManyThreads, AReaderAndAPortThreadShareARun) {
  LoadedLibrary lib("gen=2,pace=free,ring=64");
  ASSERT_TRUE(lib.loaded());
  CardRecord rec{};
  ASSERT_EQ(lib.InitCard(&rec), ResOk);
  ASSERT_EQ(lib.SetOptimalAcqParameters(&rec), ResOk);
  rec.BufferLength = 16384;
  ASSERT_EQ(lib.SetParameters(&rec), ResOk);
  ASSERT_EQ(lib.StartAcquisition(&rec), ResOk);

  std::vector<int16_t> samples(rec.BufferLength);
  std::vector<ResultCode> reader_answers, port_answers;
  std::thread reader([&] {
    for (int i = 0; i < 400; ++i) {
      ResultCode r = (i % 4 == 3) ? lib.GetLastBuf(samples.data()) : lib.GetBuf(samples.data());
      if (r != ResOk && r != ResBufferOverwritten && r != ResBufferNotReady) {
        reader_answers.push_back(r);
      }
    }
  });
  std::thread port([&] {
    CardRecord mine = rec;
    for (int i = 0; i < 400; ++i) {
      mine.PortOutput = static_cast<uint8_t>(i);
      ResultCode w = lib.WriteDataPort(&mine);
      ResultCode r = lib.ReadDataPort(&mine);
      if (w != ResOk) port_answers.push_back(w);
      if (r != ResOk) port_answers.push_back(r);
    }
  });
  reader.join();
  port.join();
  EXPECT_EQ(reader_answers, std::vector<ResultCode>{}) << "buffer requests that failed";
  EXPECT_EQ(port_answers, std::vector<ResultCode>{}) << "port calls that failed";
  EXPECT_EQ(lib.StopAcquisition(&rec), ResOk);
}

}  // namespace
}  // namespace kvq::testing
