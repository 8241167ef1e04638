#include "OrderedAppend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "LogTesting.h"
#include "Text.h"

namespace ovix {

namespace {

using TAppend = TOrderedAppend<int>;

struct TOutcome {
  std::string Text;
  bool Written = false;
};

// Entries "entry <n>\n" placed from several threads, n counting up under the lock, so the file
// must hold them in the order of n.
std::vector<TOutcome> AppendFromThreads(TAppend& AAppend, const std::string& AFile, int AThreads,
                                        int AEach) {
  std::mutex outcomesLock;
  std::vector<TOutcome> outcomes;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < AThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < AEach; ++i) {
        std::string text;
        const TAppend::TTicket ticket = AAppend.Place([&](TAppend::TPlacing& APlacing) {
          APlacing.Use(AFile);
          const int n = counter++;
          text = "entry " + std::to_string(n) + "\n";
          return APlacing.Place(text, n);
        });
        const bool written = AAppend.Complete(ticket).Written;
        std::lock_guard lock(outcomesLock);
        outcomes.push_back({text, written});
      }
    });
  for (std::thread& thread : threads) thread.join();
  return outcomes;
}

}  // namespace

TEST(OrderedAppendTest, EntriesOfManyThreadsAreAllInTheFileInTheOrderTheyWerePlaced) {
  const TTempDir folder("ordered");
  const std::string file = (folder.Path() / "a.log").string();
  TAppend append(TTrail::AuditFile, [](const int&, bool) { FAIL() << "nothing is lost"; });
  const std::vector<TOutcome> outcomes = AppendFromThreads(append, file, 8, 300);
  for (const TOutcome& outcome : outcomes) EXPECT_TRUE(outcome.Written) << outcome.Text;
  const std::vector<std::string> lines = SplitLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 8u * 300u);
  for (std::size_t n = 0; n < lines.size(); ++n) EXPECT_EQ(lines[n], "entry " + std::to_string(n));
}

#ifndef _WIN32
TEST(OrderedAppendTest, ALostEntryIsCutBackWithTheOwnersStateAndTheNextGoesWhereItBegan) {
  const TTempDir folder("ordered");
  const std::string file = (folder.Path() / "a.log").string();
  std::vector<std::pair<int, bool>> rewinds;
  TAppend append(TTrail::AuditFile,
                 [&rewinds](const int& AState, bool ACut) { rewinds.emplace_back(AState, ACut); });
  const auto write = [&](const std::string& AText, int AState) {
    return append.Complete(append.Place([&](TAppend::TPlacing& APlacing) {
      APlacing.Use(file);
      return APlacing.Place(AText, AState);
    }));
  };
  TFileSizeLimit limit(12);
  EXPECT_TRUE(write("aaaa\n", 1).Written);
  EXPECT_TRUE(write("bbbb\n", 2).Written);
  // Two bytes of this one fit: they are taken back.
  const TAppend::TResult lost = write("cccccccc\n", 3);
  EXPECT_FALSE(lost.Written);
  EXPECT_FALSE(lost.Failure.empty());
  EXPECT_EQ(ReadFile(file), "aaaa\nbbbb\n");
  ASSERT_EQ(rewinds.size(), 1u);
  EXPECT_EQ(rewinds[0], std::make_pair(3, true));
  limit.Set(RLIM_INFINITY);
  EXPECT_TRUE(write("dddd\n", 4).Written);
  EXPECT_EQ(ReadFile(file), "aaaa\nbbbb\ndddd\n");
}

// Fails every write of a text that says so, and only those.
class TFailingFile : public TPositionalFile {
 public:
  int WriteAt(std::string_view AText, std::uintmax_t AOffset) const {
    if (AText.find("FAIL") != std::string_view::npos) return EIO;
    return TPositionalFile::WriteAt(AText, AOffset);
  }
};

TEST(OrderedAppendTest, AnEntryWrittenAfterALostOneIsLostWithItAndCutBack) {
  const TTempDir folder("ordered");
  const std::string file = (folder.Path() / "a.log").string();
  std::vector<std::pair<int, bool>> rewinds;
  TOrderedAppend<int, TFailingFile> append(
      TTrail::AuditFile, [&](const int& AState, bool ACut) { rewinds.emplace_back(AState, ACut); });
  using TTicket = TOrderedAppend<int, TFailingFile>::TTicket;
  std::vector<TTicket> tickets;
  append.Place([&](auto& APlacing) {
    APlacing.Use(file);
    tickets.push_back(APlacing.Place("first\n", 1));
    tickets.push_back(APlacing.Place("FAIL\n", 2));
    tickets.push_back(APlacing.Place("third\n", 3));
    return 0;
  });
  // The third is in the file before the second has failed.
  append.Write(tickets[2]);
  append.Write(tickets[0]);
  append.Write(tickets[1]);
  EXPECT_TRUE(append.Await(tickets[0]).Written);
  EXPECT_FALSE(append.Await(tickets[1]).Written);
  const auto third = append.Await(tickets[2]);
  EXPECT_FALSE(third.Written);
  EXPECT_FALSE(third.Failure.empty());
  EXPECT_EQ(ReadFile(file), "first\n");
  EXPECT_EQ(rewinds, (std::vector<std::pair<int, bool>>{{2, true}}));
  EXPECT_TRUE(append
                  .Complete(append.Place([&](auto& APlacing) {
                    APlacing.Use(file);
                    return APlacing.Place("fourth\n", 4);
                  }))
                  .Written);
  EXPECT_EQ(ReadFile(file), "first\nfourth\n");
}

// Whatever the order in which threads end their writes around a loss: every entry said to be
// written is in the file, whole, and no entry said to be lost is.
TEST(OrderedAppendTest, AroundALossOfManyThreadsTheFileHoldsExactlyTheEntriesSaidToBeWritten) {
  const TTempDir folder("ordered");
  const std::string file = (folder.Path() / "a.log").string();
  std::atomic<int> rewinds{0};
  TAppend append(TTrail::AuditFile, [&rewinds](const int&, bool ACut) {
    EXPECT_TRUE(ACut);
    ++rewinds;
  });
  std::vector<TOutcome> outcomes;
  {
    const TFileSizeLimit limit(3000);  // a little over 250 of the 400 entries
    outcomes = AppendFromThreads(append, file, 4, 100);
  }
  const std::string content = ReadFile(file);
  EXPECT_LE(content.size(), 3000u);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  const std::vector<std::string> lines = SplitLines(content);
  const std::set<std::string> inFile(lines.begin(), lines.end());
  EXPECT_EQ(inFile.size(), lines.size());
  std::size_t written = 0;
  for (const TOutcome& outcome : outcomes) {
    const std::string line = outcome.Text.substr(0, outcome.Text.size() - 1);
    EXPECT_EQ(inFile.count(line), outcome.Written ? 1u : 0u) << line;
    written += outcome.Written ? 1 : 0;
  }
  EXPECT_EQ(written, lines.size());
  EXPECT_GT(written, 200u);
  EXPECT_LT(written, 400u);
  EXPECT_GE(rewinds.load(), 1);
}
#endif

}  // namespace ovix
