// The isolated link's rings on a real shared mapping, a writer and a reader
// thread: bytes arrive whole and in order across the ring's end, a write
// longer than the ring streams through it, a reader that sleeps is woken
// once, and counts that say more than the ring holds are refused.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/host/isolation/ring.h"

namespace {

using namespace Dravon::Server::Link;

class cMapping {
 public:
  cMapping() : Base(mmap(nullptr, RingMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {}
  ~cMapping() { munmap(Base, RingMappingBytes); }
  void* Base;
};

TEST(RingTest, BytesCrossWholeAndInOrderPastTheEndAndBeyondTheSize) {
  cMapping Shared;
  ASSERT_NE(Shared.Base, MAP_FAILED);
  std::atomic<int> Wakes{0};
  cRingWriter Writer(Shared.Base, ToPlugin, [&] {
    ++Wakes;
    return true;
  });
  cRingReader Reader(Shared.Base, ToPlugin);
  // Pieces of many sizes, the last longer than the ring itself.
  std::vector<size_t> Sizes = {1, 7, 4096, 65537, RingBytes - 3, 12345, RingBytes + RingBytes / 2};
  std::string Sent;
  for (size_t Index = 0; Index < Sizes.size(); ++Index)
    for (size_t At = 0; At < Sizes[Index]; ++At) Sent.push_back(static_cast<char>((At * 31 + Index) & 0xff));
  std::string Heard;
  std::thread Taker([&] {
    std::vector<char> Buffer(100000);
    while (Heard.size() < Sent.size()) {
      const long Got = Reader.Read(Buffer.data(), Buffer.size());
      ASSERT_GE(Got, 0);
      Heard.append(Buffer.data(), static_cast<size_t>(Got));
    }
  });
  size_t At = 0;
  for (size_t Size : Sizes) {
    ASSERT_TRUE(Writer.Write(Sent.data() + At, Size, [] { return true; }));
    At += Size;
  }
  Taker.join();
  EXPECT_TRUE(Heard == Sent) << Heard.size() << " of " << Sent.size() << " bytes";
  EXPECT_EQ(Wakes.load(), 0);  // the reader never slept
  EXPECT_FALSE(Reader.HasBytes());
  // A reader that sleeps is woken by the next write, once.
  ASSERT_TRUE(Reader.Sleep());
  ASSERT_TRUE(Writer.Write("ab", 2, [] { return true; }));
  ASSERT_TRUE(Writer.Write("cd", 2, [] { return true; }));
  EXPECT_EQ(Wakes.load(), 1);
  Reader.Woke();
  char Four[4];
  EXPECT_EQ(Reader.Read(Four, 4), 4);
  EXPECT_EQ(std::string(Four, 4), "abcd");
  // Bytes that came before the sleep: no sleep.
  ASSERT_TRUE(Writer.Write("e", 1, [] { return true; }));
  EXPECT_FALSE(Reader.Sleep());
}

// A ring filled up to a few bytes of room, with nothing taken meanwhile,
// from places either side of a page's end and across the ring's: every
// byte it holds comes out as it went in (the writer's look at the next page
// touches only free room).
TEST(RingTest, ANearlyFullRingKeepsEveryByte) {
  for (size_t Start : {size_t(0), size_t(100), size_t(PageBytes - 50), size_t(RingBytes - 10)})
    for (size_t Free :
         {size_t(0), size_t(1), size_t(100), size_t(PageBytes - 1), size_t(PageBytes), size_t(PageBytes + 1)}) {
      cMapping Shared;
      ASSERT_NE(Shared.Base, MAP_FAILED);
      cRingWriter Writer(Shared.Base, ToPlugin, [] { return true; });
      cRingReader Reader(Shared.Base, ToPlugin);
      std::vector<char> Buffer(RingBytes);
      const std::string Before(Start, 'b');
      ASSERT_TRUE(Writer.Write(Before.data(), Before.size(), [] { return true; }));
      ASSERT_EQ(Reader.Read(Buffer.data(), Buffer.size()), static_cast<long>(Start));
      std::string Sent;
      for (size_t At = 0; At < RingBytes - Free; ++At) Sent.push_back(static_cast<char>(1 + (At * 31) % 255));
      ASSERT_TRUE(Writer.Write(Sent.data(), Sent.size(), [] { return true; }));
      ASSERT_EQ(Reader.Read(Buffer.data(), Buffer.size()), static_cast<long>(Sent.size()));
      EXPECT_TRUE(std::string(Buffer.data(), Sent.size()) == Sent) << "from " << Start << ", " << Free << " free";
    }
}

TEST(RingTest, CountsBeyondTheRingAreAFaultOrNoRoom) {
  cMapping Shared;
  ASSERT_NE(Shared.Base, MAP_FAILED);
  auto* Head = static_cast<tRingHead*>(Shared.Base);
  // A writer's count beyond what the ring holds: the reader's fault.
  cRingReader Reader(Shared.Base, ToPlugin);
  Head->Written.store(RingBytes + 1);
  char Byte;
  EXPECT_EQ(Reader.Read(&Byte, 1), -1);
  // A reader's count beyond what was written: no room, until the other side is gone.
  cRingWriter Writer(Shared.Base, ToServer, [] { return true; });
  auto* Other = reinterpret_cast<tRingHead*>(static_cast<char*>(Shared.Base) + RingStride);
  Other->Taken.store(5);
  int Looks = 0;
  EXPECT_FALSE(Writer.Write("x", 1, [&] { return ++Looks < 3; }));
  EXPECT_EQ(Looks, 3);
  // A wake-up that fails is the end of the link.
  Other->Taken.store(0);
  cRingWriter Lost(Shared.Base, ToServer, [] { return false; });
  Other->Asleep.store(1);
  EXPECT_FALSE(Lost.Write("y", 1, [] { return true; }));
}

}  // namespace
