// Listing the cards and choosing one, on simulated cards: what each card
// says of itself, that a choice is never answered by another card, and that
// listing leaves the library's own state as it was.
#include "maintenance/card_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "acquisition/optimal_parameters.h"
#include "acquisition/parameters.h"
#include "maintenance/identity.h"
#include "protocol/system_errors.h"
#include "support/sim_fixture.h"

namespace kvq {
namespace {

using ::kvq::testing::SimTest;

// The product id in a path goes with the generation handed to Card: pid_00f1 with 1, pid_00f3 with
// 2. Keep the two in step when adding cards.
constexpr char kV1Path[] = "sim:0:vid_fff0&pid_00f1";
constexpr char kV2Path[] = "sim:1:vid_fff0&pid_00f3";

class CardListTest : public SimTest {
 protected:
  // Only second-generation cards get a high-speed link, which is what the HighSpeed checks rely
  // on. The returned reference lets a test unplug the card or make its opens fail.
  sim::SimulatedCard &Card(int generation, uint32_t serial, const char *path) {
    sim::CardSettings settings;
    settings.generation = generation;
    settings.serial = serial;
    settings.high_speed = generation == 2;
    return AddCard(settings, path);
  }
  std::vector<KvqCardEntry> List(uint32_t capacity = 8, uint32_t *count_out = nullptr) {
    std::vector<KvqCardEntry> entries(capacity);
    // Starts at a value that no test expects, so a ListCards that left the count unwritten would
    // be noticed.
    uint32_t count = 99;
    EXPECT_EQ(ListCards(*lib_, entries.data(), capacity, &count), ResOk);
    if (count_out != nullptr) *count_out = count;
    // The count may exceed the room given: with two cards and a capacity of 1, one entry is kept.
    // Taking the smaller number keeps the vector from growing blank entries.
    entries.resize(std::min(count, capacity));
    return entries;
  }
  // The serial number KVQUSB_InitCard locates, or the failure.
  std::string Located() {
    // This really runs InitCard, so unlike List it changes the library's state; the
    // SecondGeneration checks depend on that. Success and failure share one string form, such as
    // "serial 22" or "code 1".
    CardRecord record{};
    ResultCode r = InitCard(*lib_, &record);
    return r == ResOk ? "serial " + std::to_string(record.SerialNumber) : "code " + std::to_string(r);
  }
};

TEST_F(CardListTest, ListsEveryCardWithWhatItSaysAndTouchesNoState) {
  Card(1, 11, kV1Path);
  Card(2, 22, kV2Path);
  uint32_t count = 0;
  std::vector<KvqCardEntry> cards = List(8, &count);
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(cards[0].Path, kV1Path);
  EXPECT_EQ(cards[0].Generation, 1);
  EXPECT_EQ(cards[0].State, KvqCardUsable);
  EXPECT_EQ(cards[0].SerialNumber, 11u);
  EXPECT_EQ(cards[0].HighSpeed, 0);
  EXPECT_EQ(cards[0].FirmwareVersion, 0x01000000u);
  EXPECT_STREQ(cards[0].Why, "");
  EXPECT_STREQ(cards[1].Path, kV2Path);
  EXPECT_EQ(cards[1].Generation, 2);
  EXPECT_EQ(cards[1].SerialNumber, 22u);
  EXPECT_EQ(cards[1].HighSpeed, 1);
  // Nothing located, nothing left open.
  EXPECT_FALSE(state().CardFound);
  EXPECT_FALSE(state().PipesOpen);
  ExpectInvariants();

  // Less room than cards: the count says how many there are.
  cards = List(1, &count);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_STREQ(cards[0].Path, kV1Path);
  // No array with a capacity of zero is a valid way to ask for the count alone. A null array with
  // room claimed is refused, and so is a missing count.
  EXPECT_EQ(ListCards(*lib_, nullptr, 0, &count), ResOk);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ListCards(*lib_, nullptr, 1, &count), ResBadParameter);
  KvqCardEntry one{};
  EXPECT_EQ(ListCards(*lib_, &one, 1, nullptr), ResBadParameter);
}

// What the open of an unusable card failed with decides what the listing
// says of it.
struct UnusableCase {
  uint32_t error;
  uint8_t state;
  const char *why;
};

class CardListUnusable : public CardListTest,
                         public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(CardListUnusable, SaysWhyAndStillListsTheOthers) {
  const UnusableCase &c = GetParam();
  // Only the first card's opens fail; the second has to be listed in full all the same.
  Card(1, 11, kV1Path).FailOpen("*", c.error, 100);
  Card(2, 22, kV2Path);
  std::vector<KvqCardEntry> cards = List();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].State, c.state);
  // The serial number stays zero for a card that could not be opened.
  EXPECT_EQ(cards[0].SerialNumber, 0u);
  // A substring match, so the text may say more than the table's phrase.
  EXPECT_NE(std::string(cards[0].Why).find(c.why), std::string::npos) << cards[0].Why;
  EXPECT_EQ(cards[1].State, KvqCardUsable);
  EXPECT_EQ(cards[1].SerialNumber, 22u);
  ExpectInvariants();
}

// The first two errors are told by a phrase of their own, while the third carries the library's
// message and code for the failure.
INSTANTIATE_TEST_SUITE_P(
    Errors, CardListUnusable,
    ::testing::Values(UnusableCase{kErrorAccessDenied, KvqCardNoAccess, "may not open it"},
                      UnusableCase{kErrorBusy, KvqCardBusy, "another program"},
                      UnusableCase{kErrorIoDevice, KvqCardNoAnswer,
                                   "did not answer: KVQ USB A/D card removed! (code 6)"}));

TEST_F(CardListTest, AChoiceIsTheOnlyCardLocatedUntilItIsUndone) {
  sim::SimulatedCard &v1 = Card(1, 11, kV1Path);
  Card(2, 22, kV2Path);
  EXPECT_EQ(Located(), "serial 11") << "no choice: the first generation wins";

  EXPECT_EQ(ChooseCard(*lib_, kV2Path), ResOk);
  EXPECT_EQ(Located(), "serial 22");
  EXPECT_TRUE(state().SecondGeneration);
  EXPECT_EQ(ChooseCardBySerial(*lib_, 11), ResOk);
  EXPECT_EQ(Located(), "serial 11");
  EXPECT_FALSE(state().SecondGeneration);

  // Gone: the choice stays and nothing else answers for it.
  v1.Unplug();
  // Choosing an absent card reports the failure but still holds as the choice: serial 22 is
  // plugged in, yet InitCard answers code 1.
  EXPECT_EQ(ChooseCardBySerial(*lib_, 11), ResNotConnected);
  EXPECT_EQ(Located(), "code 1");
  EXPECT_EQ(ChooseCard(*lib_, kV1Path), ResNotConnected);
  EXPECT_EQ(Located(), "code 1");
  v1.Replug();
  // No new choice was made after the replug; the standing one finds its card again.
  EXPECT_EQ(Located(), "serial 11");

  // A well-formed path with no card behind it acts like an unplugged card: it becomes the choice,
  // and nothing is located although both cards are present.
  EXPECT_EQ(ChooseCard(*lib_, "sim:7:vid_fff0&pid_00f3"), ResNotConnected);
  EXPECT_EQ(Located(), "code 1");
  EXPECT_EQ(ChooseCard(*lib_, "not a card"), ResBadParameter);
  // The ids at the end are well formed, but 300 characters precede them, 317 in all, and the path
  // is refused as a bad parameter.
  EXPECT_EQ(ChooseCard(*lib_, std::string(300, 'x').append("vid_fff0&pid_00f3").c_str()),
            ResBadParameter);
  // Null undoes the choice, and the first generation wins again.
  EXPECT_EQ(ChooseCard(*lib_, nullptr), ResOk);
  EXPECT_EQ(Located(), "serial 11");
  ExpectInvariants();
}

TEST_F(CardListTest, TwoCardsOfOneGenerationAreToldApartByTheirSerials) {
  Card(2, 5, "sim:0:vid_fff0&pid_00f3");
  Card(2, 6, "sim:1:vid_fff0&pid_00f3");
  // Going back and forth shows that the serial decides, not the order of the cards or the choice
  // before.
  for (uint32_t serial : {6u, 5u, 6u}) {
    EXPECT_EQ(ChooseCardBySerial(*lib_, serial), ResOk);
    EXPECT_EQ(Located(), "serial " + std::to_string(serial));
  }
  // Serial 6 was the last choice and its card is still there, yet nothing is located afterwards:
  // the failed choice has replaced it.
  EXPECT_EQ(ChooseCardBySerial(*lib_, 7), ResNotConnected);
  EXPECT_EQ(Located(), "code 1");
}

TEST_F(CardListTest, DuringAnAcquisitionItsCardIsNotAskedAndTheChoiceWaits) {
  Card(1, 11, kV1Path);
  Card(2, 22, kV2Path);
  // The run goes on the second card, so the first one is free to be asked while listing.
  ASSERT_EQ(ChooseCard(*lib_, kV2Path), ResOk);
  CardRecord record{};
  ASSERT_EQ(InitCard(*lib_, &record), ResOk);
  record.FrameLength = 1;
  ASSERT_EQ(SetOptimalAcqParameters(*lib_, &record), ResOk);
  ASSERT_EQ(SetParameters(*lib_, &record), ResOk);
  ASSERT_EQ(StartAcquisition(*lib_, &record), ResOk);

  std::vector<KvqCardEntry> cards = List();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].State, KvqCardUsable);
  // The card in use is reported as open here instead of being opened a second time.
  EXPECT_EQ(cards[1].State, KvqCardOpenHere);
  EXPECT_TRUE(state().Acquiring) << "listing leaves the run alone";
  // Refused by path and by serial alike, even though the card asked for is not the one running.
  EXPECT_EQ(ChooseCard(*lib_, kV1Path), ResTransferStarted);
  EXPECT_EQ(ChooseCardBySerial(*lib_, 11), ResTransferStarted);
  // The stop succeeds, so neither the listing nor the refused choices ended the run.
  EXPECT_EQ(StopAcquisition(*lib_, &record), ResOk);
  ExpectInvariants();
}

}  // namespace
}  // namespace kvq
