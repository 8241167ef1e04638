// The per-address limit of refusals for want of a valid token, with a clock of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RefusalLimit.h"

namespace ovix {

namespace {

constexpr double kMillisecond = 1.0 / (24.0 * 60.0 * 60.0 * 1000.0);

using TVerdict = TRefusalLimit::TVerdict;

class TRefusalLimitTest : public ::testing::Test {
 protected:
  TVerdict Count(TRefusalLimit& ALimit, const std::string& AAddress, int* ARetryAfter = nullptr) {
    int retryAfter = -1;
    const TVerdict verdict = ALimit.Count(AAddress, retryAfter, FDue);
    if (ARetryAfter != nullptr) *ARetryAfter = retryAfter;
    return verdict;
  }

  double FNow = 45000.0;
  std::vector<TRefusalLimit::TSummary> FDue;
};

TEST_F(TRefusalLimitTest, WithinThenOneRecordedThenCountedUntilTheSecondEnds) {
  TRefusalLimit limit(3, [this] { return FNow; });
  for (int i = 0; i < 3; ++i) {
    int retryAfter = -1;
    EXPECT_EQ(Count(limit, "10.0.0.1", &retryAfter), TVerdict::Within) << i;
    EXPECT_EQ(retryAfter, 0);
  }
  int retryAfter = 0;
  EXPECT_EQ(Count(limit, "10.0.0.1", &retryAfter), TVerdict::FirstBeyond);
  EXPECT_EQ(retryAfter, 1);
  FNow += 999 * kMillisecond;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Count(limit, "10.0.0.1", &retryAfter), TVerdict::Beyond);
  EXPECT_EQ(retryAfter, 1);
  // Another address has a second of its own.
  EXPECT_EQ(Count(limit, "10.0.0.2"), TVerdict::Within);
  EXPECT_TRUE(FDue.empty());

  // The second is over: the next refusal starts a new one and hands the old one's count over.
  FNow += 1 * kMillisecond;
  EXPECT_EQ(Count(limit, "10.0.0.1"), TVerdict::Within);
  ASSERT_EQ(FDue.size(), 1u);
  EXPECT_EQ(FDue[0].Address, "10.0.0.1");
  EXPECT_EQ(FDue[0].Unrecorded, 5);
}

TEST_F(TRefusalLimitTest, EndedSecondsAreTakenAndForgotten) {
  TRefusalLimit limit(1, [this] { return FNow; });
  for (int i = 0; i < 4; ++i) Count(limit, "10.0.0.1");  // 1 within, 1 recorded, 2 counted
  Count(limit, "10.0.0.2");                              // within only: nothing to tell
  Count(limit, "10.0.0.3");
  Count(limit, "10.0.0.3");  // the first beyond has its own record
  FNow += 500 * kMillisecond;
  for (int i = 0; i < 3; ++i) Count(limit, "10.0.0.4");  // a second still running
  EXPECT_TRUE(limit.TakeEnded().empty());

  FNow += 500 * kMillisecond;
  const auto ended = limit.TakeEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Address, "10.0.0.1");
  EXPECT_EQ(ended[0].Unrecorded, 2);
  EXPECT_EQ(limit.AddressCount(), 1u);

  // A stop takes the running seconds too.
  const auto all = limit.TakeAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Address, "10.0.0.4");
  EXPECT_EQ(all[0].Unrecorded, 1);
  EXPECT_EQ(limit.AddressCount(), 0u);
  EXPECT_TRUE(FDue.empty());
}

TEST_F(TRefusalLimitTest, AClockSetBackEndsTheSecond) {
  TRefusalLimit limit(1, [this] { return FNow; });
  Count(limit, "10.0.0.1");
  EXPECT_EQ(Count(limit, "10.0.0.1"), TVerdict::FirstBeyond);
  FNow -= 3600 * 1000 * kMillisecond;
  EXPECT_EQ(Count(limit, "10.0.0.1"), TVerdict::Within);
}

TEST_F(TRefusalLimitTest, SwitchedOff) {
  for (const int perSecond : {0, -1}) {
    SCOPED_TRACE(perSecond);
    TRefusalLimit limit(perSecond, [this] { return FNow; });
    EXPECT_FALSE(limit.Enabled());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Count(limit, "10.0.0.1"), TVerdict::Within);
    EXPECT_EQ(limit.AddressCount(), 0u);
    EXPECT_TRUE(limit.TakeAll().empty());
  }
}

// More addresses in one second than the table holds: it stays bounded, and an address that
// makes room hands its count over instead of losing it.
TEST_F(TRefusalLimitTest, RemembersABoundedNumberOfAddresses) {
  TRefusalLimit limit(1, [this] { return FNow; });
  for (int i = 0; i < 5; ++i) Count(limit, "first");
  FNow += 1 * kMillisecond;
  for (std::size_t i = 0; i < TRefusalLimit::MaxAddresses; ++i)
    EXPECT_EQ(Count(limit, "a" + std::to_string(i)), TVerdict::Within);
  EXPECT_EQ(limit.AddressCount(), TRefusalLimit::MaxAddresses);
  ASSERT_EQ(FDue.size(), 1u);
  EXPECT_EQ(FDue[0].Address, "first");
  EXPECT_EQ(FDue[0].Unrecorded, 3);
}

}  // namespace

}  // namespace ovix
