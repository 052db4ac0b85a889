/*
 * Copies a text byte by byte, replacing control characters with visible escapes and noting how
 * much was left out.
 */
#include "application/printable.h"

#include <cstdio>

namespace Dravon {

std::string Printable(const std::string& Text, std::size_t MostBytes) {
  const std::size_t Taken = Text.size() < MostBytes ? Text.size() : MostBytes;
  std::string Out;
  Out.reserve(Taken);
  for (std::size_t Index = 0; Index < Taken; ++Index) {
    // Unsigned, because where char is signed the bytes of UTF-8 would be negative and pass for
    // control characters below 0x20.
    const unsigned char Byte = static_cast<unsigned char>(Text[Index]);
    if (Byte == '\n') {
      Out += "\\n";
    } else if (Byte == '\r') {
      Out += "\\r";
    } else if (Byte == '\t') {
      Out += "\\t";
    } else if (Byte < 0x20 || Byte == 0x7f) {
      char Code[5];
      std::snprintf(Code, sizeof(Code), "\\x%02x", Byte);
      Out += Code;
    } else {
      Out += static_cast<char>(Byte);
    }
  }
  if (Taken < Text.size()) Out += " ... (" + std::to_string(Text.size() - Taken) + " more bytes)";
  return Out;
}

}  // namespace Dravon
