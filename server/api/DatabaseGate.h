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
// An answer whose body is made after its request has left the gate (a streamed archive) is a
// stream (TStream), begun while its request holds a pass. Each of its pieces passes the gate on
// its own. A restore may give the streams in progress a while to end (Close with a wait): their
// pieces still pass the closed gate meanwhile, so a download that would finish is not cut. When
// the wait is over, the gate's generation is counted up, and a piece of a stream begun before
// that is refused: the database set is replaced, and the rest of the body would come from other
// files than its beginning.
//
// Thread-safety: passes and streams are taken on any thread, any number at once; one thread at a
// time closes the gate (the main thread). A thread that holds a pass or makes a piece must not
// close the gate.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ovix {

class TDatabaseGate {
 public:
  // Request side: waits while the gate is closed. Returns the generation of the database set
  // that the caller may use until it leaves (the set is not freed while anyone is inside).
  std::uint64_t Enter() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [this] { return !FClosed; });
    ++FInside;
    return FGeneration;
  }
  void Leave() {
    std::lock_guard lock(FMutex);
    if (--FInside == 0) FChanged.notify_all();
  }

  // What a closing found of the streams.
  struct TStreamWait {
    int InProgress = 0;  // streams that were going while the gate closed
    int Cut = 0;         // of those, the ones still going when the wait was over
    std::chrono::steady_clock::duration Waited{};
  };

  // Restore side: turns new requests away, waits up to AStreamWait for the requests inside and
  // the streams in progress to end, then cuts the streams still going and waits for the requests
  // (and pieces) inside, however long they take: they are using the database set.
  TStreamWait Close(std::chrono::steady_clock::duration AStreamWait = {}) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(FMutex);
    FClosed = true;
    const std::uint64_t begunBefore = FStreamsBegun;
    TStreamWait result;
    result.InProgress = FStreams;
    FChanged.wait_until(lock, start + AStreamWait,
                        [this] { return FInside == 0 && FStreams == 0; });
    result.InProgress += static_cast<int>(FStreamsBegun - begunBefore);
    result.Cut = FStreams;
    ++FGeneration;
    FChanged.wait(lock, [this] { return FInside == 0; });
    result.Waited = std::chrono::steady_clock::now() - start;
    return result;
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
  // Streams begun and not yet ended.
  int Streams() const {
    std::lock_guard lock(FMutex);
    return FStreams;
  }
  // How often the gate was closed; read it while holding a pass to know the database set.
  std::uint64_t Generation() const {
    std::lock_guard lock(FMutex);
    return FGeneration;
  }

  class TPass {
   public:
    explicit TPass(TDatabaseGate& AGate) : FGate(AGate), FGeneration(FGate.Enter()) {}
    ~TPass() { FGate.Leave(); }
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;
    TDatabaseGate& Gate() const { return FGate; }
    // The database set this pass sees; a closing may count the gate's generation up meanwhile.
    std::uint64_t Generation() const { return FGeneration; }

   private:
    TDatabaseGate& FGate;
    const std::uint64_t FGeneration;
  };

  // A streamed answer, from its request until its last piece is made or it is given up (End,
  // or its destruction: a client that went away). Its pieces read the database set that the
  // request's pass saw, or none.
  class TStream {
   public:
    explicit TStream(const TPass& ARequestPass)
        : FGate(ARequestPass.Gate()), FGeneration(ARequestPass.Generation()) {
      std::lock_guard lock(FGate.FMutex);
      ++FGate.FStreams;
      ++FGate.FStreamsBegun;
    }
    ~TStream() { End(); }
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    void End() {
      std::lock_guard lock(FGate.FMutex);
      if (FEnded) return;
      FEnded = true;
      --FGate.FStreams;
      FGate.FChanged.notify_all();
    }

    // Held while a piece is made; Entered() is false when the stream was cut (or had ended), and
    // the piece must then not touch the database set.
    class TPiece {
     public:
      explicit TPiece(TStream& AStream) : FGate(AStream.FGate) {
        std::lock_guard lock(FGate.FMutex);
        FEntered = !AStream.FEnded && AStream.FGeneration == FGate.FGeneration;
        if (FEntered) ++FGate.FInside;
      }
      ~TPiece() {
        if (FEntered) FGate.Leave();
      }
      TPiece(const TPiece&) = delete;
      TPiece& operator=(const TPiece&) = delete;
      bool Entered() const { return FEntered; }

     private:
      TDatabaseGate& FGate;
      bool FEntered = false;
    };

   private:
    TDatabaseGate& FGate;
    const std::uint64_t FGeneration;
    bool FEnded = false;
  };

  class TClosed {
   public:
    explicit TClosed(TDatabaseGate& AGate, std::chrono::steady_clock::duration AStreamWait = {})
        : FGate(AGate), FStreamWait(FGate.Close(AStreamWait)) {}
    ~TClosed() { FGate.Open(); }
    TClosed(const TClosed&) = delete;
    TClosed& operator=(const TClosed&) = delete;
    const TStreamWait& StreamWait() const { return FStreamWait; }

   private:
    TDatabaseGate& FGate;
    TStreamWait FStreamWait;
  };

 private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  bool FClosed = false;
  int FInside = 0;
  int FStreams = 0;
  std::uint64_t FStreamsBegun = 0;
  std::uint64_t FGeneration = 0;
};

}  // namespace ovix
