// Arbitrary lines through the line-protocol parser: nothing may crash, the
// escaping must invert, nothing a client sends may make a reply line of its
// own once escaped, and what goes into a WebSocket text frame is UTF-8 that
// the repair leaves as it is (and the repair leaves UTF-8 alone).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lineprotocol/lineprotocol.h"

using namespace Dravon::LineProtocol;

namespace {
void Require(bool Condition) {
  if (!Condition) std::abort();
}
}  // namespace

// A row of every shape.
const struct tRow {
  tSyntax Syntax;
} Rows[] = {
    {{"N", "", Shape_Nothing, nullptr, nullptr}},   {{"T", "", Shape_Text, nullptr, nullptr}},
    {{"K", "", Shape_Token, nullptr, nullptr}},     {{"R", "", Shape_Rest, nullptr, nullptr}},
    {{"W", "", Shape_Word, nullptr, nullptr}},      {{"O", "", Shape_OptionalWord, nullptr, nullptr}},
    {{"P", "", Shape_WordAndText, nullptr, nullptr}}, {{"2", "", Shape_TwoWords, nullptr, nullptr}},
    {{"C", "", Shape_Choice, "A B", "S"}},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  const tParsed Command = ParseCommand(Text, Rows, sizeof(Rows) / sizeof(Rows[0]));
  Require(Command.Row >= Row_Unknown && Command.Row < static_cast<int>(sizeof(Rows) / sizeof(Rows[0])));
  if (Command.Row < 0) Require(Command.Argument.empty() && Command.Text.empty());

  std::string Escaped;
  AppendEscaped(&Escaped, Text);
  Require(Escaped.find('\n') == std::string::npos && Escaped.find('\r') == std::string::npos);
  Require(Unescape(Escaped) == Text);

  const std::string Valid = WithValidUtf8(Text);
  Require(WithValidUtf8(Valid) == Valid);
  for (unsigned char Byte : Valid) Require(Byte != 0xC0 && Byte != 0xC1 && Byte < 0xF5);  // never in UTF-8

  std::string Delivery;
  AppendDelivery(&Delivery, Command.Argument, Text);
  Require(Delivery.find('\n') == Delivery.size() - 1);
  return 0;
}
