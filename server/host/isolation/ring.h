// The link's two byte streams in shared memory: one ring a direction, in
// one memfd mapping that the server makes and the plugin's process maps
// (descriptor 4 at its start). The frames of link.h cross in them, so that a
// message costs a copy in and a copy out, and no system call while the
// reader is awake; the socket pair stays for what a ring cannot say: a
// wake-up byte to a reader that sleeps (on the socket, in poll), and the end
// of the other side.
//
// Each ring is a single-producer single-consumer stream of RingBytes:
//
//   Written   bytes the writer has put in since the start (mod 2^32)
//   Taken     bytes the reader has taken out since the start (mod 2^32)
//   Asleep    1 while the reader sleeps: a writer that finds it so sends
//             one wake-up byte on the socket (and clears it)
//
// The writer copies the bytes in, then publishes Written (release); the
// reader reads Written (acquire), copies, then publishes Taken. Each side
// keeps its own count and trusts nothing of the other's: the server finds a
// Written that says more than the ring holds a fault of the plugin's (the
// link ends), and a Taken beyond what was written no room.
//
// A frame longer than the ring streams through it in pieces as the reader
// takes them. Not synchronised: one writer thread at a time on a
// cRingWriter (its owner holds a lock), one reader thread on a cRingReader.
#ifndef DRAVON_SERVER_HOST_ISOLATION_RING_H
#define DRAVON_SERVER_HOST_ISOLATION_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Dravon {
namespace Server {
namespace Link {

// Of data, a direction: a batch of the server's (at most about 1 MiB)
// streams through in pieces; more would cost each isolated plugin's
// process memory and no speed.
constexpr uint32_t RingBytes = 1024 * 1024;
// A page of the ring's mapping (the smallest that a system maps).
constexpr uint32_t PageBytes = 4096;

struct tRingHead {
  alignas(64) std::atomic<uint32_t> Written;
  alignas(64) std::atomic<uint32_t> Taken;
  alignas(64) std::atomic<uint32_t> Asleep;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the rings need lock-free 32-bit atomics");

// The mapping: the ring to the plugin, then the ring to the server.
constexpr size_t RingStride = sizeof(tRingHead) + RingBytes;
constexpr size_t RingMappingBytes = 2 * RingStride;
enum tDirection { ToPlugin = 0, ToServer = 1 };

// Sends a sleeping reader its wake-up byte on the link's socket. False when
// the socket is gone; a socket already full of them holds one, which will do.
bool SendWakeUp(int Socket);

class cRingWriter {
 public:
  // Wake sends the reader its wake-up byte (false: the link is gone).
  cRingWriter(void* Mapping, tDirection Direction, std::function<bool()> Wake);
  // Copies Size bytes in, waiting for room as the reader takes (spinning a
  // little, then sleeping 50 us at a time). False when Wake failed or
  // Alive said the other side is gone while it waited (then part may have
  // gone in).
  bool Write(const char* Bytes, size_t Size, const std::function<bool()>& Alive);

 private:
  // Writes a byte at the start of the next page once it is free room. The
  // first store into a page of the mapping in a while can cost
  // microseconds (measured on a virtual machine, every lap of the ring);
  // paid here, after a message's bytes are out, it holds up no message.
  void TouchNextPage();
  tRingHead* Head;
  char* Data;
  uint32_t Written = 0;
  uint32_t Touched = 0;  // the page start touched last
  const std::function<bool()> Wake;
};

class cRingReader {
 public:
  cRingReader(void* Mapping, tDirection Direction);
  // Whether bytes wait.
  bool HasBytes() const { return Head->Written.load(std::memory_order_acquire) != Taken; }
  // Copies out up to Most bytes of what waits: their count (0: none), or
  // -1 when the writer's count says more than the ring holds.
  long Read(char* Out, size_t Most);
  // Before a sleep: says so to writers; false when bytes came meanwhile
  // (then it does not sleep). After the sleep, Woke.
  bool Sleep();
  void Woke() { Head->Asleep.store(0, std::memory_order_relaxed); }

 private:
  tRingHead* Head;
  const char* Data;
  uint32_t Taken = 0;
};

}  // namespace Link
}  // namespace Server
}  // namespace Dravon

#endif
