// The header's fetch loop on a scripted card and a virtual clock: the four
// outcomes, the stall rule and its one constant, and what ends run().
#include <kvqusb.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <system_error>
#include <vector>

namespace {

using kvqusb::Fetch;
using kvqusb::FetchLoop;

constexpr uint32_t kBuffer = 1000;
constexpr double kRate = 10000;  // a buffer every 0.1 s

// One answer: the virtual seconds the request takes, and the library's code.
struct Answer {
  double takes;
  int result;
};

struct ScriptedCard {
  std::vector<Answer> answers;
  std::size_t next = 0;
  double now = 0;

  Fetch Request(std::error_code &ec) {
    const Answer &a = answers.at(next++);
    now += a.takes;
    const Fetch outcome = FetchLoop::outcome_of(a.result);
    if (outcome == Fetch::failed) ec = kvqusb::to_error_code(a.result);
    return outcome;
  }
};

TEST(FetchLoop, TheLibrarysAnswersAreTheFourOutcomes) {
  struct Case {
    int result;
    Fetch outcome;
  } cases[] = {{ResOk, Fetch::filled},
               {ResBufferNotReady, Fetch::not_ready},
               {ResBufferOverwritten, Fetch::overwritten},
               {ResCardRemoved, Fetch::failed},
               {ResTransferNotStarted, Fetch::failed},
               {ResIoError, Fetch::failed},
               {200, Fetch::failed}};
  for (const Case &c : cases) EXPECT_EQ(FetchLoop::outcome_of(c.result), c.outcome) << c.result;
}

TEST(FetchLoop, TheStallLimitIsTheConstantPlusTwoBuffers) {
  EXPECT_EQ(kvqusb::kStallSeconds, 10.0);
  EXPECT_DOUBLE_EQ(kvqusb::stall_limit(kBuffer, kRate), 10.2);
  EXPECT_DOUBLE_EQ(kvqusb::stall_limit(0x100000, 6e6), 10.0 + 2.0 * 0x100000 / 6e6);
  EXPECT_EQ(kvqusb::stall_limit(kBuffer, 0), 10.0);  // no rate known: the constant alone
}

// Not-ready answers are waited out until the stall limit since the last
// buffer (or the start) has passed; a buffer starts the wait afresh.
TEST(FetchLoop, NotReadyBecomesAStallOnlyPastTheLimitSinceTheLastBuffer) {
  ScriptedCard card;
  FetchLoop loop(kBuffer, kRate, [&card] { return card.now; });
  auto ask = [&](double takes, int result, std::error_code &ec) {
    card.answers.push_back({takes, result});
    const double began = loop.now();
    return loop.take(card.Request(ec), began, ec);
  };
  std::error_code ec;
  EXPECT_EQ(ask(10.0, ResBufferNotReady, ec), Fetch::not_ready);  // 10 s < 10.2 s
  EXPECT_FALSE(ec);
  EXPECT_EQ(ask(0.1, ResOk, ec), Fetch::filled);  // 10.1 s: the wait starts afresh
  EXPECT_EQ(ask(10.2, ResBufferNotReady, ec), Fetch::not_ready);  // exactly the limit
  EXPECT_EQ(ask(0.01, ResBufferNotReady, ec), Fetch::failed);     // past it
  EXPECT_EQ(ec, kvqusb::errc::buffer_not_ready);
  const kvqusb::FetchCounts &c = loop.counts();
  EXPECT_EQ(c.buffers, 1u);
  EXPECT_EQ(c.samples, kBuffer);
  EXPECT_EQ(c.not_ready, 3u);
  EXPECT_DOUBLE_EQ(c.elapsed, 20.31);
}

struct CountingHooks : FetchLoop::Hooks {
  std::size_t keep_for = 1000;  // requests before keep_going() says no
  std::size_t stop_after_buffers = 1000;
  std::size_t asked = 0, buffers = 0, overwrites = 0, answers = 0;
  bool keep_going() { return asked++ < keep_for; }
  bool filled() { return ++buffers < stop_after_buffers; }
  void overwritten() { ++overwrites; }
  void answered() { ++answers; }
};

TEST(FetchLoop, RunEndsOnTheHooksWordAFailedRequestOrAStall) {
  struct Case {
    const char *what;
    std::vector<Answer> answers;
    std::size_t keep_for, stop_after_buffers;
    int error;  // 0: ended without one
    std::size_t buffers, overwrites, answers_seen;
  } cases[] = {
      {"keep_going says no", {{0.1, 0}, {0.1, 12}, {0.1, 0}}, 3, 1000, 0, 2, 1, 3},
      {"filled says no", {{0.1, 0}, {0.1, 0}, {0.1, 0}}, 1000, 2, 0, 2, 0, 1},
      {"card removed", {{0.1, 0}, {0.1, 17}, {0.1, ResCardRemoved}, {0.1, 0}}, 1000, 1000,
       ResCardRemoved, 1, 0, 2},
      {"stalled", {{0.1, 0}, {6, 17}, {6, 17}, {0.1, 0}}, 1000, 1000, ResBufferNotReady, 1, 0, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCard card{c.answers};
    FetchLoop loop(kBuffer, kRate, [&card] { return card.now; });
    CountingHooks hooks;
    hooks.keep_for = c.keep_for;
    hooks.stop_after_buffers = c.stop_after_buffers;
    const std::error_code ended =
        loop.run([&card](std::error_code &ec) { return card.Request(ec); }, hooks);
    EXPECT_EQ(ended.value(), c.error);
    if (c.error != 0) {
      EXPECT_EQ(&ended.category(), &kvqusb::category());
    }
    EXPECT_EQ(hooks.buffers, c.buffers);
    EXPECT_EQ(loop.counts().buffers, c.buffers);
    EXPECT_EQ(hooks.overwrites, c.overwrites);
    EXPECT_EQ(loop.counts().overwritten, c.overwrites);
    EXPECT_EQ(hooks.answers, c.answers_seen);
  }
}

}  // namespace
