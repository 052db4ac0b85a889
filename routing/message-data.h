// The router's message record, shared with every plugin through the plugin
// interface: kept apart from the router so that plugins compile only this.
#ifndef DRAVON_ROUTING_MESSAGE_DATA_H
#define DRAVON_ROUTING_MESSAGE_DATA_H

#include <string>

namespace Dravon {
namespace Messages {

// One router message: who sent it and its text (opaque to the router). A
// plain value, copied into every recipient's box.
struct tMessageData {
  std::string From;     // subscriber identifier of the sender
  std::string Message;  // the text
};

}  // namespace Messages
}  // namespace Dravon

#endif
