// The line protocol's codec, the one that the server's transports and the
// dravon client both link: escaping, parsing a command line, the delivery
// line, token comparison, UTF-8 for the wire. One command or reply per line,
// ended by "\n" (a "\r" before it is dropped). In message texts a newline
// travels as the two characters \n, a carriage return as \r and a backslash
// as \\, both ways.
//
// The standard library, and the front end's UTF-8 rule
// (application/printable.h); pure functions, any thread.
#ifndef DRAVON_LINEPROTOCOL_LINEPROTOCOL_H
#define DRAVON_LINEPROTOCOL_LINEPROTOCOL_H

#include <string>

namespace Dravon {
namespace LineProtocol {

// Appends Text with newline as \n, carriage return as \r and backslash as
// \\ (nothing else changes): the one escaping of the protocol, for message
// texts and for anything a reply echoes.
void AppendEscaped(std::string* Out, const std::string& Text);
// The reverse; a backslash before any other character, or at the end, stays
// as it is.
std::string Unescape(const std::string& Text);

enum tCommandKind {
  Command_Empty,
  Command_Send,         // SEND <text>
  Command_Subscribe,    // SUBSCRIBE <plugin-id>
  Command_Unsubscribe,  // UNSUBSCRIBE <plugin-id>
  Command_Plugins,      // PLUGINS
  Command_Bye,          // BYE
  Command_To,           // TO <plugin-id> <text>
  Command_Route,        // ROUTE <from> <to>
  Command_Unroute,      // UNROUTE <from> <to>
  Command_Routes,       // ROUTES
  Command_Auth,         // AUTH <token>
  Command_Help,         // HELP [<command>]
  Command_Record,       // RECORD [START|STOP]
  Command_Replay,       // REPLAY [PLAY|PAUSE|SEEK <seconds>|RATE <rate>]
  Command_Restart,      // RESTART <plugin-id>
  Command_Unknown
};

struct tCommand {
  tCommandKind Kind;
  // SEND: the unescaped text; (UN)SUBSCRIBE, TO and RESTART: the plugin identifier;
  // (UN)ROUTE: the sender; AUTH: the token; HELP: the command asked about
  // (empty: all); RECORD: "", "START" or "STOP"; REPLAY: "", "PLAY",
  // "PAUSE", "SEEK" or "RATE".
  std::string Argument;
  // TO: the unescaped text; (UN)ROUTE: the recipient; REPLAY SEEK and RATE:
  // the number as given.
  std::string Text;
};

// Whether clients can address a subscriber by ID: not empty, and no space
// or control character (which would split or end the line).
bool IsAddressable(const std::string& ID);

// Parses one line, its "\n" removed (a trailing "\r" is dropped here).
tCommand Parse(std::string Line);

// Whether a token a client offered equals the expected one, in time that
// depends on the lengths only, not on where they differ.
bool TokensEqual(const std::string& Offered, const std::string& Expected);

// Text with every byte sequence that is not well-formed UTF-8 (a stray
// continuation byte, a truncated, overlong or surrogate sequence, one beyond
// U+10FFFF) replaced by U+FFFD, one for each maximal ill-formed part, as
// Unicode recommends; well-formed text comes back unchanged. For what must
// be UTF-8 on the wire (WebSocket text frames, JSON).
std::string WithValidUtf8(const std::string& Text);

// "MESSAGE <from> <escaped text>\n"
void AppendDelivery(std::string* Out, const std::string& From, const std::string& Text);

}  // namespace LineProtocol
}  // namespace Dravon

#endif
