// What the network service is told at start: ports, addresses, limits and
// the token (the service's header, server/net/network.h, says what each
// means for clients). A plain value, copied into the service.
#ifndef DRAVON_SERVER_NET_NETWORK_SETTINGS_H
#define DRAVON_SERVER_NET_NETWORK_SETTINGS_H

#include <cstddef>
#include <string>
#include <vector>

namespace Dravon {
namespace Server {

struct tNetworkSettings {
  unsigned short TcpPort = 8684;  // 0: the system chooses
  unsigned short UdpPort = 8684;
  // HTTP and WebSocket (the web console, its API and the metrics) on the
  // same listen addresses: -1 off, 0 the system chooses.
  int WebPort = -1;
  size_t MaxHttpBodyBytes = 16 * 1024;  // a request body beyond it is refused (413)
  // Web connections still in their HTTP exchange or WebSocket handshake at
  // most; a new one beyond them cuts the oldest.
  size_t MaxWebHandshakes = 128;
  // Origins of pages elsewhere whose WebSocket upgrades are taken, as the
  // browser sends them ("http://dashboard:3000"). An upgrade without an
  // Origin (not a browser) or from this server's own pages is always taken;
  // any other is refused with 403, so that a page elsewhere cannot reach the
  // robot through its operator's browser.
  std::vector<std::string> WebOrigins;
  // Host names (beyond addresses, localhost and this machine's name) that
  // requests to the web port may name; a request for any other gets 421, so
  // that a name an attacker points here (DNS rebinding) reaches nothing.
  std::vector<std::string> WebHosts;
  // Addresses to listen on, each for TCP and UDP: "::" is every address,
  // IPv4 included (IPv4 alone where IPv6 is missing); "127.0.0.1" this
  // machine only. With port 0 the later addresses take the first one's port.
  std::vector<std::string> Listen = {"::"};
  bool ClientsHearAll = true;
  std::string Token;  // empty: no authentication
  size_t MaxClients = 64;    // TCP connections
  size_t MaxUdpPeers = 64;   // UDP peers, a table of their own
  int HalfClosedLingerMs = 1000;  // deliveries still reach a half-closed client this long
  size_t MaxLineLength = 64 * 1024;
  size_t MaxPendingBytes = 4 * 1024 * 1024;
  // Bytes waiting for one live-view client at most (its data; a quarter of
  // it may be in the socket's hands): beyond it the oldest are dropped.
  size_t LiveBufferBytes = 4 * 1024 * 1024;
  int UdpIdleTimeoutMs = 60000;
  // With a Token: a client that has not authenticated this long is cut.
  int AuthTimeoutMs = 10000;
  // Network threads; 0: one per two processors, at least one and at most
  // four (a round trip through a plugin wakes three threads, more than one
  // thread can do for many clients at once).
  unsigned int Threads = 0;
};

}  // namespace Server
}  // namespace Dravon

#endif
