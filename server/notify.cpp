/*
 * Turns the environment's socket name into an address and sends State there from a socket made for
 * this one call, returning a failure as text.
 */
#include "server/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace Dravon {
namespace Server {

std::string NotifyServiceManager(const std::string& State) {
  const char* Name = std::getenv("NOTIFY_SOCKET");
  if (Name == nullptr || *Name == '\0') return "";
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  size_t Length = std::strlen(Name);
  // The length limit leaves a zero byte after a path.
  if ((Name[0] != '/' && Name[0] != '@') || Length >= sizeof(Address.sun_path))
    return "NOTIFY_SOCKET is not a socket path: " + std::string(Name);
  std::memcpy(Address.sun_path, Name, Length);
  if (Name[0] == '@') Address.sun_path[0] = '\0';  // abstract namespace
  // Counts only the name's bytes: "@foo" gives 4, a zero byte and "foo". Trailing zeros would
  // become part of an abstract name.
  socklen_t AddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Length);
  int Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Socket < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
  ssize_t Sent = sendto(Socket, State.data(), State.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Address),
                        AddressLength);
  // Built before close, which may overwrite errno.
  std::string Error = Sent < 0 ? std::string("cannot notify ") + Name + ": " + std::strerror(errno) : "";
  close(Socket);
  return Error;
}

}  // namespace Server
}  // namespace Dravon
