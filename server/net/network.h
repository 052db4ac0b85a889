// The network service: TCP connections and UDP peers as clients of the
// router. Each client is a subscriber with a box of its own, subscribed both
// ways to every loaded plugin when it arrives (ClientsHearAll) or to nothing
// until it SUBSCRIBEs, and speaks the line protocol (lineprotocol/lineprotocol.h).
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
#ifndef DRAVON_SERVER_NET_NETWORK_H
#define DRAVON_SERVER_NET_NETWORK_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/host/plugin-host.h"
#include "server/net/network-settings.h"
#include "server/observe/recorder.h"
#include "server/observe/replayer.h"

namespace Dravon {
namespace Server {

class cLiveFeed;
class cNetworkCore;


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

 private:
  std::unique_ptr<cNetworkCore> Implementation;  // in network-internal.h, where Asio stays
};

}  // namespace Server
}  // namespace Dravon

#endif
