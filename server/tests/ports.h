// Loopback addresses, and free ports for tests that start a program of their
// own (a broker, a GPS daemon) which cannot be told to choose a port and
// report it.
#ifndef DRAVON_SERVER_TESTS_PORTS_H
#define DRAVON_SERVER_TESTS_PORTS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace TestSupport {

// 127.0.0.1:Port (0: any free port, for bind).
inline sockaddr_in LoopbackAddress(unsigned short Port) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(Port);
  return Address;
}

// A port that is free, for a program that cannot be told to choose one and
// report it, and that no other test program of this machine is handed while
// this one runs. It is taken from below the system's ephemeral ports
// (ip_local_port_range), which bind to port 0 and the local ends of
// connections draw from: a port of that range, once let go, may be handed
// to another test's server, or a stand-in daemon, before this test's own
// daemon binds it, and the two tests meet each other's peers. Tests run
// side by side (a test and its isolated twin at once), so a port is also
// claimed: a lock on a file named after it, held until the program ends
// (the empty files stay for the next run).
inline unsigned short FreePort() {
  int Low = 32768;
  if (FILE* Range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int High = 0;
    if (std::fscanf(Range, "%d %d", &Low, &High) != 2) Low = 32768;
    std::fclose(Range);
  }
  // Below the range where there is room (never the well-known ports, nor
  // the server's own 8684 and 8686), else in it as the system would choose.
  const int From = std::max(10000, Low - 16384), Span = Low - From;
  std::mt19937 Pick(static_cast<unsigned>(getpid()) * 2654435761u ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int Try = 0;; ++Try) {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address =
        LoopbackAddress(Span >= 1000 && Try < 200
                            ? static_cast<unsigned short>(From + static_cast<int>(Pick() % static_cast<unsigned>(Span)))
                            : 0);
    const bool Bound = bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
    socklen_t Length = sizeof(Address);
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    close(Fd);
    if (!Bound) {
      if (Try >= 400) return 0;  // nothing binds: the caller's daemon will say why
      continue;
    }
    const unsigned short Port = ntohs(Address.sin_port);
    mkdir("/tmp/dravon-test-ports", 0777);  // the claims of every test program, an empty file a port
    const std::string Claim = "/tmp/dravon-test-ports/" + std::to_string(Port);
    const int Lock = open(Claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (Lock >= 0 && flock(Lock, LOCK_EX | LOCK_NB) == 0) return Port;  // Lock stays open: the claim
    if (Lock >= 0) close(Lock);
    if (Try >= 300) return Port;  // no claim to be had: a free port is the best there is
  }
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
