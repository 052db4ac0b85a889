// The network service: TCP connections and UDP peers as clients of the
// router. Each client is a subscriber with a box of its own, subscribed both
// ways to every loaded plugin when it arrives, and speaks the line protocol
// of server/protocol.h. There is no authentication: the service belongs on a
// trusted network.
//
// Threads: one network thread runs all socket I/O; each client has a
// delivery thread that sleeps on its box and writes what arrives (directly
// when the socket takes it, through the network thread otherwise). Nothing
// polls: an idle service sleeps in the kernel.
//
// Limits: at most MaxClients clients; a line longer than MaxLineLength ends
// the connection; a client with more than MaxPendingBytes of output waiting
// (it stopped reading) is disconnected, and no other client is affected; a
// UDP client silent for UdpIdleTimeoutMs is dropped.
//
// Start and Stop are called from one thread (the server's main thread); the
// getters from any. The host must outlive the service.
#ifndef DRAVON_SERVER_NETWORK_H
#define DRAVON_SERVER_NETWORK_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "server/plugin-host.h"

namespace Dravon {
namespace Server {

struct tNetworkSettings {
  unsigned short TcpPort = 8684;  // 0: the system chooses
  unsigned short UdpPort = 8684;
  size_t MaxClients = 64;
  size_t MaxLineLength = 64 * 1024;
  size_t MaxPendingBytes = 4 * 1024 * 1024;
  int UdpIdleTimeoutMs = 60000;
};

class cNetworkService {
 public:
  cNetworkService(cPluginHost& Host, tNetworkSettings Settings, bool Verbose, std::ostream& Log);
  ~cNetworkService();  // Stop
  cNetworkService(const cNetworkService&) = delete;
  cNetworkService& operator=(const cNetworkService&) = delete;

  // Binds both ports on all interfaces (IPv6 with IPv4 mapped, IPv4 alone
  // where IPv6 is missing) and starts serving. False, with *Error naming the
  // port and the reason, when a port cannot be bound; nothing runs then.
  bool Start(std::string* Error);
  // Disconnects every client (its subscriber and subscriptions go) and stops
  // the network thread. Safe to call twice.
  void Stop();

  unsigned short GetTcpPort() const;  // the ports bound, after Start
  unsigned short GetUdpPort() const;
  size_t GetClientCount() const;

  class cImplementation;  // in network.cpp, where Asio stays

 private:
  std::unique_ptr<cImplementation> Implementation;
};

}  // namespace Server
}  // namespace Dravon

#endif
