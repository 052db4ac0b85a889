#include "application/printable.h"

#include <cstdio>

namespace Dravon {

namespace {

// The length of the UTF-8 sequence that starts at Text[Index] (2 to 4), or
// 0 where the bytes there are none (a stray continuation byte, an overlong
// form, a surrogate, a sequence cut short or past U+10FFFF).
std::size_t Utf8Length(const std::string& Text, std::size_t Index, std::size_t End) {
  const unsigned char Lead = static_cast<unsigned char>(Text[Index]);
  std::size_t Length = 0;
  unsigned char Low = 0x80, High = 0xBF;  // the range of the second byte
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;
    if (Lead == 0xED) High = 0x9F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;
    if (Lead == 0xF4) High = 0x8F;
  } else {
    return 0;
  }
  if (Index + Length > End) return 0;
  for (std::size_t At = 1; At < Length; ++At) {
    const unsigned char Byte = static_cast<unsigned char>(Text[Index + At]);
    if (Byte < (At == 1 ? Low : 0x80) || Byte > (At == 1 ? High : 0xBF)) return 0;
  }
  return Length;
}

void AppendCode(std::string* Out, unsigned char Byte) {
  char Code[5];
  std::snprintf(Code, sizeof(Code), "\\x%02x", Byte);
  *Out += Code;
}

}  // namespace

std::string Printable(const std::string& Text, std::size_t MostBytes) {
  const std::size_t Taken = Text.size() < MostBytes ? Text.size() : MostBytes;
  std::string Out;
  Out.reserve(Taken);
  for (std::size_t Index = 0; Index < Taken; ++Index) {
    const unsigned char Byte = static_cast<unsigned char>(Text[Index]);
    if (Byte == '\n') {
      Out += "\\n";
    } else if (Byte == '\r') {
      Out += "\\r";
    } else if (Byte == '\t') {
      Out += "\\t";
    } else if (Byte < 0x20 || Byte == 0x7f) {
      AppendCode(&Out, Byte);
    } else if (Byte < 0x80) {
      Out += static_cast<char>(Byte);
    } else {
      const std::size_t Length = Utf8Length(Text, Index, Taken);
      // A C1 control (U+0080 to U+009F: 8-bit CSI and its kind) is a
      // control as well as a lone byte that no UTF-8 sequence holds.
      const bool Control = Length == 2 && Byte == 0xC2 && static_cast<unsigned char>(Text[Index + 1]) < 0xA0;
      if (Length == 0 || Control) {
        AppendCode(&Out, Byte);
        if (Control) AppendCode(&Out, static_cast<unsigned char>(Text[++Index]));
      } else {
        Out.append(Text, Index, Length);
        Index += Length - 1;
      }
    }
  }
  if (Taken < Text.size()) Out += " ... (" + std::to_string(Text.size() - Taken) + " more bytes)";
  return Out;
}

}  // namespace Dravon
