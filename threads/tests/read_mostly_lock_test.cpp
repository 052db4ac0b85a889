#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "threads/tests/function-thread.h"
#include "threads/threads.h"

using Threads::cReadMostlyLock;
using Threads::cReadMostlyReadLock;
using Threads::cReadMostlyWriteLock;
using TestSupport::cFunctionThread;

namespace {

void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

}  // namespace

// Readers check a pair that a writer changes in two steps: a reader inside
// while the writer is would see the halves differ (and the sanitizer build
// reports the race). Some reads nest.
TEST(ReadMostlyLockTest, ReadersNeverSeeAWriteHalfDone) {
  cReadMostlyLock Lock;
  long First = 0, Second = 0;  // guarded by Lock
  std::atomic<bool> Stop{false};
  std::atomic<long> Torn{0}, Reads{0};
  std::vector<std::unique_ptr<cFunctionThread>> Readers;
  for (int Index = 0; Index < 4; ++Index) {
    Readers.emplace_back(new cFunctionThread([&, Index] {
      while (!Stop) {
        cReadMostlyReadLock Read(&Lock);
        if (First != Second) ++Torn;
        if (Index % 2 == 0) {
          cReadMostlyReadLock Again(&Lock);
          if (First != Second) ++Torn;
        }
        ++Reads;
      }
      return 0;
    }));
    Readers.back()->Start();
  }
  for (long Round = 1; Round <= 2000; ++Round) {
    cReadMostlyWriteLock Write(&Lock);
    First = Round;
    std::this_thread::yield();
    Second = Round;
  }
  Stop = true;
  for (auto& Reader : Readers) Reader->Join();
  EXPECT_EQ(Torn.load(), 0);
  EXPECT_GT(Reads.load(), 0);
  cReadMostlyReadLock Read(&Lock);
  EXPECT_EQ(First, 2000);
  EXPECT_EQ(Second, 2000);
}

// Readers that overlap so that one is always inside would hold a writer off
// for ever under a lock that prefers readers; here every write gets in while
// they go on.
TEST(ReadMostlyLockTest, AStreamOfReadersDoesNotStarveAWriter) {
  cReadMostlyLock Lock;
  std::atomic<bool> Stop{false};
  std::vector<std::unique_ptr<cFunctionThread>> Readers;
  for (int Index = 0; Index < 4; ++Index) {
    Readers.emplace_back(new cFunctionThread([&] {
      while (!Stop) {
        cReadMostlyReadLock Read(&Lock);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      return 0;
    }));
    Readers.back()->Start();
  }
  SleepMs(20);
  int Writes = 0;
  const auto Start = std::chrono::steady_clock::now();
  while (Writes < 50 && TestSupport::MillisecondsSince(Start) < 10000) {
    cReadMostlyWriteLock Write(&Lock);
    ++Writes;
  }
  Stop = true;
  for (auto& Reader : Readers) Reader->Join();
  EXPECT_EQ(Writes, 50);
}

// A thread that reads may read again while a writer waits for it (the
// writer waits for its outer read anyway); the writer gets in once both end.
TEST(ReadMostlyLockTest, ANestedReadPassesAWaitingWriter) {
  cReadMostlyLock Lock;
  std::atomic<bool> Written{false};
  auto Outer = std::make_unique<cReadMostlyReadLock>(&Lock);
  cFunctionThread Writer([&] {
    cReadMostlyWriteLock Write(&Lock);
    Written = true;
    return 0;
  });
  Writer.Start();
  SleepMs(30);
  EXPECT_FALSE(Written);
  {
    cReadMostlyReadLock Inner(&Lock);
    EXPECT_FALSE(Written);
  }
  EXPECT_FALSE(Written);
  Outer.reset();
  Writer.Join();
  EXPECT_TRUE(Written);
}

// A reader held off by a writer and cancelled there leaves no count behind:
// the next writer gets in, and so does the next reader.
TEST(ReadMostlyLockTest, AReaderCancelledWhileHeldOffHoldsNothing) {
  cReadMostlyLock Lock;
  std::atomic<bool> Entered{false};
  cFunctionThread Reader([&] {
    Entered = true;
    cReadMostlyReadLock Read(&Lock);
    return 1;
  });
  {
    cReadMostlyWriteLock Write(&Lock);
    Reader.Start();
    while (!Entered) SleepMs(3);
    SleepMs(20);
    EXPECT_EQ(Reader.Cancel(), Threads::Cancel_OK);
    EXPECT_EQ(Reader.Join(), Threads::Join_OK);
  }
  std::atomic<bool> Done{false};
  cFunctionThread Next([&] {
    { cReadMostlyWriteLock Write(&Lock); }
    { cReadMostlyReadLock Read(&Lock); }
    Done = true;
    return 0;
  });
  Next.Start();
  for (int Waited = 0; Waited < 5000 && !Done; Waited += 5) SleepMs(5);
  EXPECT_TRUE(Done) << "a cancelled reader left the lock held";
  if (Done) Next.Join();
}
