// Small helpers that plugins share: their argument strings, log limits and
// back-offs. Header-only, the standard library alone, so that a plugin built
// out of tree against an installed Dravon uses them as the shipped plugins do.
//
// Arguments: a plugin's argument string is words separated by runs of
// blanks (spaces, tabs, newlines), each word "key=value" (split at its first
// "="; a word without one has an empty value):
//
//   device=/dev/ttyUSB0 baud=115200   ->  {device, /dev/ttyUSB0}, {baud, 115200}
//
// Log lines: a plugin writes them through PluginAPI::Log, which the server
// escapes; EscapeForLog is for text that goes elsewhere (a reply, a status).
//
// Everything here is a pure function of its arguments, but cLogLimit and
// cBackoff, values that one thread each uses.
#ifndef DRAVON_LOADER_PLUGIN_SUPPORT_H
#define DRAVON_LOADER_PLUGIN_SUPPORT_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "application/log-limit.h"

namespace Dravon {
namespace Plugins {

struct tArgument {
  std::string Word;   // as given, for messages about it
  std::string Key;    // before the first "=" (the whole word without one)
  std::string Value;  // after it; empty without one
};

// The words of Arguments in order; none for a blank string.
inline std::vector<tArgument> SplitArguments(const std::string& Arguments) {
  static const char Blanks[] = " \t\r\n";
  std::vector<tArgument> Words;
  size_t Start = Arguments.find_first_not_of(Blanks);
  while (Start != std::string::npos) {
    size_t End = Arguments.find_first_of(Blanks, Start);
    tArgument Argument;
    Argument.Word = Arguments.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    size_t Equal = Argument.Word.find('=');
    Argument.Key = Argument.Word.substr(0, Equal);
    if (Equal != std::string::npos) Argument.Value = Argument.Word.substr(Equal + 1);
    Words.push_back(Argument);
    Start = End == std::string::npos ? End : Arguments.find_first_not_of(Blanks, End);
  }
  return Words;
}

// Whether Text is 1 to MaxDigits decimal digits (no sign, no blank).
inline bool IsDecimal(const std::string& Text, size_t MaxDigits) {
  return !Text.empty() && Text.size() <= MaxDigits && Text.find_first_not_of("0123456789") == std::string::npos;
}

// Text with each %XX (two hexadecimal digits, either case) replaced by its
// byte, as URLs and escaped topic levels write bytes; a "%" without two
// such digits after it stays as it is.
inline std::string PercentDecoded(const std::string& Text) {
  auto Digit = [](char C) {
    return C >= '0' && C <= '9' ? C - '0' : C >= 'A' && C <= 'F' ? C - 'A' + 10 : C >= 'a' && C <= 'f' ? C - 'a' + 10 : -1;
  };
  std::string Plain;
  Plain.reserve(Text.size());
  for (size_t At = 0; At < Text.size(); ++At) {
    if (Text[At] == '%' && At + 2 < Text.size() && Digit(Text[At + 1]) >= 0 && Digit(Text[At + 2]) >= 0) {
      Plain += static_cast<char>(Digit(Text[At + 1]) * 16 + Digit(Text[At + 2]));
      At += 2;
    } else {
      Plain += Text[At];
    }
  }
  return Plain;
}

// Text fit for one log line: newline as \n, carriage return as \r,
// backslash as \\, every other control character as \xHH.
inline std::string EscapeForLog(const std::string& Text) {
  static const char Hex[] = "0123456789abcdef";
  std::string Out;
  Out.reserve(Text.size());
  for (unsigned char Byte : Text) {
    if (Byte == '\n') {
      Out += "\\n";
    } else if (Byte == '\r') {
      Out += "\\r";
    } else if (Byte == '\\') {
      Out += "\\\\";
    } else if (Byte < 0x20 || Byte == 0x7F) {
      Out += "\\x";
      Out += Hex[Byte >> 4];
      Out += Hex[Byte & 0xF];
    } else {
      Out += static_cast<char>(Byte);
    }
  }
  return Out;
}

// The log limit and the back-off, which the server's own code uses as well,
// live in application/ (header-only too): the same names here.
using Dravon::cBackoff;
using Dravon::cLogLimit;

}  // namespace Plugins
}  // namespace Dravon

#endif
