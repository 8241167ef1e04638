// The database gate's streams: what a restore waits for, what it cuts, and which database set a
// stream's pieces may read. Threads stand in for the connection threads; every wait is bounded.

#include "DatabaseGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ovix {

namespace {

using namespace std::chrono_literals;

template <class Condition>
bool WaitFor(Condition ACondition) {
  for (int i = 0; i < 1000; ++i) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ACondition();
}

// As a streamed answer begins: within its request's pass, which is gone when the body is sent.
std::unique_ptr<TDatabaseGate::TStream> BeginStream(TDatabaseGate& AGate) {
  const TDatabaseGate::TPass request(AGate);
  return std::make_unique<TDatabaseGate::TStream>(request);
}

TEST(DatabaseGateStreams, CloseWaitsForAStreamWhosePiecesStillPass) {
  TDatabaseGate gate;
  auto stream = BeginStream(gate);
  EXPECT_EQ(gate.Inside(), 0);
  EXPECT_EQ(gate.Streams(), 1);

  std::atomic<bool> closed{false};
  TDatabaseGate::TStreamWait wait;
  std::thread closer([&] {
    wait = gate.Close(60s);
    closed = true;
  });
  ASSERT_TRUE(WaitFor([&] { return gate.IsClosed(); }));
  std::atomic<bool> lateInside{false};
  std::thread late([&] {
    const TDatabaseGate::TPass pass(gate);
    lateInside = true;
  });
  for (int i = 0; i < 3; ++i) {
    const TDatabaseGate::TStream::TPiece piece(*stream);
    EXPECT_TRUE(piece.Entered()) << "a piece of a stream in progress was held at the gate";
  }
  EXPECT_FALSE(closed.load());
  EXPECT_FALSE(lateInside.load()) << "a new request passed while the restore waited";

  // The client went away: the producer, and its stream with it, are dropped.
  stream.reset();
  closer.join();
  EXPECT_EQ(wait.InProgress, 1);
  EXPECT_EQ(wait.Cut, 0);
  EXPECT_FALSE(lateInside.load());
  gate.Open();
  late.join();
  EXPECT_TRUE(lateInside.load());
  EXPECT_EQ(gate.Streams(), 0);
}

TEST(DatabaseGateStreams, AStreamThatOutlastsTheWaitIsCutForGood) {
  TDatabaseGate gate;
  const auto begun = BeginStream(gate);
  TDatabaseGate::TStream& stream = *begun;
  {
    const TDatabaseGate::TClosed closed(gate, 50ms);
    EXPECT_EQ(closed.StreamWait().InProgress, 1);
    EXPECT_EQ(closed.StreamWait().Cut, 1);
    EXPECT_GE(closed.StreamWait().Waited, 50ms);
    EXPECT_FALSE(TDatabaseGate::TStream::TPiece(stream).Entered());
  }
  // Its rest would come from the reopened files: refused after the opening too.
  EXPECT_FALSE(TDatabaseGate::TStream::TPiece(stream).Entered());
  EXPECT_EQ(gate.Inside(), 0);
  stream.End();
  stream.End();  // once only
  EXPECT_EQ(gate.Streams(), 0);

  // A stream of the reopened set reads it.
  const TDatabaseGate::TPass pass(gate);
  TDatabaseGate::TStream fresh(pass);
  EXPECT_TRUE(TDatabaseGate::TStream::TPiece(fresh).Entered());
  fresh.End();
  EXPECT_FALSE(TDatabaseGate::TStream::TPiece(fresh).Entered()) << "a piece after the last";
}

// A request still inside when the wait ran out saw the database set that is about to be freed;
// a stream it begins then must not read the reopened set with what it took from the old one.
TEST(DatabaseGateStreams, AStreamBegunAfterTheWaitRanOutReadsNothing) {
  TDatabaseGate gate;
  auto request = std::make_unique<TDatabaseGate::TPass>(gate);
  const std::uint64_t seen = gate.Generation();
  std::thread closer([&] { gate.Close(); });
  ASSERT_TRUE(WaitFor([&] { return gate.Generation() != seen; }));
  TDatabaseGate::TStream stream(*request);
  EXPECT_FALSE(TDatabaseGate::TStream::TPiece(stream).Entered());
  request.reset();
  closer.join();
  gate.Open();
  EXPECT_FALSE(TDatabaseGate::TStream::TPiece(stream).Entered());
}

}  // namespace

}  // namespace ovix
