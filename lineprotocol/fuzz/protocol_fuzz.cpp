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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  tCommand Command = Parse(Text);
  if (Command.Kind == Command_Empty) Require(Command.Argument.empty() && Command.Text.empty());
  if (Command.Kind == Command_Unknown) Require(Command.Argument.empty());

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
