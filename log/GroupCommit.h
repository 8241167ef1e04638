#pragma once

// TGroupCommit lets many threads append entries to one file, each learning whether its own entry
// reached the file, without queueing one by one on the file. A thread stamps its entry under the
// queue lock (so the order of the stamps is the order of the entries), then either writes every
// entry queued so far in one go, when no write is running, or waits for the write that takes its
// entry. Under load the entries of many threads share one open and one write; alone, a thread
// writes its own entry at once, as before.
//
// One write runs at a time, so what the writing function keeps between writes (the current day,
// the last line of a chain) needs no lock of its own. The writing function must not throw; should
// it do so anyway, its entries count as not written and the exception reaches the thread that
// wrote.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace ovix {

template <class TEntry>
class TGroupCommit {
 public:
  struct TSlot {
    TEntry Entry;
    bool Written = false;  // set by the writing function
    bool Done = false;
    // Each waiter is woken on its own: once when its entry is written, or when it is first in
    // the queue as a write ends. Waking all waiters at every write made them queue on the lock.
    std::condition_variable Wake;
  };

  // AStamp(TEntry&) runs under the queue lock; AWrite(const std::vector<TSlot*>&) gets the
  // queued entries in stamp order, on one thread at a time, outside the queue lock, and sets
  // Written on each. Returns Written of this entry.
  template <class FStamp, class FWrite>
  bool Submit(TEntry AEntry, FStamp&& AStamp, FWrite&& AWrite) {
    TSlot slot;
    slot.Entry = std::move(AEntry);
    std::unique_lock lock(FLock);
    AStamp(slot.Entry);
    FQueue.push_back(&slot);
    while (!slot.Done) {
      if (FWriting) {
        slot.Wake.wait(lock);
        continue;
      }
      FWriting = true;
      std::vector<TSlot*> batch;
      batch.swap(FQueue);
      lock.unlock();
      std::exception_ptr failure;
      try {
        AWrite(std::as_const(batch));
      } catch (...) {
        failure = std::current_exception();
        for (TSlot* queued : batch) queued->Written = false;
      }
      lock.lock();
      for (TSlot* queued : batch) {
        queued->Done = true;
        if (queued != &slot) queued->Wake.notify_one();
      }
      EndWriteLocked();
      if (failure) std::rethrow_exception(failure);
    }
    return slot.Written;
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
    EndWriteLocked();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Hands the turn on: to whoever waits in Alone, and to the first waiting entry, which then
  // writes everything queued meanwhile.
  void EndWriteLocked() {
    FWriting = false;
    if (FAloneWaiting > 0) FIdle.notify_all();
    if (!FQueue.empty()) FQueue.front()->Wake.notify_one();
  }

  std::mutex FLock;
  std::condition_variable FIdle;
  std::vector<TSlot*> FQueue;  // under FLock
  bool FWriting = false;       // under FLock
  int FAloneWaiting = 0;       // under FLock
};

}  // namespace ovix
