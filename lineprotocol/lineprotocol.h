// The line protocol's codec, the one that the server's transports and the
// dravon client both link: escaping, reading a command line against a
// command table (a command is one row: its name, usage and shape, and in
// the server's table its handler beside them), the delivery line, token
// comparison, UTF-8 for the wire. One command or reply per line, ended by
// "\n" (a "\r" before it is dropped). In message texts a newline
// travels as the two characters \n, a carriage return as \r and a backslash
// as \\, both ways.
//
// The standard library, and the front end's UTF-8 rule
// (application/printable.h); pure functions, any thread.
#ifndef DRAVON_LINEPROTOCOL_LINEPROTOCOL_H
#define DRAVON_LINEPROTOCOL_LINEPROTOCOL_H

#include <cstddef>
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

// How the words after a command's name are read. Words are split at runs of
// spaces; a text (SEND, TO) and a token (AUTH) begin after exactly one
// space, so that their own spaces stay as they were sent.
enum tShape {
  Shape_Nothing,       // nothing after the name
  Shape_Text,          // Argument: the rest, unescaped (may be empty)
  Shape_Token,         // Argument: the rest as it is, not empty
  Shape_Rest,          // Argument: the rest without the spaces around it, not empty
  Shape_Word,          // Argument: one word
  Shape_OptionalWord,  // Argument: one word, or nothing ("")
  Shape_WordAndText,   // Argument: a word; Text: the rest after it, unescaped (may be empty)
  Shape_TwoWords,      // Argument and Text: exactly two words
  // Argument: nothing (""), one of Choices, or one of Numbered with Text
  // the one word after it (a number as given).
  Shape_Choice,
};

// A command's syntax: a row's first part in a command table (the server's
// rows add their handlers). Choices and Numbered: words separated by one
// space ("START STOP"), for Shape_Choice.
struct tSyntax {
  const char* Name;
  const char* Usage;  // as HELP says it: "TO <plugin-id> <text>"
  tShape Shape;
  const char* Choices;
  const char* Numbered;
};

// What a line holds: the row of its command in the table it was parsed
// against (Row_Empty for a line of spaces; Row_Unknown for a name not in
// the table or words not in its row's shape), and its arguments as the
// row's shape reads them.
enum { Row_Empty = -1, Row_Unknown = -2 };
struct tParsed {
  int Row;
  std::string Argument, Text;
};

// The command's name (the first word) of Line, whose trailing "\r" is
// dropped first, and where it ends; false for a line of spaces.
bool SplitCommand(std::string* Line, std::string* Name, std::size_t* End);
// Reads Line's words after End (the end of the name) as Syntax's shape
// says, into Parsed's Argument and Text; false when they do not fit it.
bool ReadArguments(const tSyntax& Syntax, const std::string& Line, std::size_t End, tParsed* Parsed);

// Parses one line, its "\n" removed (a trailing "\r" is dropped here),
// against a table of Count rows, each holding a tSyntax named Syntax.
// Names are case-sensitive.
template <typename tRow>
tParsed ParseCommand(std::string Line, const tRow* Rows, std::size_t Count) {
  std::string Name;
  std::size_t End = 0;
  if (!SplitCommand(&Line, &Name, &End)) return {Row_Empty, "", ""};
  for (std::size_t Row = 0; Row < Count; ++Row) {
    if (Name != Rows[Row].Syntax.Name) continue;
    tParsed Parsed{static_cast<int>(Row), "", ""};
    if (ReadArguments(Rows[Row].Syntax, Line, End, &Parsed)) return Parsed;
    break;
  }
  return {Row_Unknown, "", ""};
}

// Whether clients can address a subscriber by ID: not empty, and no space
// or control character (which would split or end the line).
bool IsAddressable(const std::string& ID);

// Whether a token a client offered equals the expected one, in time that
// depends on the lengths only, not on where they differ.
bool TokensEqual(const std::string& Offered, const std::string& Expected);

// Text with every byte sequence that is not well-formed UTF-8 (a stray
// continuation byte, a truncated, overlong or surrogate sequence, one beyond
// U+10FFFF) replaced by U+FFFD, one for each maximal ill-formed part, as
// Unicode recommends; well-formed text comes back unchanged. For what must
// be UTF-8 on the wire (WebSocket text frames, JSON).
std::string WithValidUtf8(const std::string& Text);
// Whether Text is well-formed UTF-8 already (WithValidUtf8 would give it
// back unchanged): a caller that may keep the text as it is need not copy it.
bool IsValidUtf8(const std::string& Text);
// The same without a copy of what is well-formed: Text itself, or
// WithValidUtf8 of it made in *Room (which must outlive the use).
const std::string& AsValidUtf8(const std::string& Text, std::string* Room);

// "MESSAGE <from> <escaped text>\n"
void AppendDelivery(std::string* Out, const std::string& From, const std::string& Text);

}  // namespace LineProtocol
}  // namespace Dravon

#endif
