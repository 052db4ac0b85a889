/*
 * Escapes text for output on one line, checking its UTF-8 on the way. Printable walks the bytes
 * once and asks Utf8SequenceAt about those from 0x80 up. A whole sequence is normally copied in
 * one step; of a broken one only the current byte is written as a code, and the scan resumes at
 * the next, so good text after it survives.
 */
#include "application/printable.h"

#include <cstdio>

namespace Dravon {

namespace {

void AppendCode(std::string* Out, unsigned char Byte) {
  char Code[5];
  std::snprintf(Code, sizeof(Code), "\\x%02x", Byte);
  *Out += Code;
}

}  // namespace

tUtf8Sequence Utf8SequenceAt(const std::string& Text, std::size_t Index, std::size_t End) {
  const unsigned char Lead = static_cast<unsigned char>(Text[Index]);
  // Stays 0 for bytes that can lead nothing: 0x80 to 0xBF, the overlong leads 0xC0 and 0xC1, and
  // 0xF5 upwards.
  std::size_t Length = 0;
  unsigned char Low = 0x80, High = 0xBF;  // the range of the second byte
  if (Lead < 0x80) {
    Length = 1;
  } else if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;   // no overlong forms
    if (Lead == 0xED) High = 0x9F;  // no surrogates
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;   // no overlong forms
    if (Lead == 0xF4) High = 0x8F;  // nothing beyond U+10FFFF
  }
  std::size_t Good = Length == 0 ? 0 : 1;
  while (Good < Length && Index + Good < End) {
    const unsigned char Next = static_cast<unsigned char>(Text[Index + Good]);
    if (Next < (Good == 1 ? Low : 0x80) || Next > (Good == 1 ? High : 0xBF)) break;
    ++Good;
  }
  return tUtf8Sequence{Length, Good};
}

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
      // Ends at Taken, not at the end of Text: a three-byte character cut after two bytes by
      // MostBytes is not whole, and both bytes come out as codes.
      const tUtf8Sequence Sequence = Utf8SequenceAt(Text, Index, Taken);
      const std::size_t Length = Sequence.IsWhole() ? Sequence.Length : 0;
      // A C1 control (U+0080 to U+009F: 8-bit CSI and its kind) is a
      // control as well as a lone byte that no UTF-8 sequence holds.
      const bool Control = Length == 2 && Byte == 0xC2 && static_cast<unsigned char>(Text[Index + 1]) < 0xA0;
      if (Length == 0 || Control) {
        AppendCode(&Out, Byte);
        if (Control) AppendCode(&Out, static_cast<unsigned char>(Text[++Index]));
      } else {
        Out.append(Text, Index, Length);
        // One less than Length, as the loop's own increment adds the last step.
        Index += Length - 1;
      }
    }
  }
  if (Taken < Text.size()) Out += " ... (" + std::to_string(Text.size() - Taken) + " more bytes)";
  return Out;
}

}  // namespace Dravon
