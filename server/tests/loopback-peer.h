// A stand-in peer for a test (a GPS daemon, a proxy in front of a broker): a
// listener on a free loopback port and a thread that runs Serve. Release
// lets Serve go on past a point of the test's choosing; destruction stops
// and joins the thread, then closes the listener.
#ifndef DRAVON_SERVER_TESTS_LOOPBACK_PEER_H
#define DRAVON_SERVER_TESTS_LOOPBACK_PEER_H

#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/tests/ports.h"

namespace TestSupport {

class cLoopbackPeer {
 public:
  cLoopbackPeer() : Listener(ListenOnLoopback(&Port)) {}
  virtual ~cLoopbackPeer() { close(Listener); }
  cLoopbackPeer(const cLoopbackPeer&) = delete;
  cLoopbackPeer& operator=(const cLoopbackPeer&) = delete;

  void Release() { Released = true; }
  unsigned short Port = 0;  // 0 when no listener could be had

 protected:
  // From the derived constructor, once the derived part is there.
  void Start() { Thread = std::thread([this] { Serve(); }); }
  // From the derived destructor, while the derived part is still there.
  void Stop() {
    Stopping = true;
    if (Thread.joinable()) Thread.join();
  }
  virtual void Serve() = 0;
  // One 50 ms look at Fd for input; false when it has none (or stopping).
  bool Readable(int Fd) { return !Stopping && TestSupport::Readable(Fd, 50); }

  int Listener;
  std::atomic<bool> Stopping{false}, Released{false};

 private:
  std::thread Thread;
};

}  // namespace TestSupport

#endif
