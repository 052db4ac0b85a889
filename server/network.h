// The network service: TCP connections and UDP peers as clients of the
// router. Each client is a subscriber with a box of its own, subscribed both
// ways to every loaded plugin when it arrives (ClientsHearAll) or to nothing
// until it SUBSCRIBEs, and speaks the line protocol of server/protocol.h.
// With a Token, a client must first AUTH with it: until then it is refused
// every command and subscribed to nothing; a wrong token ends it, and so does
// a silence of AuthTimeoutMs before it. Clients not yet authenticated hold at
// most half of MaxClients: a new one beyond that cuts the oldest of them, so
// connections that never authenticate cannot lock an operator out. Nothing is
// encrypted: the service belongs on a trusted network or behind a tunnel.
//
// Threads: a fixed few network threads (Threads) do all of it, for any
// number of clients. The first accepts, and serves the UDP peers and the web
// console; each TCP connection is served wholly by one of them, taken in
// turn. A client's box signals an eventfd when a message comes in; the
// client's thread takes what waits and writes it out in one piece (directly
// when the socket takes it, asynchronously otherwise). While work comes in
// quick succession a thread looks for more for up to 50 us before it
// sleeps; an idle service sleeps in the kernel.
//
// Limits: at most MaxClients TCP clients (the next gets "ERROR too many
// clients") and MaxUdpPeers UDP peers (a new one drops the peer heard least
// recently); a line longer than MaxLineLength (without its "\n" or "\r\n")
// ends the connection; a client with more than MaxPendingBytes of output
// waiting (it stopped reading) is cut with an abortive close, and no other
// client is affected; a UDP client silent for UdpIdleTimeoutMs is dropped. A
// client for which no eventfd can be opened (out of descriptors) is refused
// with "ERROR server busy". After a TCP client's end of input, every command it sent is
// answered and deliveries reach it for HalfClosedLingerMs; then it is closed.
// Nothing after BYE runs. A UDP datagram of several lines is several
// commands; a line too large for a datagram reaches a UDP peer as "ERROR too
// large for UDP".
//
// Start and Stop are called from one thread (the server's main thread); the
// getters from any. The host must outlive the service.
#ifndef DRAVON_SERVER_NETWORK_H
#define DRAVON_SERVER_NETWORK_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/plugin-host.h"
#include "server/recorder.h"
#include "server/replayer.h"

namespace Dravon {
namespace Server {

class cLiveFeed;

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

class cNetworkService {
 public:
  // Log must outlive the service.
  cNetworkService(cPluginHost& Host, tNetworkSettings Settings, cLog& Log);
  ~cNetworkService();  // Stop
  cNetworkService(const cNetworkService&) = delete;
  cNetworkService& operator=(const cNetworkService&) = delete;

  // Binds both ports (and the web port) on every listen address; connections wait in the
  // kernel until Serve. False, with *Error naming the port (and the address
  // where it is not "::") and the reason, when a port cannot be bound or an
  // address is not one; nothing stays bound then.
  bool Bind(std::string* Error);
  // Starts accepting and serving, on the network threads. After Bind.
  void Serve();
  // The recorder that RECORD commands and the metrics speak to (null:
  // none; it must outlive the service). Before Serve.
  void SetRecorder(cRecorder* Recorder);
  // The replay that REPLAY commands speak to (null: none; it must outlive
  // the service). Before Serve.
  void SetReplayer(cReplayer* Replayer);
  // The live view's feed, which live-view clients (foxglove.websocket.v1
  // on the web port) join (null: none, and such upgrades are refused; it
  // must outlive the service). Before Serve.
  void SetLiveFeed(cLiveFeed* Feed);
  // Bind, then Serve.
  bool Start(std::string* Error);
  // Disconnects every client (its subscriber and subscriptions go) and stops
  // the network threads. Safe to call twice.
  void Stop();

  unsigned short GetTcpPort() const;  // the ports bound, after Start
  unsigned short GetUdpPort() const;
  unsigned short GetWebPort() const;  // 0 without a web port
  size_t GetClientCount() const;
  // Reply lines and deliveries withheld from UDP peers not yet proven.
  unsigned long GetUdpLinesWithheld() const;

  class cImplementation;  // in network.cpp, where Asio stays

 private:
  std::unique_ptr<cImplementation> Implementation;
};

}  // namespace Server
}  // namespace Dravon

#endif
