#include "server/host/isolation/ring.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "threads/spin.h"

namespace Dravon {
namespace Server {
namespace Link {

namespace {

tRingHead* HeadOf(void* Mapping, tDirection Direction) {
  return reinterpret_cast<tRingHead*>(static_cast<char*>(Mapping) + RingStride * Direction);
}

}  // namespace

bool SendWakeUp(int Socket) {
  return send(Socket, "w", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 || errno == EAGAIN || errno == EWOULDBLOCK;
}

cRingWriter::cRingWriter(void* Mapping, tDirection Direction, std::function<bool()> aWake)
    : Head(HeadOf(Mapping, Direction)),
      Data(reinterpret_cast<char*>(Head) + sizeof(tRingHead)),
      Wake(std::move(aWake)) {}

bool cRingWriter::Write(const char* Bytes, size_t Size, const std::function<bool()>& Alive) {
  Threads::cSpinner Spinner(std::chrono::microseconds(50));
  while (Size > 0) {
    const uint32_t Used = Written - Head->Taken.load(std::memory_order_acquire);
    const uint32_t Room = Used > RingBytes ? 0 : RingBytes - Used;  // a reader's count beyond ours: no room
    if (Room == 0) {
      // The reader is behind: it is awake (it has bytes to take), so no
      // wake-up is owed; a while later there is room, or the other side
      // has gone.
      if (!Alive()) return false;
      Spinner.SpinThenSleep([&] { return Written - Head->Taken.load(std::memory_order_acquire) < RingBytes; },
                            [] {
                              const timespec Pause{0, 50000};
                              nanosleep(&Pause, nullptr);
                            });
      continue;
    }
    const uint32_t Count = static_cast<uint32_t>(std::min<size_t>(Size, Room));
    const uint32_t At = Written % RingBytes;
    const uint32_t First = std::min(Count, RingBytes - At);
    std::memcpy(Data + At, Bytes, First);
    std::memcpy(Data, Bytes + First, Count - First);
    Written += Count;
    Bytes += Count;
    Size -= Count;
    Head->Written.store(Written, std::memory_order_release);
    // Against the reader's Sleep: either it sees these bytes, or this sees
    // it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Head->Asleep.load(std::memory_order_relaxed) != 0 && Head->Asleep.exchange(0) != 0 && !Wake()) return false;
  }
  TouchNextPage();
  return true;
}

void cRingWriter::TouchNextPage() {
  const uint32_t Next = (Written | (PageBytes - 1)) + 1;  // the next page's first byte
  if (Next == Touched) return;
  const uint32_t Used = Written - Head->Taken.load(std::memory_order_acquire);
  if (Used > RingBytes || Next - Written >= RingBytes - Used) return;  // not free room yet: touched later
  Touched = Next;
  reinterpret_cast<volatile char*>(Data)[Next % RingBytes] = 0;
}

cRingReader::cRingReader(void* Mapping, tDirection Direction)
    : Head(HeadOf(Mapping, Direction)), Data(reinterpret_cast<const char*>(Head) + sizeof(tRingHead)) {}

long cRingReader::Read(char* Out, size_t Most) {
  const uint32_t Used = Head->Written.load(std::memory_order_acquire) - Taken;
  if (Used > RingBytes) return -1;
  const uint32_t Count = static_cast<uint32_t>(std::min<size_t>(Used, Most));
  if (Count == 0) return 0;
  const uint32_t At = Taken % RingBytes;
  const uint32_t First = std::min(Count, RingBytes - At);
  std::memcpy(Out, Data + At, First);
  std::memcpy(Out + First, Data, Count - First);
  Taken += Count;
  Head->Taken.store(Taken, std::memory_order_release);
  // The next page's address looked up now (a prefetch walks the page
  // tables) rather than with the message that reaches it.
  __builtin_prefetch(Data + ((Taken | (PageBytes - 1)) + 1) % RingBytes);
  return static_cast<long>(Count);
}

bool cRingReader::Sleep() {
  Head->Asleep.store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!HasBytes()) return true;
  Head->Asleep.store(0, std::memory_order_relaxed);
  return false;
}

}  // namespace Link
}  // namespace Server
}  // namespace Dravon
