// The link between the server and an isolated plugin's process
// (dravon-plugin-host): frames through two rings in shared memory (ring.h;
// the first frame, Load, on the Unix socket pair that stays for wake-ups
// and for the end of either side). A frame is
// its length (4 bytes, little-endian, what follows it), its kind (1 byte)
// and its fields: numbers of 4 bytes, little-endian, and strings as their
// length (4 bytes) and bytes. Messages to the plugin cross in batches (one
// frame, one write, for everything that waited in its box); the plugin asks
// for the next batch (Want) when it looks for a message and has none left,
// so that messages wait in the server's box, not in a process that may die,
// and a Want says that the plugin has handled the whole last batch.
//
// Pure encoding and decoding, no threads: cLinkReader is one reader's.
#ifndef DRAVON_SERVER_HOST_ISOLATION_LINK_H
#define DRAVON_SERVER_HOST_ISOLATION_LINK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Dravon {
namespace Server {
namespace Link {

enum tKind : uint8_t {
  // server -> plugin process
  Kind_Load = 1,   // identifier, path, arguments: open the file, create, ProcessArguments
  Kind_Start = 2,  // run Main
  Kind_Batch = 3,  // count, then (from, text) per message
  Kind_Sent = 4,   // number 0/1: the answer to SendTo
  Kind_Stop = 5,   // cancel Main, destroy the instance, exit
  Kind_Advertised = 6,  // channel (0: refused), error: the answer to Advertise
  Kind_Subscribed = 7,  // number 0/1, error: the answer to Subscribe
  // plugin process -> server
  Kind_Loaded = 20,  // result, error, name, author, version, interface, traits
  Kind_Want = 21,    // the last batch is taken: send the next
  Kind_Send = 22,    // text: SendMessage
  Kind_SendTo = 23,  // recipient, text: SendMessageTo (answered by Sent)
  Kind_Log = 24,     // level, text
  Kind_Ended = 25,   // result: Main returned
  Kind_Failed = 26,  // text: Main threw
  // interface 5
  Kind_Advertise = 27,  // topic, schema name, schema encoding, schema, message encoding (answered by Advertised)
  Kind_Publish = 28,    // channel, time's low and high 32 bits, data
  Kind_Subscribe = 29,  // topic (answered by Subscribed)
};

// The exit status of a plugin's process whose plugin closed or replaced the
// link's descriptor (as code that closes every descriptor above 2 before
// it starts a helper does): the process ends itself, and the server says so.
constexpr int LinkLostStatus = 121;

// How long the link's threads look for work before they sleep
// (threads/spin.h): a wake-up across the two processes (a byte on the
// socket, a poll that returns) takes longer than within one, so the window
// is twice the boxes' 50 us; with 50 us a sleep never ended within the
// window and every hop of a round trip slept (bench/isolation_bench, on the
// socket link before the rings: p50 24 us at 100 us, 120 us at 50 us).
constexpr std::chrono::microseconds SpinWindow{100};

// A frame's fields are longer than this at most: a peer that says more is
// broken, and the link ends.
constexpr uint32_t MostFrameBytes = 64 * 1024 * 1024;

// Builds one frame: Begin, then the fields, then Finish (which writes the
// length). Several frames may follow each other in one buffer.
class cFrameWriter {
 public:
  explicit cFrameWriter(std::string* aOut) : Out(*aOut) {}
  cFrameWriter& Begin(tKind Kind);
  cFrameWriter& Number(uint32_t Value);
  cFrameWriter& Text(const std::string& Value);
  void Finish();

 private:
  std::string& Out;
  size_t Start = 0;
};

// One frame's fields, read in order. A read past the end, or a string
// longer than what is left, sets the fault (IsGood false) and gives 0 or "".
class cFrame {
 public:
  cFrame(tKind aKind, std::string aBody) : Kind(aKind), Body(std::move(aBody)) {}
  tKind GetKind() const { return Kind; }
  uint32_t Number();
  std::string Text();
  bool IsGood() const { return Good; }
  bool IsAtEnd() const { return At == Body.size(); }

 private:
  tKind Kind;
  std::string Body;
  size_t At = 0;
  bool Good = true;
};

// Takes bytes as they come and hands out whole frames.
class cLinkReader {
 public:
  void Append(const char* Data, size_t Size) { Buffer.append(Data, Size); }
  enum tNext { Next_Frame, Next_More, Next_Fault };
  // Next_More: no whole frame yet; Next_Fault: a length beyond MostFrameBytes.
  tNext Next(cFrame* Frame);

 private:
  std::string Buffer;
  size_t At = 0;
};

// Writes all of Size bytes to the socket Fd (retrying short writes and
// EINTR, raising no SIGPIPE); false, with errno, when the peer is gone.
bool WriteAll(int Fd, const char* Data, size_t Size);

}  // namespace Link
}  // namespace Server
}  // namespace Dravon

#endif
