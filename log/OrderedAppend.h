#pragma once

// TOrderedAppend lets many threads append entries to one file at the same time, each writing its
// own entry, so that no thread waits for another's write. Under the appender's lock an entry is
// made (the owner stamps and chains it there) and placed: it gets the next range of the file, so
// the file holds the entries in the order they were made. The write itself runs afterwards,
// outside the lock, on the entry's own thread, many at once. (A queue with one writer at a time
// made each thread wait for the writes of others, and under load that waiting, and the waking
// after it, cost a request more than all of its own work on the files.)
//
// An entry counts as written once it and every entry placed before it are in the file: a thread
// waits only for writes that began before its own and have not ended yet, which is rare. A write
// that fails is tried three times in all, 10 ms apart. An entry lost so takes every entry placed
// after it with it, written or not; the file is cut back to where the lost entry began and the
// owner's state goes back to what it was before that entry (ARewind). So the file never holds a
// hole or half an entry, and nothing reported written is taken back.
//
// On Windows each entry is written as it is placed, under the lock, and cut back there when its
// write fails.
//
// The entries are lines. A file opened (first use, another name, its name leading elsewhere)
// that ends inside a line, as a write cut off by a crash leaves it, is cut back to its last line
// end before anything is placed, and the cut reported (ReportTrailCut). A file found shorter
// than what was written to it (emptied or cut by another program while it was open) is written
// on at its real end, said on standard error (ReportTrailShortened), instead of at the offset
// where the next entry would have gone, which would leave a hole of zero bytes. That look costs
// nothing more than the name check of Look: it compares the size seen there with how far the
// file was known written before.
//
// Every entry is reported to TrailHealth, in the order of the file.
//
// An entry placed must be written (Write) before its thread places another or waits for one
// (Alone, Await of a later entry): every wait under the lock is for the writes under way.
//
// Thread safety: Place, Write, Await, Complete and Alone may be called from any thread. TState is
// the owner's state that ARewind restores (the last hash of a chain, say); it is copied once per
// entry.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform.h"
#include "TrailHealth.h"

namespace ovix {

// TFile: TPositionalFile, or a test's stand-in with its calls.
#ifndef _WIN32
template <class TState, class TFile = TPositionalFile>
#else
template <class TState, class TFile = void>
#endif
class TOrderedAppend {
 public:
  struct TResult {
    bool Written = false;
    std::string Failure;  // why the entry, or one before it, could not be written
  };

  class TEntry {
   private:
    friend class TOrderedAppend;
    std::string FText;
    std::uintmax_t FOffset = 0;
    std::uintmax_t FEndOffset = 0;  // FOffset + the text's size
    std::uint64_t FGeneration = 0;  // of the file it was placed in
    std::uint64_t FSequence = 0;
    TState FState;
    std::shared_ptr<const std::string> FFile;
    std::mutex FWakeLock;  // FFinal is set, and its owner woken, under it
    std::condition_variable FWake;
    std::atomic<int> FFinal{kPending};  // set once, by the thread that ends the entry's turn
    TResult FResult;                    // before FFinal
  };
  using TTicket = std::shared_ptr<TEntry>;

  // ARewind(state, cut) runs under the lock after a loss; cut false: the file could not be cut
  // back, and the next entry goes after what the lost ones left.
  // Every entry is reported to TrailHealth under ATrail.
  TOrderedAppend(TTrail ATrail, std::function<void(const TState&, bool)> ARewind)
      : FTrail(ATrail), FRewind(std::move(ARewind)) {}
  ~TOrderedAppend() {
    std::unique_lock lock(FLock);
    DrainLocked(lock);
  }
  TOrderedAppend(const TOrderedAppend&) = delete;
  TOrderedAppend& operator=(const TOrderedAppend&) = delete;

  // Where a file name led when its owner looked, before it took the lock, and how long it was.
  struct TSeen {
    std::string File;
    bool Exists = false;
#ifndef _WIN32
    TPositionalFile::TIdentity Identity;
    std::uint64_t Written = 0;  // how far the open file was known written just before
#endif
  };
  TSeen Look(std::string AFile) const {
    TSeen seen;
#ifndef _WIN32
    // First how far it was written, then its size: a size below that is someone else's doing.
    seen.Written = FWritten.load();
    seen.Exists = TFile::IdentityOf(AFile, seen.Identity);
#endif
    seen.File = std::move(AFile);
    return seen;
  }

  // What AWork may do under the lock.
  class TPlacing {
   public:
    // Makes AFile the file of the entries placed next. The open file is kept while it is AFile
    // and its name still leads to it; else the writes under way end first and AFile is opened, or
    // created. True when it was (re)opened, or found shorter than written and so taken as it is
    // now: the owner looks at how it ends anew. Throws std::system_error when it cannot be
    // opened. With ASeen (Look before the lock, at the same name) the check costs no system call
    // under the lock.
    bool Use(const std::string& AFile, const TSeen* ASeen = nullptr) {
      return FOwner.UseLocked(FLock, AFile, ASeen);
    }
    // Places the text as the next entry; AState is what ARewind gets should the entry be lost.
    TTicket Place(std::string AText, TState AState) {
      return FOwner.PlaceLocked(FLock, std::move(AText), std::move(AState));
    }

   private:
    friend class TOrderedAppend;
    TPlacing(TOrderedAppend& AOwner, std::unique_lock<std::mutex>& ALock)
        : FOwner(AOwner), FLock(ALock) {}
    TOrderedAppend& FOwner;
    std::unique_lock<std::mutex>& FLock;
  };

  // Runs AWork(TPlacing&) under the lock and returns what it returns.
  template <class FWork>
  auto Place(FWork&& AWork) {
    std::unique_lock lock(FLock);
    RepairLocked(lock);
    TPlacing placing(*this, lock);
    return AWork(placing);
  }

  // An entry that was never placed (its file could not be opened, say): lost at once.
  static TTicket Refused(std::string AFailure) {
    TTicket entry = std::make_shared<TEntry>();
    entry->FResult.Failure = std::move(AFailure);
    entry->FFinal.store(kFinal);
    return entry;
  }

  // Writes the entry, on the calling thread (on Windows it was written when placed); its owner
  // may go on with other work before it calls Await.
  void Write(const TTicket& ATicket) {
#ifndef _WIN32
    TEntry& entry = *ATicket;
    if (entry.FSequence == 0) return;
    int error = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      error = FFile.WriteAt(entry.FText, entry.FOffset);
      if (error == 0) break;
      if (attempt < kAttempts) std::this_thread::sleep_for(kRetryDelay);
    }
    if (error != 0) {
      // Every entry after this one waits for its Done: nothing here may keep it from coming.
      try {
        std::lock_guard lock(FFailureLock);
        FLastFailure = std::system_category().message(error);
      } catch (...) {
      }
    }
    // The text is not needed any more, and a large one should not wait in memory for the rest.
    std::string().swap(entry.FText);
    Done(entry.FSequence, error == 0);
#else
    (void)ATicket;
#endif
  }

  // Returns once the entry written by Write is known written or lost.
  TResult Await(const TTicket& ATicket) {
#ifndef _WIN32
    TEntry& entry = *ATicket;
    if (entry.FSequence == 0) return entry.FResult;
    WaitFinal(entry);
    if (!entry.FResult.Written) {
      // The first of the lost entries cuts the file back now rather than with the next entry.
      std::unique_lock lock(FLock);
      RepairLocked(lock);
    }
    return entry.FResult;
#else
    return ATicket->FResult;
#endif
  }

  TResult Complete(const TTicket& ATicket) {
    Write(ATicket);
    return Await(ATicket);
  }

  // Runs AWork under the lock once every write under way has ended and none is placed.
  template <class FWork>
  void Alone(FWork&& AWork) {
    std::unique_lock lock(FLock);
    DrainLocked(lock);
    RepairLocked(lock);
    AWork();
  }

 private:
  static constexpr int kAttempts = 3;
  static constexpr auto kRetryDelay = std::chrono::milliseconds(10);
  static constexpr int kPending = 0, kFinal = 1;
  // Entries under way at once, at most; more wait to be placed (a thread places one at a time,
  // so that takes more threads than the server ever runs).
  static constexpr std::uint64_t kRing = 1024;

  struct TSlot {
    std::atomic<std::uint64_t> Done{0};   // 2 * sequence + 1 when written, 2 * sequence when not
    std::atomic<TEntry*> Entry{nullptr};  // set when placed, before Done
  };

#ifndef _WIN32
  bool UseLocked(std::unique_lock<std::mutex>& ALock, const std::string& AFile,
                 const TSeen* ASeen) {
    if (FFile.IsOpen() && FFile.FileName() == AFile) {
      TSeen own;
      if (ASeen == nullptr || ASeen->File != AFile) {
        own = Look(AFile);
        ASeen = &own;
      }
      if (ASeen->Exists && FFile.Is(ASeen->Identity)) {
        if (!Shortened(*ASeen)) return false;
        SettleShortened(ALock, *ASeen);
        return true;
      }
    }
    DrainLocked(ALock);
    RepairLocked(ALock);
    FFile.Close();
    FFileName.reset();
    FFile.Open(AFile);
    FFileName = std::make_shared<const std::string>(AFile);
    FEnd = FFile.SizeAtOpen();
    NewGeneration();
    if (FFile.CutAtOpen() > 0) ReportTrailCut(FTrail, AFile, FFile.CutAtOpen());
    return true;
  }

  // How far a file is known written, with the generation of the file it counts for (a file opened
  // or settled anew begins one) in the top 16 bits, so that a late note of an entry of the file
  // before is not taken for this one.
  static constexpr int kGenerationShift = 48;
  static constexpr std::uint64_t kEndMask = (std::uint64_t{1} << kGenerationShift) - 1;
  static std::uint64_t Packed(std::uint64_t AGeneration, std::uintmax_t AEnd) {
    return (AGeneration << kGenerationShift) |
           std::min<std::uint64_t>(static_cast<std::uint64_t>(AEnd), kEndMask);
  }
  static std::uint64_t GenerationOf(std::uint64_t APacked) { return APacked >> kGenerationShift; }

  void NewGeneration() {
    FGeneration = (FGeneration + 1) & 0xFFFF;
    FWritten.store(Packed(FGeneration, FEnd));
  }

  // Raises how far the file is known written to the end of a written entry; entries end their
  // turns in order, but their notes may come in any order.
  void NoteWritten(const TEntry& AEntry) {
    const std::uint64_t value = Packed(AEntry.FGeneration, AEntry.FEndOffset);
    std::uint64_t known = FWritten.load();
    while (GenerationOf(known) == GenerationOf(value) && known < value &&
           !FWritten.compare_exchange_weak(known, value)) {
    }
  }

  bool Shortened(const TSeen& ASeen) const {
    return GenerationOf(ASeen.Written) == FGeneration &&
           ASeen.Identity.Size < (ASeen.Written & kEndMask);
  }

  // The open file is shorter than it was known written: the writes under way end, and the next
  // entry goes at its real end, after its last whole line.
  void SettleShortened(std::unique_lock<std::mutex>& ALock, const TSeen& ASeen) {
    DrainLocked(ALock);
    const std::uint64_t generation = FGeneration;
    RepairLocked(ALock);
    if (FGeneration != generation) return;  // the repair found it shorter and settled it
    std::uintmax_t size = 0, cut = 0;
    if (FFile.CutToLastLineEnd(size, cut) != 0) {
      // Cannot be looked at: at least its end as last seen, if that is nearer.
      size = std::min<std::uintmax_t>(FEnd, ASeen.Identity.Size);
      cut = 0;
    }
    ReportTrailShortened(FTrail, *FFileName, ASeen.Identity.Size, ASeen.Written & kEndMask);
    if (cut > 0) ReportTrailCut(FTrail, *FFileName, cut);
    FEnd = size;
    NewGeneration();
  }

  TTicket PlaceLocked(std::unique_lock<std::mutex>&, std::string AText, TState AState) {
    if (FPlaced - Mark() >= kRing) {
      const std::uint64_t needed = FPlaced + 1 - kRing;
      Wait([this, needed] { return Mark() >= needed; });
    }
    TTicket entry = std::make_shared<TEntry>();
    entry->FText = std::move(AText);
    entry->FOffset = FEnd;
    entry->FSequence = ++FPlaced;
    entry->FState = std::move(AState);
    entry->FFile = FFileName;
    FEnd += entry->FText.size();
    entry->FEndOffset = FEnd;
    entry->FGeneration = FGeneration;
    FSlots[entry->FSequence % kRing].Entry.store(entry.get(), std::memory_order_relaxed);
    return entry;
  }

  // Sequentially consistent, as the waiters' count is: a waiter that counted itself sees the
  // mark that the thread which moved it saw no waiter for.
  std::uint64_t Mark() const { return FMark.load() >> 1; }

  // Ends the turns of the entries whose writes, and all writes before them, have ended.
  void Done(std::uint64_t ASequence, bool AWritten) {
    FSlots[ASequence % kRing].Done.store(2 * ASequence + (AWritten ? 1 : 0),
                                         std::memory_order_release);
    bool ended = false;
    for (;;) {
      std::uint64_t mark = FMark.load(std::memory_order_acquire);
      const std::uint64_t next = (mark >> 1) + 1;
      TSlot& slot = FSlots[next % kRing];
      const std::uint64_t done = slot.Done.load(std::memory_order_acquire);
      if (done >> 1 != next) break;
      // Still this sequence's entry while the mark has not passed it; a thread that finds the
      // mark moved on below may have read the slot's next entry, and leaves it alone.
      TEntry* const entry = slot.Entry.load(std::memory_order_relaxed);
      const bool lostBefore = (mark & 1) != 0;
      const bool written = (done & 1) != 0 && !lostBefore;
      if (!written && !lostBefore) {
        // Noted before the mark moves, so that whoever sees the loss finds where to cut. Every
        // thread that gets here for this entry notes the same; none after a repair (which moves
        // the mark under the same lock).
        std::lock_guard lock(FFailureLock);
        if (FMark.load() == mark) FFirstLost = {true, entry->FOffset, entry->FState};
      }
      if (!FMark.compare_exchange_weak(mark, (next << 1) | (written ? 0 : 1))) continue;
      if (written) NoteWritten(*entry);
      entry->FResult.Written = written;
      try {
        if (!written) {
          std::lock_guard lock(FFailureLock);
          entry->FResult.Failure = FLastFailure;
        }
        Report(next, *entry->FFile, written, entry->FResult.Failure);
      } catch (...) {
        // Out of memory for a text: the entry's owner must still be told.
      }
      {
        // The last touch of the entry: its owner may free it once it has held this lock after
        // seeing FFinal.
        std::lock_guard lock(entry->FWakeLock);
        entry->FFinal.store(kFinal, std::memory_order_release);
        entry->FWake.notify_one();
      }
      ended = true;
    }
    if (ended && FSleepers.load() > 0) {
      std::lock_guard lock(FSleepLock);
      FWake.notify_all();
    }
  }

  // A written entry is worth a report only while the trail is failing; then the reports keep
  // to the order of the file, so that the success of an entry before a lost one, reported after
  // it, does not say the trail works again.
  void Report(std::uint64_t ASequence, const std::string& AFile, bool AWritten,
              const std::string& AFailure) {
    if (AWritten && TrailWritable(FTrail)) return;
    std::lock_guard lock(FReportLock);
    if (AWritten) {
      if (FLostFrom != 0 && ASequence < FLostFrom) return;
      FLostFrom = 0;
    } else if (FLostFrom == 0 || ASequence < FLostFrom) {
      FLostFrom = ASequence;
    }
    ReportTrailWrite(FTrail, AFile, AWritten, AFailure);
  }

  void WaitFinal(TEntry& AEntry) {
    const auto final = [&AEntry] {
      return AEntry.FFinal.load(std::memory_order_acquire) == kFinal;
    };
    const bool seen = Watch(final);
    std::unique_lock lock(AEntry.FWakeLock);
    if (!seen) AEntry.FWake.wait(lock, final);
  }

  // Waits with the appender's lock held: what the owner made under it so far (a time stamp, a
  // chain) must stay ahead of whatever another thread places next. The writes waited for need
  // no lock to end.
  template <class FCondition>
  void Wait(FCondition&& ACondition) {
    if (Watch(ACondition)) return;
    std::unique_lock lock(FSleepLock);
    ++FSleepers;
    FWake.wait(lock, ACondition);
    --FSleepers;
  }

  // The writes waited for began before and are mostly about to end: a short watch first, then a
  // few turns given to other threads (the writer may be one of them), then sleep.
  template <class FCondition>
  static bool Watch(FCondition& ACondition) {
    for (int i = 0; i < 64; ++i) {
      if (ACondition()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (int i = 0; i < 16; ++i) {
      if (ACondition()) return true;
      std::this_thread::yield();
    }
    return ACondition();
  }

  // Every entry placed has ended its turn.
  void DrainLocked(std::unique_lock<std::mutex>&) {
    const std::uint64_t placed = FPlaced;
    Wait([this, placed] { return Mark() >= placed; });
  }

  // After a loss: the writes under way end, the file is cut back to where the first lost entry
  // began, and the owner's state goes back to before it.
  void RepairLocked(std::unique_lock<std::mutex>& ALock) {
    if ((FMark.load(std::memory_order_acquire) & 1) == 0) return;
    DrainLocked(ALock);
    TFirstLost lost;
    {
      std::lock_guard lock(FFailureLock);
      if ((FMark.load() & 1) == 0) return;
      lost = std::exchange(FFirstLost, {});
      FMark.store(FPlaced << 1);
    }
    // When the cut fails, the next entries go after what is there. A file that someone else
    // made shorter meanwhile is not made longer again (a hole of zero bytes): the next look
    // finds it shorter than written and settles it.
    std::uintmax_t size = 0;
    const bool shorter = FFile.IsOpen() && FFile.Size(size) == 0 && size < lost.Offset;
    const bool cut = FFile.IsOpen() && (shorter || FFile.Truncate(lost.Offset) == 0);
    if (cut) FEnd = lost.Offset;
    if (shorter) {
      std::uintmax_t bytes = 0;
      if (FFile.CutToLastLineEnd(size, bytes) == 0 && bytes > 0)
        ReportTrailCut(FTrail, *FFileName, bytes);
      ReportTrailShortened(FTrail, *FFileName, size + bytes, lost.Offset);
      FEnd = size;
      NewGeneration();
    }
    FRewind(lost.State, cut);
  }

  TFile FFile;                             // opened and closed under FLock while no write runs
  std::uintmax_t FEnd = 0;                 // under FLock: where the next entry begins
  std::uint64_t FGeneration = 0;           // under FLock: of the open file, 16 bits
  std::atomic<std::uint64_t> FWritten{0};  // Packed: how far the open file is known written
  std::shared_ptr<const std::string> FFileName;  // under FLock
  std::mutex FReportLock;
  std::uint64_t FLostFrom = 0;  // under FReportLock: the first entry lost since the trail failed
#else
  bool UseLocked(std::unique_lock<std::mutex>&, const std::string& AFile, const TSeen*) {
    const bool changed = AFile != FFileName;
    if (changed) {
      // Opened (or created) now, so that a torn end is cut before its owner looks at it.
      TFileEndRepair repair;
      FFile.Append(AFile, {}, nullptr, &repair);
      if (repair.CutBytes > 0) ReportTrailCut(FTrail, AFile, repair.CutBytes);
    }
    FFileName = AFile;
    return changed;
  }

  TTicket PlaceLocked(std::unique_lock<std::mutex>&, std::string AText, TState AState) {
    TTicket entry = std::make_shared<TEntry>();
    std::uintmax_t before = std::numeric_limits<std::uintmax_t>::max();
    bool cut = true;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      try {
        TFileEndRepair repair;
        FFile.Append(FFileName, AText, &before, &repair);
        if (repair.Shortened)
          ReportTrailShortened(FTrail, FFileName, repair.Found, repair.Expected);
        entry->FResult.Written = true;
        break;
      } catch (const std::system_error& e) {
        entry->FResult.Failure = e.code().message();
        std::error_code ec;
        const std::uintmax_t after = std::filesystem::file_size(FFileName, ec);
        if (!ec && after > before) {
          std::filesystem::resize_file(FFileName, before, ec);
          if (ec) cut = false;
        }
      }
      if (attempt < kAttempts) std::this_thread::sleep_for(kRetryDelay);
    }
    ReportTrailWrite(FTrail, FFileName, entry->FResult.Written, entry->FResult.Failure);
    if (!entry->FResult.Written) FRewind(AState, cut);
    return entry;
  }

  void DrainLocked(std::unique_lock<std::mutex>&) {}
  void RepairLocked(std::unique_lock<std::mutex>&) {}

  TAppendFile FFile;
  std::string FFileName;
#endif

  struct TFirstLost {
    bool Set = false;
    std::uintmax_t Offset = 0;
    TState State{};
  };

  const TTrail FTrail;
  const std::function<void(const TState&, bool)> FRewind;
  std::mutex FLock;
  std::uint64_t FPlaced = 0;  // under FLock: sequence of the last entry placed
  // Sequence of the last entry whose turn ended, times two, plus one when it was lost (and so
  // every entry after it until the repair).
  std::atomic<std::uint64_t> FMark{0};
  TSlot FSlots[kRing];
  std::mutex FFailureLock;
  std::string FLastFailure;  // under FFailureLock
  TFirstLost FFirstLost;     // under FFailureLock
  std::mutex FSleepLock;
  std::condition_variable FWake;
  std::atomic<int> FSleepers{0};
};

}  // namespace ovix
