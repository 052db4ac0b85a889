// An HTTP request written by hand on a real socket (so that a malformed one
// can be sent), and its response read to the end of the connection
// (websocketpp answers one request per connection; an upgrade's response
// ends where its headers do).
#ifndef DRAVON_SERVER_TESTS_HTTP_REQUEST_H
#define DRAVON_SERVER_TESTS_HTTP_REQUEST_H

#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "server/tests/line-client.h"

namespace TestSupport {

struct tResponse {
  int Status = 0;
  std::string Headers, Body;
};

inline tResponse Http(unsigned short Port, const std::string& Request) {
  cLineClient Socket(Port);
  Socket.Write(Request);
  std::string Raw;
  char Chunk[65536];
  for (;;) {
    pollfd Poll{Socket.GetFd(), POLLIN, 0};
    if (poll(&Poll, 1, Raw.compare(0, 12, "HTTP/1.1 101") == 0 ? 200 : 3000) <= 0) break;
    ssize_t Length = recv(Socket.GetFd(), Chunk, sizeof(Chunk), 0);
    if (Length <= 0) break;
    Raw.append(Chunk, static_cast<size_t>(Length));
  }
  tResponse Response;
  size_t End = Raw.find("\r\n\r\n");
  if (Raw.compare(0, 9, "HTTP/1.1 ") != 0 || End == std::string::npos) return Response;
  Response.Status = std::stoi(Raw.substr(9, 3));
  Response.Headers = Raw.substr(0, End + 2);
  Response.Body = Raw.substr(End + 4);
  return Response;
}

}  // namespace TestSupport

#endif
