// A message as the plugin host accepted it, and what hears every one: the
// host's side of the observer list (server/observe/observers.h), so that
// the host offers to observers without knowing any of them.
//
// The host stamps each message once (AcceptedNs, the wall clock when it
// took the message) and offers it once, on the sender's thread, under no
// lock of the host's or the router's, before the message is delivered: what
// a recipient sends in answer is offered after it. An addressed send (TO,
// SendMessageTo) is offered only when its recipient exists and hears.
#ifndef DRAVON_SERVER_HOST_OBSERVED_H
#define DRAVON_SERVER_HOST_OBSERVED_H

#include <cstdint>
#include <string>

#include "routing/routing.h"
#include "server/host/channels.h"

namespace Dravon {
namespace Server {

// The wall clock in nanoseconds since 1970: the time that recordings and
// the live view give a message. Any thread.
uint64_t WallClockNs();

struct tObserved {
  enum tKind { Kind_Plugin, Kind_Client, Kind_Replay };
  tKind Kind;
  // The sender's strings, valid during the offer: an observer that keeps
  // them copies them.
  const Messages::tSubscriberID& From;
  const Messages::tSubscriberID& To;  // an addressed send's recipient, else ""
  const std::string& Text;
  uint64_t AcceptedNs;  // one time, read once, that every observer gives the message
};

// A message of a typed channel, as the host accepted it: offered like a
// text message, once, under no lock, before any subscriber gets it.
struct tObservedTyped {
  const tTypedChannel& Channel;  // lives as long as the host
  const std::string& Data;
  uint64_t AcceptedNs;  // when the host took it
  uint64_t DataNs;      // the data's own time, or AcceptedNs
};

// A line of the server's log, as the observers carry it (foxglove.Log):
// Name is a plugin's identifier for that plugin's own lines, else
// "server"; Level is foxglove.Log's (1 debug, 2 info, 3 warning, 4 error).
struct tLogLine {
  int Level;
  const std::string& Name;
  const std::string& Message;
  uint64_t Ns;
};

// What hears every message. Observe runs on the sender's thread, any
// number at once: it must not block (it queues, bounded, and counts what it
// drops), must not log (it says its drops from a thread of its own) and
// must not call the host. The same holds for the others: Advertised (a new
// typed channel, said once, before any message of it), ObserveTyped and
// LogLine.
class cMessageObserver {
 public:
  virtual ~cMessageObserver() = default;
  virtual void Observe(const tObserved& Message) = 0;
  virtual void Advertised(const tTypedChannel& Channel) { (void)Channel; }
  virtual void ObserveTyped(const tObservedTyped& Message) { (void)Message; }
  virtual void LogLine(const tLogLine& Line) { (void)Line; }
  // The log lines it takes: 0 none, else those of this level (foxglove.Log's,
  // 1 debug to 4 error) and more important.
  virtual int LogLevel() const { return 0; }
};

}  // namespace Server
}  // namespace Dravon

#endif
