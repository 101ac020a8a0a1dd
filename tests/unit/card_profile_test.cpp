// The card profiles' rules: the nearest achievable rate and the frequency to
// send for it (which the library's own divider rule must turn back into the
// same divider), the stream rate of the option bits, and the lookups.
#include "protocol/card_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <random>
#include <string>

#include "acquisition/parameters.h"
#include "protocol/build_constants.h"

namespace kvq {
namespace {

// Plain function calls check the rate arithmetic and the table lookups, with no library instance
// and no card. The rate tests give a request to nearest_rate and pass its send value on to
// ClockDivider, so the divider chosen and the divider that the sent frequency leads to are held
// together. The two profiles here are shared by those tests: kV1 divides a base clock, while kV2
// picks from a short list of rates. The stream tests take a frequency on through the option bits
// to the limits, and the lookups must lead back to the very row they started from.
const CardProfile &kV1 = ProfileOf(Generation::v1);
const CardProfile &kV2 = ProfileOf(Generation::v2);

TEST(NearestRate, EveryDividerSentAsItsRateComesBackAsThatDivider) {
  for (uint32_t d = kV1.rate.min_divider; d <= kV1.rate.max_divider; ++d) {
    const double rate = kV1.rate.base_clock_hz / d;
    const kvqusb::NearestRate n = kvqusb::nearest_rate(kV1, rate);
    ASSERT_EQ(n.divider, d);
    // Exact equality is fair here: achieved must be the same quotient of the same two doubles as
    // rate.
    ASSERT_EQ(n.achieved, rate);
    ASSERT_EQ(n.deviation, 0.0);
    ASSERT_EQ(ClockDivider(n.send), d) << "divider " << d;
  }
}

TEST(NearestRate, FirstGenerationRequestsLandOnTheNearestDivider) {
  struct Case {
    double request;
    uint32_t divider;          // the nearest one
    // 10 MHz / 333333 is 30.00003, which ClockDivider takes up to 31; 10 MHz / 44100 is 226.8,
    // where going up is also going to the nearest.
    uint32_t library_divider;  // what the library makes of the request itself
  } cases[] = {
      {333333, 30, 31},   // 333333.33 Hz, not 322580.6
      {48000, 208, 209},  // 48076.9 (+0.16 %), not 47846.9 (-0.32 %)
      {192000, 52, 53},   // 192307.7 (+0.16 %), not 188679.2 (-1.7 %)
      {44100, 227, 227},
      {1250, 8000, 8000},
      {500000, 20, 20},
      {490000, 20, 21},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    const kvqusb::NearestRate n = kvqusb::nearest_rate(kV1, c.request);
    EXPECT_TRUE(n.in_range);
    EXPECT_EQ(n.divider, c.divider);
    EXPECT_EQ(ClockDivider(c.request), c.library_divider);
    // In rows where the two divider columns differ, this can only hold if send is not the request
    // itself.
    EXPECT_EQ(ClockDivider(n.send), c.divider);
    EXPECT_EQ(n.achieved, kV1.rate.base_clock_hz / c.divider);
    EXPECT_DOUBLE_EQ(n.deviation, (n.achieved - c.request) / c.request);
  }
  // Divider 30 misses the request by about 1e-6 of it; divider 31 would miss by about 3e-2.
  EXPECT_LT(std::fabs(kvqusb::nearest_rate(kV1, 333333).deviation), 1e-5);
}

TEST(NearestRate, NoDividerIsNearerThanTheOneChosen) {
  // The fixed seed repeats the same requests in each run, so a failure can be reproduced.
  std::mt19937_64 random(25);
  std::uniform_real_distribution<double> uniform(kV1.rate.min_hz, kV1.rate.max_hz);
  for (int i = 0; i < 20000; ++i) {
    const double request = uniform(random);
    const kvqusb::NearestRate n = kvqusb::nearest_rate(kV1, request);
    ASSERT_EQ(ClockDivider(n.send), n.divider) << request;
    // The rate falls steadily as the divider grows, so a choice that beats both neighbours beats
    // all the others too.
    for (uint32_t d : {n.divider - 1, n.divider + 1, ClockDivider(request)}) {
      // At either end of the range one neighbour is not a divider the card can take.
      if (d < kV1.rate.min_divider || d > kV1.rate.max_divider) continue;
      ASSERT_LE(std::fabs(n.achieved - request),
                std::fabs(kV1.rate.base_clock_hz / d - request))
          << request << " with divider " << d;
    }
  }
}

TEST(NearestRate, OutsideTheRatesTheRequestGoesAsItIs) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const CardProfile &profile;
    double request;
    double achieved;  // the nearest rate all the same
  } cases[] = {
      {kV1, 1249.9, 1250},  {kV1, 600000, 500000}, {kV1, 0, 0},      {kV1, -5, 0},
      {kV1, kNaN, 0},       {kV2, 44100, 6e6},     {kV2, 25e6, 24e6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    const kvqusb::NearestRate n = kvqusb::nearest_rate(c.profile, c.request);
    EXPECT_FALSE(n.in_range);
    EXPECT_EQ(n.achieved, c.achieved);
    // NaN is unequal to itself, so EXPECT_EQ would fail even when it was passed through unchanged.
    if (std::isnan(c.request)) {
      EXPECT_TRUE(std::isnan(n.send));
    } else {
      EXPECT_EQ(n.send, c.request);
    }
  }
}

// A request between two listed rates still counts as in range, and divider 0 marks a rate that
// comes from the list. The midpoint of 6 and 12 MHz is 9 MHz, so 9000001 goes up to 12 MHz.
TEST(NearestRate, ListedRatesTakeTheNearestOfTheList) {
  struct Case {
    double request, achieved;
  } cases[] = {{6e6, 6e6}, {12e6, 12e6}, {24e6, 24e6}, {7e6, 6e6}, {9000001, 12e6}, {20e6, 24e6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    const kvqusb::NearestRate n = kvqusb::nearest_rate(kV2, c.request);
    EXPECT_TRUE(n.in_range);
    EXPECT_EQ(n.send, c.achieved);
    EXPECT_EQ(n.achieved, c.achieved);
    EXPECT_EQ(n.divider, 0u);
    EXPECT_TRUE(kvqusb::rate_in_range(kV2, n.send));
  }
}

// With both bits set the effects cancel: 24 MHz is halved to 12 and doubled back to 24.
TEST(StreamRate, TheOptionBitsHalveAndDouble) {
  constexpr uint8_t kHalf = kvqusb::kStreamFlagHalfRate;
  constexpr uint8_t kTwo = kvqusb::kStreamFlagTwoChannels;
  struct Case {
    const CardProfile &profile;
    double frequency;
    uint8_t flags;
    double stream;
  } cases[] = {
      {kV2, 24e6, 0, 24e6},           {kV2, 24e6, kHalf, 12e6},
      {kV2, 12e6, kTwo, 24e6},        {kV2, 24e6, kHalf | kTwo, 24e6},
      {kV2, 6e6, 0xF3, 6e6},          // bits the library does not read change nothing
      {kV1, 100000, kHalf | kTwo, 100000},  // the first generation has no such bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " flags " << int{c.flags});
    EXPECT_EQ(kvqusb::stream_rate(c.profile, c.frequency, c.flags), c.stream);
  }
  EXPECT_TRUE(kvqusb::stream_fits(kV2, kV2.max_stream_rate, 512, true));
  EXPECT_FALSE(kvqusb::stream_fits(kV2, 24e6, 512, true));
  // The first generation is bounded by the link's packets per second.
  EXPECT_TRUE(kvqusb::stream_fits(kV1, 999.0 * 100, 100, false));
  // The limit itself still fits: 999 packets of 100 give 99900, and 99901 is one too many. With
  // the last argument true the packet rate is eight times as high, 7992.
  EXPECT_FALSE(kvqusb::stream_fits(kV1, 999.0 * 100 + 1, 100, false));
  EXPECT_TRUE(kvqusb::stream_fits(kV1, 7992.0 * 100, 100, true));
}

TEST(CardProfiles, EachRowIsFoundByItsProductItsTextAndItsPath) {
  for (const CardProfile &p : kCardProfiles) {
    SCOPED_TRACE(p.name);
    // Comparing addresses rather than contents means that two rows sharing a key would fail for
    // the later one.
    EXPECT_EQ(kvqusb::profile_for(p.generation), &p);
    EXPECT_EQ(kvqusb::profile_for_product(p.product_id), &p);
    EXPECT_EQ(kvqusb::profile_for_driver_text(p.driver_text), &p);
    const std::string match = DeviceMatchOf(p).text;
    char expected[32];
    std::snprintf(expected, sizeof expected, "vid_%s&pid_%04x", CardVendorId,
                  static_cast<unsigned>(p.product_id));
    EXPECT_EQ(match, expected);
  }
  EXPECT_EQ(kvqusb::profile_for(Generation::unknown), nullptr);
  EXPECT_EQ(kvqusb::profile_for_product(0x00f2), nullptr);
  EXPECT_EQ(kvqusb::profile_for_driver_text("Windows driver of KVQ USB V1.x A/D card"), nullptr);
  EXPECT_EQ(kvqusb::profile_for_driver_text(nullptr), nullptr);
}

}  // namespace
}  // namespace kvq
