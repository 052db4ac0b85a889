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

#include "routing/message-data.h"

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

// What hears every message. Observe runs on the sender's thread, any
// number at once: it must not block (it queues, bounded, and counts what it
// drops), must not log (it says its drops from a thread of its own) and
// must not call the host.
class cMessageObserver {
 public:
  virtual ~cMessageObserver() = default;
  virtual void Observe(const tObserved& Message) = 0;
};

}  // namespace Server
}  // namespace Dravon

#endif
