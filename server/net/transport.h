// What the network service's core knows of a transport beside its own TCP
// and UDP (the web port, server/net/web.h), which the service's face makes
// and hands it: bound, served and stopped with the core's.
#ifndef DRAVON_SERVER_NET_TRANSPORT_H
#define DRAVON_SERVER_NET_TRANSPORT_H

#include <string>

namespace Dravon {
namespace Server {

class cTransport {
 public:
  virtual ~cTransport() = default;
  // False, with *Error naming the port and the reason.
  virtual bool Bind(std::string* Error) = 0;
  virtual void Serve() = 0;
  virtual void Stop() = 0;  // on the first network thread
  virtual unsigned short GetPort() const = 0;
};

}  // namespace Server
}  // namespace Dravon

#endif
