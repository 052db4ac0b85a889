// Loopback addresses, and free ports for tests that start a program of their
// own (a broker, a GPS daemon) which cannot be told to choose a port and
// report it.
#ifndef DRAVON_SERVER_TESTS_PORTS_H
#define DRAVON_SERVER_TESTS_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestSupport {

// 127.0.0.1:Port (0: any free port, for bind).
inline sockaddr_in LoopbackAddress(unsigned short Port) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(Port);
  return Address;
}

// A port that was free a moment ago (for a program that cannot be told to
// choose one and report it).
inline unsigned short FreePort() {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address = LoopbackAddress(0);
  bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
  socklen_t Length = sizeof(Address);
  getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
  close(Fd);
  return ntohs(Address.sin_port);
}

inline bool Accepts(unsigned short Port) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address = LoopbackAddress(Port);
  bool Connected = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  close(Fd);
  return Connected;
}

// A TCP socket listening on 127.0.0.1 on a port of the system's choosing,
// for a stand-in peer in a test; -1 when none can be had. *Port is the port.
inline int ListenOnLoopback(unsigned short* Port) {
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address = LoopbackAddress(0);
  socklen_t Length = sizeof(Address);
  if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 || listen(Fd, 4) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
    if (Fd >= 0) close(Fd);
    *Port = 0;
    return -1;
  }
  *Port = ntohs(Address.sin_port);
  return Fd;
}

// Whether Fd has input within TimeoutMs.
inline bool Readable(int Fd, int TimeoutMs) {
  pollfd Poll{Fd, POLLIN, 0};
  return poll(&Poll, 1, TimeoutMs) == 1;
}

}  // namespace TestSupport

#endif
