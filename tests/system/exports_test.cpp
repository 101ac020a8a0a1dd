// The built shared library as clients and the linker see it: exactly the
// eighteen exports and the four that choose among cards, its SONAME, its own version, and the exports that need
// no card.
#include <dlfcn.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "client_process.h"
#include "kvqusb.h"

namespace kvq::testing {
namespace {

const std::set<std::string> kExports = {
    "KVQUSB_InitCard",      "KVQUSB_SetSerialNo",      "KVQUSB_StartAcquisition",
    "KVQUSB_StopAcquisition", "KVQUSB_GetBuf",         "KVQUSB_GetLastBuf",
    "KVQUSB_SetParameters", "KVQUSB_SetOptimalAcqParameters", "KVQUSB_WriteDataPort",
    "KVQUSB_WriteNDataToPort", "KVQUSB_ReadDataPort",  "AllocateMemBufG",
    "FreeMemBufG",          "KVQUSB_GetErrMessage",    "ZEV_GetFVersion",
    "KVQUSB_ReadRegisters", "KVQUSB_WriteEEPArea",     "KVQUSB_ReadEEPArea",
    // Choosing among several cards, and who holds the library.
    "KVQUSB_ListCards",     "KVQUSB_ChooseCard",       "KVQUSB_ChooseCardBySerial",
    "KVQUSB_GetOtherProcess",
};

// The version node of the linker script; the linker lists it as an
// absolute symbol of its own.
constexpr char kVersionNode[] = "KVQUSB_1";

std::string RunCommand(const std::string &command) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return output;
}

TEST(Exports, TheDynamicSymbolTableHoldsOnlyTheLibrarysExports) {
  std::istringstream lines(RunCommand(std::string("nm -D --defined-only ") + KVQUSB_LIBRARY_PATH));
  std::set<std::string> functions;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    name = name.substr(0, name.find('@'));  // KVQUSB_InitCard@@KVQUSB_1
    if (type == "A" && name == kVersionNode) continue;
    EXPECT_EQ(type, "T") << line;
    EXPECT_TRUE(functions.insert(name).second) << "twice: " << line;
  }
  EXPECT_EQ(functions, kExports);
}

TEST(Exports, TheLibraryIsNamedByItsSoname) {
  const std::string header = RunCommand(std::string("objdump -p ") + KVQUSB_LIBRARY_PATH);
  EXPECT_NE(header.find("SONAME               libkvqusb.so.1"), std::string::npos) << header;
}

class LoadedExports : public ::testing::Test {
 protected:
  LoadedExports() {
    UsePrivateMarker(dir_.path());
    handle_ = dlopen(KVQUSB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) ADD_FAILURE() << dlerror();
  }
  ~LoadedExports() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <typename F>
  F Get(const char *name) {
    void *symbol = handle_ ? dlsym(handle_, name) : nullptr;
    if (symbol == nullptr) ADD_FAILURE() << "no " << name;
    F f;
    std::memcpy(&f, &symbol, sizeof f);
    return f;
  }

  ScratchDir dir_;
  void *handle_ = nullptr;
};

// The library's own version as the build wrote it: by its path, and by its
// module name, which means the library itself. Another bare name is looked
// up in the current directory only, not beside the library.
TEST_F(LoadedExports, ZevGetFVersionReadsTheLibrarysOwnVersion) {
  auto version = Get<decltype(&ZEV_GetFVersion)>("ZEV_GetFVersion");
  ASSERT_NE(version, nullptr);
  const std::filesystem::path path = std::filesystem::canonical(KVQUSB_LIBRARY_PATH);
  ASSERT_FALSE(std::filesystem::exists("libkvqusb.so.1")) << "test runs beside the library";

  EXPECT_EQ(version(path.c_str()), KVQUSB_PACKED_VERSION);
  EXPECT_EQ(version("KVQUSBLib.dll"), KVQUSB_PACKED_VERSION);
  EXPECT_EQ(version("libkvqusb.so.1"), 0u);
  EXPECT_EQ(version(nullptr), 0u);
  EXPECT_EQ(version(""), 0u);
  EXPECT_EQ(version("no-such-library.so"), 0u);
}

// A file named like the library's module in the current directory, whether
// it is no ELF file at all or a library of another version, never stands in
// for the library: LibraryVersion and ZEV_GetFVersion keep the library's own.
TEST_F(LoadedExports, ANamesakeInTheCurrentDirectoryIsNotTheLibrary) {
  auto version = Get<decltype(&ZEV_GetFVersion)>("ZEV_GetFVersion");
  auto init = Get<decltype(&KVQUSB_InitCard)>("KVQUSB_InitCard");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(init, nullptr);
  const std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  struct Namesake {
    const char *what;
    std::string bytes;
  };
  std::ifstream versioned(KVQUSB_FIXTURE_V1_2_3_4_PATH, std::ios::binary);
  const Namesake namesakes[] = {
      {"not an ELF file", "MZ this is no library"},
      {"a library of version 1.2.3.4",
       std::string(std::istreambuf_iterator<char>(versioned), std::istreambuf_iterator<char>())},
  };
  for (const Namesake &n : namesakes) {
    SCOPED_TRACE(n.what);
    std::ofstream(dir_ / "KVQUSBLib.dll", std::ios::binary | std::ios::trunc) << n.bytes;
    EXPECT_EQ(version("KVQUSBLib.dll"), KVQUSB_PACKED_VERSION);
    CardRecord record{};
    init(&record);
    EXPECT_EQ(record.LibraryVersion, KVQUSB_PACKED_VERSION);
  }
  std::filesystem::current_path(start);
}

TEST_F(LoadedExports, InitCardReportsTheLibrarysVersion) {
  auto init = Get<decltype(&KVQUSB_InitCard)>("KVQUSB_InitCard");
  ASSERT_NE(init, nullptr);
  CardRecord record{};
  init(&record);
  EXPECT_EQ(record.LibraryVersion, KVQUSB_PACKED_VERSION);
}

TEST_F(LoadedExports, MessagesThroughTheCInterface) {
  auto message = Get<decltype(&KVQUSB_GetErrMessage)>("KVQUSB_GetErrMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message(0), "OK");
  EXPECT_STREQ(message(19), "Too big generated USB data stream!");
  EXPECT_STREQ(message(-1), "Unknown error code!");
  EXPECT_STREQ(message(INT32_MIN), "Unknown error code!");
}

TEST_F(LoadedExports, MemoryBlocksThroughTheCInterface) {
  auto allocate = Get<decltype(&AllocateMemBufG)>("AllocateMemBufG");
  auto release = Get<decltype(&FreeMemBufG)>("FreeMemBufG");
  ASSERT_NE(allocate, nullptr);
  ASSERT_NE(release, nullptr);

  void *handle = nullptr;
  auto *samples = static_cast<uint16_t *>(allocate(&handle, 1000));
  ASSERT_NE(samples, nullptr);
  ASSERT_NE(handle, nullptr);
  for (int i = 0; i < 1000; ++i) samples[i] = static_cast<uint16_t>(i);
  EXPECT_EQ(release(handle), 1);
  EXPECT_EQ(release(handle), 0) << "freed already";

  for (int32_t count : {-1, INT32_MIN, 0x40000000}) {
    void *refused = &handle;
    EXPECT_EQ(allocate(&refused, count), nullptr) << count;
    EXPECT_EQ(refused, nullptr) << count;
  }
  EXPECT_EQ(allocate(nullptr, 10), nullptr) << "no handle variable";
  EXPECT_EQ(release(nullptr), 0);
}

}  // namespace
}  // namespace kvq::testing
