// Service manager notifications (systemd's notify protocol): one datagram
// "READY=1" or "STOPPING=1" to the AF_UNIX socket named by $NOTIFY_SOCKET (a
// path, or "@name" for the abstract namespace). Without the variable nothing
// is sent. Blocking is not an issue: the datagram is tiny and the socket is
// the service manager's. Called from the main thread.
#ifndef DRAVON_SERVER_NOTIFY_H
#define DRAVON_SERVER_NOTIFY_H

#include <string>

namespace Dravon {
namespace Server {

// Sends State; "" on success or without $NOTIFY_SOCKET, else the reason.
std::string NotifyServiceManager(const std::string& State);

}  // namespace Server
}  // namespace Dravon

#endif
