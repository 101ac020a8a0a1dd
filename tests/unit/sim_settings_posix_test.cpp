// KVQUSB_SIMULATE: the parser, and the registration that production runs at
// the first device search.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/build_constants.h"
#include "sim/environment.h"
#include "sim/sim_bus.h"
#include "support/sim_fixture.h"

namespace kvq::testing {
namespace {

using sim::CardSettings;
using sim::ParseSettings;

TEST(SimSettingsTest, OneOrEmptyMeansTheDefaults) {
  for (const char *text : {"", "1", " 1 "}) {
    std::string error;
    auto settings = ParseSettings(text, &error);
    ASSERT_TRUE(settings) << text << ": " << error;
    EXPECT_EQ(settings->generation, 2);
    EXPECT_TRUE(settings->high_speed);
    EXPECT_EQ(settings->serial, 1u);
    EXPECT_EQ(settings->firmware_major, 1);
    EXPECT_EQ(settings->firmware_minor, 0);
    EXPECT_EQ(settings->signal, sim::Signal::kSine);
    EXPECT_EQ(settings->tone, 1000.0);
    EXPECT_EQ(settings->amplitude, 0.5);
    EXPECT_EQ(settings->pace, sim::Pace::kRealtime);
    EXPECT_EQ(settings->ring, 16u);
    EXPECT_TRUE(settings->state_file.empty());
    EXPECT_TRUE(settings->trace_file.empty());
  }
}

TEST(SimSettingsTest, EveryKeyTakesItsValues) {
  std::string error;
  auto s = ParseSettings(
      "gen=1,highspeed=0,serial=0xDEADBEEF,firmware=2.255,signal=counter,tone=440.5,"
      "amplitude=1, pace=free ,ring=4096,state=/tmp/s,trace=/tmp/t",
      &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->generation, 1);
  EXPECT_FALSE(s->high_speed);
  EXPECT_EQ(s->serial, 0xDEADBEEFu);
  EXPECT_EQ(s->firmware_major, 2);
  EXPECT_EQ(s->firmware_minor, 255);
  EXPECT_EQ(s->signal, sim::Signal::kCounter);
  EXPECT_EQ(s->tone, 440.5);
  EXPECT_EQ(s->amplitude, 1.0);
  EXPECT_EQ(s->pace, sim::Pace::kFree);
  EXPECT_EQ(s->ring, 4096u);
  EXPECT_EQ(s->state_file, "/tmp/s");
  EXPECT_EQ(s->trace_file, "/tmp/t");

  struct Case {
    const char *text;
    sim::Signal signal;
  } signals[] = {{"signal=sine", sim::Signal::kSine},         {"signal=square", sim::Signal::kSquare},
                 {"signal=triangle", sim::Signal::kTriangle}, {"signal=sawtooth", sim::Signal::kSawtooth},
                 {"signal=noise", sim::Signal::kNoise}};
  for (const Case &c : signals) {
    auto parsed = ParseSettings(c.text, &error);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->signal, c.signal);
  }
  auto serial = ParseSettings("serial=4294967295,ring=2,amplitude=0,firmware=0.0", &error);
  ASSERT_TRUE(serial) << error;
  EXPECT_EQ(serial->serial, 0xFFFFFFFFu);
  EXPECT_EQ(serial->ring, 2u);
}

TEST(SimSettingsTest, BadSettingsPresentNoCardAndSayWhy) {
  struct Case {
    const char *text;
    const char *says;
  } cases[] = {
      {"2", "not key=value"},
      {"gen", "not key=value"},
      {"gen=2,", "empty entry"},
      {",gen=2", "empty entry"},
      {"colour=blue", "unknown key \"colour\""},
      {"Gen=2", "unknown key"},
      {"gen=2,gen=1", "given twice"},
      {"gen=3", "bad value \"3\" for gen"},
      {"gen=", "for gen"},
      {"highspeed=2", "for highspeed"},
      {"highspeed=yes", "for highspeed"},
      {"serial=4294967296", "for serial"},
      {"serial=-1", "for serial"},
      {"serial=0x", "for serial"},
      {"serial=12ab", "for serial"},
      {"firmware=1", "for firmware"},
      {"firmware=256.0", "for firmware"},
      {"firmware=1.256", "for firmware"},
      {"firmware=1.2.3", "for firmware"},
      {"firmware=.1", "for firmware"},
      {"signal=pink", "for signal"},
      {"signal=Sine", "for signal"},
      {"tone=0", "for tone"},
      {"tone=-5", "for tone"},
      {"tone=nan", "for tone"},
      {"tone=inf", "for tone"},
      {"tone=1e999", "for tone"},
      {"tone=440Hz", "for tone"},
      {"amplitude=1.01", "for amplitude"},
      {"amplitude=-0.1", "for amplitude"},
      {"pace=fast", "for pace"},
      {"ring=1", "for ring"},
      {"ring=4097", "for ring"},
      {"ring=", "for ring"},
      {"state=", "for state"},
      {"trace=", "for trace"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(ParseSettings(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
    EXPECT_EQ(error.rfind("KVQUSB_SIMULATE: ", 0), 0u) << error;
  }
  EXPECT_FALSE(ParseSettings("gen=3", nullptr)) << "the error is optional";
}

// RegisterFromEnvironment reads the process's environment; each case sets
// and restores it.
class SimEnvironmentTest : public ::testing::Test {
 protected:
  SimEnvironmentTest() {
    const char *old = ::getenv("KVQUSB_SIMULATE");
    had_ = old != nullptr;
    if (had_) old_ = old;
    char dir[] = "/tmp/kvqusb-env-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  ~SimEnvironmentTest() override {
    if (had_) {
      ::setenv("KVQUSB_SIMULATE", old_.c_str(), 1);
    } else {
      ::unsetenv("KVQUSB_SIMULATE");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The paths a platform set up from the environment enumerates.
  std::vector<std::string> Cards(PosixPlatform &platform) {
    DeviceSet set = platform.OpenDeviceSet(CardInterfaceClass);
    std::vector<std::string> paths;
    DeviceInterface iface;
    for (uint32_t i = 0; platform.EnumDeviceInterface(set, CardInterfaceClass, i, &iface); ++i) {
      std::string path;
      platform.GetDeviceInterfacePath(set, iface, &path);
      paths.push_back(path);
    }
    platform.CloseDeviceSet(set);
    return paths;
  }

  VirtualClock clock_;
  bool had_ = false;
  std::string old_;
  std::string dir_;
};

TEST_F(SimEnvironmentTest, SettingDecidesWhetherACardIsPresented) {
  struct Case {
    const char *value;  // null: unset
    std::vector<std::string> cards;
  } cases[] = {
      {nullptr, {}},
      {"", {std::string("sim:0:") + kMatchSecondGeneration}},
      {"1", {std::string("sim:0:") + kMatchSecondGeneration}},
      {"gen=1", {std::string("sim:0:") + kMatchFirstGeneration}},
      {"gen=7", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("KVQUSB_SIMULATE", c.value, 1);
    } else {
      ::unsetenv("KVQUSB_SIMULATE");
    }
    PosixPlatform platform(clock_, std::make_shared<driver::UsbDeviceHost>(
        [this](driver::UsbDeviceHost &host) { sim::RegisterFromEnvironment(host, clock_); }),
        dir_);
    EXPECT_EQ(Cards(platform), c.cards);
  }
}

TEST_F(SimEnvironmentTest, TraceSettingAppendsToTheFile) {
  std::string trace = dir_ + "/trace";
  std::ofstream(trace) << "earlier line\n";
  ::setenv("KVQUSB_SIMULATE", ("trace=" + trace).c_str(), 1);
  {
    PosixPlatform platform(clock_, std::make_shared<driver::UsbDeviceHost>(
        [this](driver::UsbDeviceHost &host) { sim::RegisterFromEnvironment(host, clock_); }),
        dir_);
    std::string pipe = std::string("sim:0:") + kMatchSecondGeneration + "\\PIPE00";
    Handle handle = platform.CreateFile(pipe.c_str(), kFileAttributeNormal);
    ASSERT_NE(handle, nullptr);
    platform.CloseHandle(handle);
  }
  std::ifstream in(trace);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  EXPECT_EQ(first, "earlier line");
  EXPECT_EQ(second.rfind("open sim:0:", 0), 0u) << second;
  EXPECT_NE(second.find("\\PIPE00 ok 0x"), std::string::npos) << second;
  EXPECT_EQ(third.rfind("close 0x", 0), 0u) << third;
}

}  // namespace
}  // namespace kvq::testing
