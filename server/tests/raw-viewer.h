// A live-view client (foxglove.websocket.v1) written by hand, for tests
// where a viewer must stall or send what no library would: the upgrade,
// masked text frames out, frames in. Its receive buffer is small, so that a
// viewer that does not read stalls the server's socket soon.
#ifndef DRAVON_SERVER_TESTS_RAW_VIEWER_H
#define DRAVON_SERVER_TESTS_RAW_VIEWER_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/tests/line-client.h"
#include "server/tests/ports.h"

namespace TestSupport {

// Bytes gather in Buffer: Fill adds at its end, Next takes whole frames off its front. Check
// Upgraded before relying on frames.
class cRawViewer {
 public:
  struct tFrame {
    int Opcode;
    std::string Payload;
  };
  explicit cRawViewer(unsigned short Port) : Socket(Port, false, 4096) {
    Socket.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n");
    // Reads up to the blank line that ends the response; gives up after 3 s of silence or a close.
    while (Buffer.find("\r\n\r\n") == std::string::npos && Fill(3000)) {
    }
    const size_t End = Buffer.find("\r\n\r\n");
    Upgraded = Buffer.compare(0, 12, "HTTP/1.1 101") == 0 && End != std::string::npos;
    // Bytes behind the header stay, as they may already be the first frames.
    if (End != std::string::npos) Buffer.erase(0, End + 4);
  }
  void Send(const std::string& Text) {
    // 0x81 is a whole text message in one frame.
    std::string Frame(1, '\x81');
    // WebSocket clients must mask what they send; the key travels in the frame, so a fixed one
    // will do.
    const unsigned char Mask[4] = {1, 2, 3, 4};
    if (Text.size() < 126) {
      Frame.push_back(static_cast<char>(0x80 | Text.size()));
    } else {
      // 126 announces a two-byte length, high byte first: 300 goes out as 1, 44. Text must stay
      // below 65536 bytes.
      Frame.push_back(static_cast<char>(0x80 | 126));
      Frame.push_back(static_cast<char>(Text.size() >> 8));
      Frame.push_back(static_cast<char>(Text.size() & 0xff));
    }
    Frame.append(reinterpret_cast<const char*>(Mask), 4);
    for (size_t At = 0; At < Text.size(); ++At) Frame.push_back(static_cast<char>(Text[At] ^ Mask[At % 4]));
    Socket.Write(Frame);
  }
  // Frames until none has come for IdleMs.
  std::vector<tFrame> Read(int IdleMs) {
    std::vector<tFrame> Frames;
    for (;;) {
      tFrame Frame;
      while (Next(&Frame)) Frames.push_back(Frame);
      // The wait starts anew whenever bytes arrive; a closed connection ends it too.
      if (!Fill(IdleMs)) return Frames;
    }
  }
  bool Upgraded = false;

 private:
  bool Fill(int TimeoutMs) {
    if (!Readable(Socket.GetFd(), TimeoutMs)) return false;
    char Chunk[65536];
    const ssize_t Got = recv(Socket.GetFd(), Chunk, sizeof(Chunk), 0);
    // 0 is a close by the server, below 0 an error.
    if (Got <= 0) return false;
    Buffer.append(Chunk, static_cast<size_t>(Got));
    return true;
  }
  bool Next(tFrame* Frame) {
    // Nothing is removed until the frame is complete, so a false return can be tried again after
    // Fill.
    if (Buffer.size() < 2) return false;
    uint64_t Length = static_cast<unsigned char>(Buffer[1]) & 0x7f;
    size_t At = 2;
    const size_t Extra = Length == 126 ? 2 : Length == 127 ? 8 : 0;
    if (Buffer.size() < At + Extra) return false;
    if (Extra != 0) {
      Length = 0;
      // High byte first: 1, 44 gives 300.
      for (size_t Byte = 0; Byte < Extra; ++Byte) Length = (Length << 8) | static_cast<unsigned char>(Buffer[At + Byte]);
      At += Extra;
    }
    if (Buffer.size() < At + Length) return false;
    Frame->Opcode = Buffer[0] & 0x0f;
    Frame->Payload = Buffer.substr(At, Length);
    Buffer.erase(0, At + Length);
    return true;
  }
  cLineClient Socket;
  std::string Buffer;
};

}  // namespace TestSupport

#endif
