// A line-protocol client over a real TCP or UDP socket on loopback, for tests
// and benchmarks.
#ifndef DRAVON_SERVER_TESTS_LINE_CLIENT_H
#define DRAVON_SERVER_TESTS_LINE_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "server/tests/ports.h"

namespace TestSupport {

class cLineClient {
 public:
  // Connects to 127.0.0.1:Port over TCP (Datagram false) or UDP.
  cLineClient(unsigned short Port, bool Datagram = false, int ReceiveBuffer = 0) {
    Fd = socket(AF_INET, Datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (ReceiveBuffer > 0) setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof(ReceiveBuffer));
    int One = 1;
    if (!Datagram) setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
    sockaddr_in Address = LoopbackAddress(Port);
    Connected = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  }
  ~cLineClient() { Close(); }
  cLineClient(const cLineClient&) = delete;
  cLineClient& operator=(const cLineClient&) = delete;

  bool IsConnected() const { return Connected; }
  int GetFd() const { return Fd; }
  void Close() {
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }

  // Writes Text as it is (add the "\n" yourself over TCP).
  bool Write(const std::string& Text) {
    size_t Done = 0;
    while (Done < Text.size()) {
      ssize_t Sent = send(Fd, Text.data() + Done, Text.size() - Done, MSG_NOSIGNAL);
      if (Sent <= 0) return false;
      Done += static_cast<size_t>(Sent);
    }
    return true;
  }

  // The next line without its "\n" (a datagram over UDP); false on time-out,
  // end of stream or error. Closed() tells the end of stream apart.
  bool ReadLine(std::string* Line, int TimeoutMs = 3000) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      size_t End = Buffered.find('\n');
      if (End != std::string::npos) {
        *Line = Buffered.substr(0, End);
        Buffered.erase(0, End + 1);
        return true;
      }
      int Left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count());
      if (Left <= 0) return false;
      pollfd Poll{Fd, POLLIN, 0};
      if (poll(&Poll, 1, Left) <= 0) return false;
      char Chunk[65536];
      ssize_t Length = recv(Fd, Chunk, sizeof(Chunk), 0);
      if (Length <= 0) {
        EndOfStream = true;
        return false;
      }
      Buffered.append(Chunk, static_cast<size_t>(Length));
    }
  }
  bool Closed() const { return EndOfStream; }

 private:
  int Fd = -1;
  bool Connected = false;
  bool EndOfStream = false;
  std::string Buffered;
};

// Sends Command and returns the first line that comes back.
inline std::string Ask(cLineClient& Client, const std::string& Command, int TimeoutMs = 3000) {
  Client.Write(Command + "\n");
  std::string Line;
  return Client.ReadLine(&Line, TimeoutMs) ? Line : "(nothing)";
}

// A new UDP peer is answered with no more bytes than it sent, and is
// subscribed once it has shown that it hears the server (without a token):
// a first datagram whose reply fits (blank lines pad it), after which the
// peer's next datagram proves it. True when the reply came.
inline bool Greet(cLineClient& Udp) {
  Udp.Write("HELP BYE\n\n\n\n\n\n\n\n\n");
  std::string Usage, Ok;
  return Udp.ReadLine(&Usage) && Usage == "HELP BYE" && Udp.ReadLine(&Ok) && Ok == "OK";
}

}  // namespace TestSupport

#endif
