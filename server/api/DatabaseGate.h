#pragma once

// TDatabaseGate: keeps requests away from the database set while the restore destroys it and
// puts the installation's files back.
//
// Every request passes the gate (TPass) for as long as it may use the database set. The restore
// closes the gate (TClosed): new requests wait at the gate, the close waits until the requests
// already inside have left, and opening the gate lets the waiting ones go on against the
// reopened database set. Held requests thus get their normal answer a little later instead of
// an error.
//
// A closed gate turns every new request away, even while requests are still leaving, so a
// steady stream of requests cannot keep the restore waiting (std::shared_mutex on glibc prefers
// readers and could).
//
// An answer whose body is made after its request has left the gate (a streamed archive) takes a
// pass for each piece instead; the gate's generation, counted up by every closing, tells such a
// piece that the database set was replaced since its request began.
//
// Thread-safety: passes are taken on any thread, any number at once; one thread at a time
// closes the gate (the main thread). A thread that holds a pass must not close the gate.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ovix {

class TDatabaseGate {
 public:
  // Request side: waits while the gate is closed.
  void Enter() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return !FClosed; });
    ++FInside;
  }
  void Leave() {
    std::lock_guard lock(FMutex);
    if (--FInside == 0) FChanged.notify_all();
  }

  // Restore side: turns new requests away, then waits for the ones inside.
  void Close() {
    std::unique_lock lock(FMutex);
    FClosed = true;
    ++FGeneration;
    FChanged.wait(lock, [this] { return FInside == 0; });
  }
  void Open() {
    {
      std::lock_guard lock(FMutex);
      FClosed = false;
    }
    FChanged.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(FMutex);
    return FClosed;
  }
  // Requests inside the gate right now.
  int Inside() const {
    std::lock_guard lock(FMutex);
    return FInside;
  }
  // How often the gate was closed; read it while holding a pass to know the database set.
  std::uint64_t Generation() const {
    std::lock_guard lock(FMutex);
    return FGeneration;
  }

  class TPass {
   public:
    explicit TPass(TDatabaseGate& AGate) : FGate(AGate) { FGate.Enter(); }
    ~TPass() { FGate.Leave(); }
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;

   private:
    TDatabaseGate& FGate;
  };

  class TClosed {
   public:
    explicit TClosed(TDatabaseGate& AGate) : FGate(AGate) { FGate.Close(); }
    ~TClosed() { FGate.Open(); }
    TClosed(const TClosed&) = delete;
    TClosed& operator=(const TClosed&) = delete;

   private:
    TDatabaseGate& FGate;
  };

 private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  bool FClosed = false;
  int FInside = 0;
  std::uint64_t FGeneration = 0;
};

}  // namespace ovix
