// The web side of the network service: HTTP and WebSocket on one port
// (tNetworkSettings::WebPort) on the service's listen addresses and its
// first network thread, with websocketpp on that thread's Asio context.
//
//   GET /             the console page (embedded in the program)
//   GET /api/plugins  JSON: the plugins with their counters
//   GET /api/routes   JSON: the routes
//   GET /api/stats    JSON: uptime, clients, plugins and clients with counters
//   GET /metrics      the same in Prometheus' text exposition format
//   GET /ws           a WebSocket that speaks the line protocol, one text
//                     frame per line each way; a client like a TCP one
//                     (subscriber "ws:<address>:<port>", the same limits)
//   GET /             with the subprotocol foxglove.websocket.v1 (or
//                     foxglove.sdk.v1): the live view (live-view.h), a
//                     client that counts as the others; without either,
//                     400; with a token, it needs "?token=<token>" or the
//                     bearer header (else 401)
// Anything else is 404, another method 405, a body over MaxHttpBodyBytes
// 413, headers over 16000 bytes 431. With a token, /api/ and /metrics need
// "Authorization: Bearer <token>" (else 401); a WebSocket with that header
// starts authenticated, otherwise its first line must be "AUTH <token>".
// Nothing is served from disk. A request whose Host is not this robot's
// (IsOwnHost) gets 421; a WebSocket upgrade whose Origin is another site's
// 403, one of a draft before RFC 6455 (no Sec-WebSocket-Version 13) 426. A
// binary frame closes its WebSocket with 1003; text that is not UTF-8 goes
// out with U+FFFD in its place.
//
// Owned by the service's implementation; Bind and Serve on the main thread
// before the network threads run, Stop and the rest on the first network
// thread.
#ifndef DRAVON_SERVER_NET_WEB_H
#define DRAVON_SERVER_NET_WEB_H

#include <memory>
#include <string>
#include <vector>

#include "server/net/transport.h"


namespace Dravon {
namespace Server {

class cNetworkCore;

class cWebService final : public cTransport {
 public:
  explicit cWebService(cNetworkCore& Service);
  ~cWebService() override;
  cWebService(const cWebService&) = delete;
  cWebService& operator=(const cWebService&) = delete;

  // Binds the web port on every listen address; false, with *Error naming
  // the port and the reason, when one cannot be bound.
  bool Bind(std::string* Error) override;
  // Starts accepting (connections are served once the network thread runs).
  void Serve() override;
  // Network thread: closes the acceptors and every connection still open.
  void Stop() override;
  unsigned short GetPort() const override;

  class cImplementation;

 private:
  std::unique_ptr<cImplementation> Implementation;
};

// Whether Host (a request's Host header: a name or address, maybe with a
// port) names this robot: an IPv4 or IPv6 address, "localhost", this
// machine's host name (with ".local" too), or a name in Listed; names are
// compared without regard to case and a trailing dot. Any thread.
bool IsOwnHost(const std::string& Host, const std::vector<std::string>& Listed);

// The console page, embedded at build time.
extern const char* const ConsolePage;

}  // namespace Server
}  // namespace Dravon

#endif
