#pragma once

// TGroupCommit lets many threads append entries to one file, each learning whether its own entry
// reached the file, without queueing one by one on the file. A thread stamps its entry under the
// queue lock (so the order of the stamps is the order of the entries), then either writes every
// entry queued so far in one go, when no write is running, or leaves its entry to the write that
// runs. Under load the entries of many threads share one open and one write; alone, a thread
// writes its own entry at once, as before.
//
// Queueing and waiting are two steps, so that a request can queue its line early, go on with
// its work while the line is written, and wait only before it answers (Enqueue, then Await).
// Submit is both at once.
//
// Who writes: a write, when it ends, hands the turn to a thread that waits for an entry still
// queued; with none waiting, the next thread that queues or waits writes. So no waiter depends
// on a thread that is busy elsewhere, and an entry that nobody waits for is written with the next
// one (or by the destructor of its owner, see Flush).
//
// A waiter sleeps on its own entry, not on the queue lock: at the end of a write every waiter of
// the batch is woken once and returns without taking the queue lock again. (A condition variable
// per entry rather than an atomic wait, which spins on yields first: with many more threads
// than cores that spinning was a sixth of the server's time.)
//
// One write runs at a time, so what the writing function keeps between writes (the current day,
// the last line of a chain) needs no lock of its own. The writing function must not throw; should
// it do so anyway, its entries count as not written and the exception reaches the thread that
// wrote.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ovix {

template <class TEntry>
class TGroupCommit {
 public:
  class TSlot {
   public:
    TEntry Entry;
    bool Written = false;  // set by the writing function

   private:
    friend class TGroupCommit;
    enum : int { kQueued, kDone, kTurn };
    // Read without a lock to see whether to sleep at all; changed under FWakeLock.
    std::atomic<int> FState{kQueued};
    bool FWaiting = false;  // under the queue lock: its owner sleeps until the state changes
    bool FTaken = false;    // under the queue lock: a turn has it in its batch
    std::mutex FWakeLock;
    std::condition_variable FWake;

    void Set(int AState) {
      {
        std::lock_guard lock(FWakeLock);
        FState.store(AState, std::memory_order_release);
      }
      FWake.notify_one();
    }
    void SleepWhileQueued() {
      if (SpinWhileQueued()) return;
      std::unique_lock lock(FWakeLock);
      FWake.wait(lock, [this] { return FState.load(std::memory_order_acquire) != kQueued; });
    }
    // A write takes some ten microseconds, less than a thread takes to fall asleep and be woken
    // again: a waiter first watches its state for a while, without a system call. One waiter of
    // each kind of entry watches at a time (none on fewer than four cores), so that waiters never
    // take the cores from the thread that writes or from threads with work: with three at a time,
    // at 64 connections a seventh of the server's time went into watching.
    bool SpinWhileQueued() {
      static const int kSpinners = std::thread::hardware_concurrency() >= 4 ? 1 : 0;
      static std::atomic<int> spinning{0};
      if (spinning.fetch_add(1, std::memory_order_relaxed) >= kSpinners) {
        spinning.fetch_sub(1, std::memory_order_relaxed);
        return false;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
      bool changed = false;
      for (unsigned i = 1;; ++i) {
        if (FState.load(std::memory_order_acquire) != kQueued) {
          changed = true;
          break;
        }
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      }
      spinning.fetch_sub(1, std::memory_order_relaxed);
      return changed;
    }
    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  };
  // Keeps an entry alive until it is written, whether or not its owner still waits for it.
  using TTicket = std::shared_ptr<TSlot>;

  // AStamp(TEntry&) runs under the queue lock; AWrite(const std::vector<TSlot*>&) gets the
  // queued entries in stamp order, on one thread at a time, outside the queue lock, and sets
  // Written on each. Returns Written of this entry.
  template <class FStamp, class FWrite>
  bool Submit(TEntry AEntry, FStamp&& AStamp, FWrite&& AWrite) {
    return Await(Enqueue(std::move(AEntry), AStamp, AWrite), AWrite);
  }

  // Queues the entry and returns at once, after writing the queue itself when no write runs.
  template <class FStamp, class FWrite>
  TTicket Enqueue(TEntry AEntry, FStamp&& AStamp, FWrite&& AWrite) {
    TTicket slot = std::make_shared<TSlot>();
    slot->Entry = std::move(AEntry);
    std::unique_lock lock(FLock);
    AStamp(slot->Entry);
    FQueue.push_back(slot);
    if (!FWriting) {
      FWriting = true;
      WriteTurn(lock, AWrite);
    }
    return slot;
  }

  // Waits until the entry is written (or its write failed), writing the queue when it is this
  // thread's turn. Returns Written of the entry.
  template <class FWrite>
  bool Await(const TTicket& ATicket, FWrite&& AWrite) {
    TSlot& slot = *ATicket;
    while (true) {
      const int state = slot.FState.load(std::memory_order_acquire);
      if (state == TSlot::kDone) return slot.Written;
      if (state == TSlot::kQueued) {
        std::unique_lock lock(FLock);
        if (slot.FState.load(std::memory_order_acquire) != TSlot::kQueued) continue;
        // Written, or being written, by a turn that has not said so yet: the next turn may have
        // begun meanwhile, and taking a turn now would only hold this entry's owner up.
        if (slot.FTaken) {
          lock.unlock();
          slot.SleepWhileQueued();
          continue;
        }
        if (FWriting) {
          slot.FWaiting = true;
          lock.unlock();
          slot.SleepWhileQueued();
          continue;
        }
        FWriting = true;
        WriteTurn(lock, AWrite);
        continue;
      }
      // The write that ended handed its turn on to this thread (FWriting stayed set).
      std::unique_lock lock(FLock);
      WriteTurn(lock, AWrite);
    }
  }

  // Writes whatever is still queued, when no write runs; for an owner that goes away.
  template <class FWrite>
  void Flush(FWrite&& AWrite) {
    std::unique_lock lock(FLock);
    if (FQueue.empty() || FWriting) return;
    FWriting = true;
    WriteTurn(lock, AWrite);
  }

  // Runs AWork while no write runs and none starts.
  template <class FWork>
  void Alone(FWork&& AWork) {
    std::unique_lock lock(FLock);
    ++FAloneWaiting;
    FIdle.wait(lock, [this] { return !FWriting; });
    --FAloneWaiting;
    FWriting = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      AWork();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    HandOn(lock);
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Entered with the lock held and the turn taken; returns with the lock released. Writes every
  // entry queued so far, hands the turn on, and wakes the entries' waiters.
  template <class FWrite>
  void WriteTurn(std::unique_lock<std::mutex>& ALock, FWrite& AWrite) {
    std::vector<TTicket> batch;
    batch.swap(FQueue);
    for (const TTicket& slot : batch) slot->FTaken = true;
    ALock.unlock();
    std::vector<TSlot*> slots;
    slots.reserve(batch.size());
    for (const TTicket& slot : batch) slots.push_back(slot.get());
    std::exception_ptr failure;
    try {
      AWrite(std::as_const(slots));
    } catch (...) {
      failure = std::current_exception();
      for (TSlot* slot : slots) slot->Written = false;
    }
    // The next turn begins before this batch's waiters are woken, one by one: that takes
    // longer than many a write. Each slot stays alive through its batch's ticket meanwhile.
    ALock.lock();
    HandOn(ALock);
    for (TSlot* slot : slots) slot->Set(TSlot::kDone);
    if (failure) std::rethrow_exception(failure);
  }

  // Entered with the lock held by the thread whose turn ends; returns with it released. The
  // turn goes to whoever waits in Alone, or else to the first waiter of an entry still queued
  // (which then writes everything queued meanwhile), or else to nobody.
  void HandOn(std::unique_lock<std::mutex>& ALock) {
    if (FAloneWaiting > 0) {
      FWriting = false;
      ALock.unlock();
      FIdle.notify_all();
      return;
    }
    TTicket next;
    for (const TTicket& slot : FQueue)
      if (slot->FWaiting) {
        next = slot;
        break;
      }
    if (!next) {
      FWriting = false;
      ALock.unlock();
      return;
    }
    next->FWaiting = false;
    ALock.unlock();
    next->Set(TSlot::kTurn);
  }

  std::mutex FLock;
  std::condition_variable FIdle;
  std::vector<TTicket> FQueue;  // under FLock
  bool FWriting = false;        // under FLock: a thread has the turn
  int FAloneWaiting = 0;        // under FLock
};

}  // namespace ovix
