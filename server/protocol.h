// The line protocol of the network service (no Asio here, so it is tested
// on its own). One command or reply per line, ended by "\n" (a "\r" before it
// is dropped). In message texts a newline travels as the two characters \n
// and a backslash as \\, both ways.
#ifndef DRAVON_SERVER_PROTOCOL_H
#define DRAVON_SERVER_PROTOCOL_H

#include <string>

namespace Dravon {
namespace Server {
namespace Protocol {

// Newline to \n, backslash to \\ (nothing else changes).
std::string Escape(const std::string& Text);
// The reverse; a backslash before any other character, or at the end, stays
// as it is.
std::string Unescape(const std::string& Text);

enum tCommandKind {
  Command_Empty,
  Command_Send,
  Command_Subscribe,
  Command_Unsubscribe,
  Command_Plugins,
  Command_Bye,
  Command_Unknown
};

struct tCommand {
  tCommandKind Kind;
  std::string Argument;  // SEND: the unescaped text; (UN)SUBSCRIBE: the plugin identifier
};

// Parses one line, its "\n" removed (a trailing "\r" is dropped here).
tCommand Parse(std::string Line);

// "MESSAGE <from> <escaped text>\n"
void AppendDelivery(std::string* Out, const std::string& From, const std::string& Text);

}  // namespace Protocol
}  // namespace Server
}  // namespace Dravon

#endif
