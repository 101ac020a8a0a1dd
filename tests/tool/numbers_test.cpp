// The tool's numbers: counts, quantities and durations as people write
// them, and everything that is no such number refused.
#include "numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kvqtool {
namespace {

// Each row pairs a text with the count it must give, and the exact comparison covers value and
// refusal alike. A prefix or exponent may follow a fraction only if the product is whole: 1.5Ki is
// 1.5 x 1024 = 1536, while 2.5001k would be 2500.1 and is refused.
TEST(NumbersTest, CountsAsPeopleWriteThem) {
  const struct {
    const char *text;
    // nullopt stands for a refusal, which keeps it apart from the valid count 0 that "0" and "0.0"
    // give.
    std::optional<uint64_t> value;
  } cases[] = {
      {"24000000", 24000000},
      {"24M", 24000000},
      {"12M", 12000000},
      {"2.5k", 2500},
      {"2.5K", 2500},
      {"1e6", 1000000},
      {"1E6", 1000000},
      {"1.5e3", 1500},
      {"1Mi", 1048576},
      {"1.5Ki", 1536},
      {"2Gi", 2147483648ull},
      {"0x100000", 1048576},
      {"007", 7},
      {"0", 0},
      {"0.0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one beyond 64 bits
      {"18446744073709551615k", std::nullopt},
      {"1e20", std::nullopt},
      {"1.5", std::nullopt},  // not whole
      {"2.5001k", std::nullopt},
      {"1.0001Ki", std::nullopt},
      {"1e-1", std::nullopt},
      {"1e3k", std::nullopt},  // an exponent and a prefix
      {"1m", std::nullopt},    // milli is no count
      {"1x", std::nullopt},
      {"k", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e99999", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x", std::nullopt},
      {"0x1g", std::nullopt},
  };
  // The quotes in the message make an empty text or a stray blank visible when a row fails.
  for (const auto &c : cases) {
    EXPECT_EQ(ParseCount(c.text), c.value) << "'" << c.text << "'";
  }
}

// Unlike a count, a quantity may keep its fraction. The doubles are compared exactly, so 44.1k has
// to come out as 44100 itself and not as a neighbouring value.
TEST(NumbersTest, QuantitiesAreRealsWithPrefixes) {
  const struct {
    const char *text;
    std::optional<double> value;
  } cases[] = {
      {"44100", 44100},       {"44.1k", 44100},      {"12M", 12e6},      {"24000000", 24e6},
      {"1e6", 1e6},           {"2.5", 2.5},          {".5k", 500},       {"333333.3333", 333333.3333},
      {"0x10", 16},           {"1.2G", 1.2e9},       {"1e3M", std::nullopt},
      {"12m", std::nullopt},  {"inf", std::nullopt}, {"nan", std::nullopt},
      {"-5", std::nullopt},   {"1e400", std::nullopt}, {"", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ParseReal(c.text), c.value) << "'" << c.text << "'";
  }
  // The prefix is applied in decimal, not by a rounding multiplication.
  EXPECT_EQ(ParseReal("0.1k"), 100.0);
  // Both spellings must end in the same double. The table above already holds 44.1k to 44100, so
  // this equality cannot come from two refusals.
  EXPECT_EQ(ParseReal("4.41e4"), ParseReal("44.1k"));
}

// Case decides the meaning here: 2m is two minutes, 120 s, while 2M is refused. An exponent works
// only without a unit, so 1e-3 is 0.001 s but 1e3s is refused.
TEST(NumbersTest, DurationsInSecondsOrWithAUnit) {
  const struct {
    const char *text;
    std::optional<double> seconds;
  } cases[] = {
      {"1.5", 1.5},          {"90s", 90},          {"2m", 120},          {"2min", 120},
      {"1h", 3600},          {"250ms", 0.25},      {"1e-3", 0.001},      {"0.01", 0.01},
      {"1e3s", std::nullopt}, {"2M", std::nullopt}, {"5d", std::nullopt}, {"s", std::nullopt},
      {"-1s", std::nullopt},  {"", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.seconds) << "'" << c.text << "'";
  }
}

// This parser is narrower than ParseCount: hexadecimal is still read, but forms such as 1k and 1e2
// are refused.
TEST(NumbersTest, PlainWholeNumbersTakeNoPrefix) {
  EXPECT_EQ(ParseUnsigned("255"), 255u);
  EXPECT_EQ(ParseUnsigned("0xff"), 255u);
  EXPECT_EQ(ParseUnsigned("1k"), std::nullopt);
  EXPECT_EQ(ParseUnsigned("1e2"), std::nullopt);
}

TEST(NumbersTest, RangeErrorsNameTheOptionAndTheRange) {
  EXPECT_EQ(CountInRange("--buffer", "1Mi", 1, 2097152), 1048576u);
  try {
    CountInRange("--buffer", "4Mi", 1, 2097152);
    // Reached only when nothing was thrown; without it an accepted 4Mi (4194304, twice the upper
    // bound) would pass unnoticed.
    FAIL() << "4Mi accepted";
  } catch (const CLI::ValidationError &e) {
    // The message has to quote the text as typed, not its value 4194304, along with both bounds.
    EXPECT_NE(std::string(e.what()).find("'4Mi' is not a whole number from 1 to 2097152"),
              std::string::npos)
        << e.what();
  }
  // Zero lies below the lower bound of 1e-6, and 25M below exceeds 24e6. The last check shows that
  // the upper bound itself is accepted.
  EXPECT_THROW(DurationInRange("--time", "0", 1e-6, 1e9), CLI::ValidationError);
  EXPECT_THROW(RealInRange("--rate", "25M", 1250, 24e6), CLI::ValidationError);
  EXPECT_EQ(RealInRange("--rate", "24M", 1250, 24e6), 24e6);
}

}  // namespace
}  // namespace kvqtool
