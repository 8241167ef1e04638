#include "GroupCommit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ovix {

namespace {

using TQueue = TGroupCommit<int>;

// A write that can be held until the test lets it go, so that entries queue up behind it.
class THeldWrite {
 public:
  // Records the batch and sets the results before it blocks, so a test can see which entries a
  // write took while that write is still running. The wait gives FLock up, which lets the other
  // methods in meanwhile.
  void operator()(const std::vector<TQueue::TSlot*>& ABatch) {
    std::unique_lock lock(FLock);
    std::vector<int> entries;
    for (TQueue::TSlot* slot : ABatch) {
      entries.push_back(slot->Entry);
      slot->Written = slot->Entry % 2 == 0;  // odd entries "fail"
    }
    FBatches.push_back(entries);
    FStarted.notify_all();
    FRelease.wait(lock, [this] { return FReleased; });
  }
  // Counts batches that have started, finished or not, since the last one was started by the time
  // this returns.
  void WaitForBatches(std::size_t ACount) {
    std::unique_lock lock(FLock);
    FStarted.wait(lock, [&] { return FBatches.size() >= ACount; });
  }
  // FReleased is never set back, so one call also lets every later batch pass without blocking.
  void Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
    FRelease.notify_all();
  }
  std::vector<std::vector<int>> Batches() {
    std::lock_guard lock(FLock);
    return FBatches;
  }

 private:
  std::mutex FLock;
  std::condition_variable FStarted;
  std::condition_variable FRelease;
  bool FReleased = false;
  std::vector<std::vector<int>> FBatches;
};

}  // namespace

TEST(GroupCommitTest, EntriesThatCameDuringAWriteAreWrittenTogetherInStampOrder) {
  TQueue queue;
  THeldWrite write;
  std::atomic<int> stamps{0};
  // Hands out 0, 1, 2 and so on, replacing the 0 given to Submit. The first thread is sure of
  // stamp 0 because the others start only after its write has begun.
  const auto stamp = [&stamps](int& AEntry) { AEntry = stamps.fetch_add(1); };
  const auto submit = [&] { return queue.Submit(0, stamp, [&](const auto& b) { write(b); }); };

  std::vector<int> results(6, -1);
  std::thread first([&] { results[0] = submit(); });
  write.WaitForBatches(1);  // the first write holds the turn
  std::vector<std::thread> others;
  for (int i = 1; i < 6; ++i)
    others.emplace_back([&results, &submit, i] { results[i] = submit(); });
  while (stamps.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // With all six stamps given out, the five later entries can go into one batch. An earlier
  // release could let a slow thread miss it and cause a third write.
  write.Release();
  first.join();
  for (std::thread& thread : others) thread.join();

  const std::vector<std::vector<int>> batches = write.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<int>({0}));
  EXPECT_EQ(batches[1], std::vector<int>({1, 2, 3, 4, 5}));
  // Each thread learns the fate of its own entry, not of the batch's first one.
  int even = 0, odd = 0;
  // Which thread drew which of the stamps 1 to 5 is left to chance, so only totals are compared:
  // 0, 2 and 4 succeed, 1, 3 and 5 do not. A result still at -1 would count as odd.
  for (int result : results) (result == 1 ? even : odd) += 1;
  EXPECT_EQ(even, 3);
  EXPECT_EQ(odd, 3);
}

TEST(GroupCommitTest, AnEntryNobodyWaitsForNeitherHoldsUpTheOthersNorIsLeftBehind) {
  TQueue queue;
  THeldWrite write;
  const auto writeFn = [&](const auto& ABatch) { write(ABatch); };
  std::atomic<int> stamps{0};
  // Doubling keeps the entries even (0, 2, 4), so THeldWrite marks each of them as written.
  const auto stamp = [&stamps](int& AEntry) { AEntry = 2 * stamps.fetch_add(1); };

  std::thread first([&] { EXPECT_TRUE(queue.Submit(0, stamp, writeFn)); });
  write.WaitForBatches(1);
  // Queued during the write by a thread that goes on with other work and never waits.
  const TQueue::TTicket unwaited = queue.Enqueue(0, stamp, writeFn);
  bool waitedResult = false;
  std::thread waiter([&] { waitedResult = queue.Submit(0, stamp, writeFn); });
  while (stamps.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  write.Release();
  // The waiter gets the turn although the unwaited entry is first in the queue, and writes both.
  waiter.join();
  first.join();
  EXPECT_TRUE(waitedResult);
  const std::vector<std::vector<int>> batches = write.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], std::vector<int>({2, 4}));
  EXPECT_TRUE(unwaited->Written);
  // Waiting for an entry that another thread has already written must still give its result.
  EXPECT_TRUE(queue.Await(unwaited, writeFn));

  // An entry queued during a write that nobody waits for stays queued when that write ends;
  // Flush (its owner going away) writes it.
  TQueue left;
  // A fresh held write is needed because the one above has been released and would no longer
  // block.
  THeldWrite leftWrite;
  const auto leftFn = [&](const auto& ABatch) { leftWrite(ABatch); };
  std::thread holder([&] { left.Submit(0, stamp, leftFn); });
  leftWrite.WaitForBatches(1);
  const TQueue::TTicket leftOver = left.Enqueue(0, stamp, leftFn);
  leftWrite.Release();
  holder.join();
  EXPECT_EQ(leftWrite.Batches().size(), 1u);
  // The write was released before, so Flush runs through on this thread without blocking.
  left.Flush(leftFn);
  ASSERT_EQ(leftWrite.Batches().size(), 2u);
  EXPECT_EQ(leftWrite.Batches()[1], std::vector<int>({leftOver->Entry}));
}

TEST(GroupCommitTest, AFailingWriteReachesItsWriterAndCountsAsNotWrittenForTheOthers) {
  TQueue queue;
  std::mutex lock;
  std::condition_variable started;
  bool inFirst = false, release = false;
  std::atomic<int> queued{0};
  const auto stamp = [&queued](int& AEntry) { AEntry = queued.fetch_add(1); };
  const auto write = [&](const std::vector<TQueue::TSlot*>& ABatch) {
    // The marks are set before the throw on purpose of the check: the waiting threads must get
    // false although their slots already say true.
    for (TQueue::TSlot* slot : ABatch) slot->Written = true;
    if (ABatch.front()->Entry != 0) throw std::runtime_error("disk gone");
    std::unique_lock held(lock);
    inFirst = true;
    started.notify_all();
    // One condition variable serves both directions, inFirst towards the test and release towards
    // the write. Each side has its own predicate, so a wake-up meant for the other does no harm.
    started.wait(held, [&] { return release; });
  };

  std::thread first([&] { EXPECT_TRUE(queue.Submit(0, stamp, write)); });
  {
    std::unique_lock held(lock);
    started.wait(held, [&] { return inFirst; });
  }
  std::atomic<int> thrown{0}, notWritten{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i)
    others.emplace_back([&] {
      try {
        // The four entries share one failing batch. The thread that ran the write gets the
        // exception and the other three get false, which gives the totals 1 and 3 below.
        if (!queue.Submit(0, stamp, write)) ++notWritten;
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    });
  while (queued.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard held(lock);
    release = true;
  }
  started.notify_all();
  first.join();
  for (std::thread& thread : others) thread.join();
  EXPECT_EQ(thrown.load(), 1);
  EXPECT_EQ(notWritten.load(), 3);

  // The queue goes on working after the failure.
  EXPECT_TRUE(queue.Submit(
      0, [](int& AEntry) { AEntry = 0; },
      [](const auto& ABatch) { ABatch.front()->Written = true; }));
}

// Also: a thread whose entry a write has taken waits for that write to say so, and does not take
// turns of its own meanwhile (empty ones, or ones that hold up its answer with others' entries).
TEST(GroupCommitTest, AloneWaitsForTheRunningWriteAndManyWritersAllFinish) {
  TQueue queue;
  std::atomic<bool> writing{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> written{0};
  std::atomic<int> emptyTurns{0};
  const auto write = [&](const std::vector<TQueue::TSlot*>& ABatch) {
    if (ABatch.empty()) ++emptyTurns;
    if (writing.exchange(true)) ++overlaps;
    for (TQueue::TSlot* slot : ABatch) slot->Written = true;
    written += static_cast<int>(ABatch.size());
    writing = false;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        EXPECT_TRUE(queue.Submit(
            0, [](int&) {}, write));
    });
  for (int i = 0; i < 50; ++i)
    queue.Alone([&] {
      if (writing.exchange(true)) ++overlaps;
      writing = false;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 8 * 500);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(emptyTurns.load(), 0);
}

}  // namespace ovix
