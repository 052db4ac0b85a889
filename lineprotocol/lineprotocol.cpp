/*
 * Turns one received line into a table row with arguments, and turns text into bytes that fit on
 * one line. ParseCommand in the header drives the reading: SplitCommand strips the line and finds
 * the name, then ReadArguments works from the End offset that SplitCommand set in that same
 * stripped line. Escaping and unescaping are inverses, and AppendDelivery builds on the first as
 * ReadArguments does on the second. Nothing is kept between calls; results go into strings the
 * caller owns.
 */
#include "lineprotocol/lineprotocol.h"

#include "application/printable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Dravon {
namespace LineProtocol {

void AppendEscaped(std::string* Out, const std::string& Text) {
  // Runs of bytes that need no escape are appended whole.
  size_t Run = 0;
  for (size_t At = 0; At < Text.size(); ++At) {
    const char Character = Text[At];
    if (Character != '\n' && Character != '\r' && Character != '\\') continue;
    // Run marks the first byte not yet copied. For "ab", newline, "c", At is 2: "ab" and the
    // escape go out, Run becomes 3, and the append after the loop adds "c".
    Out->append(Text, Run, At - Run);
    Out->append(Character == '\n' ? "\\n" : Character == '\r' ? "\\r" : "\\\\", 2);
    Run = At + 1;
  }
  Out->append(Text, Run, Text.size() - Run);
}

std::string Unescape(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    // Both characters of a pair are consumed together, so an escaped backslash followed by n gives
    // a backslash and an n, not a newline.
    if (Text[Index] == '\\' && Index + 1 < Text.size()) {
      char Next = Text[Index + 1];
      if (Next == 'n' || Next == 'r') {
        Out += Next == 'n' ? '\n' : '\r';
        ++Index;
        continue;
      }
      if (Next == '\\') {
        Out += '\\';
        ++Index;
        continue;
      }
    }
    Out += Text[Index];
  }
  return Out;
}

bool IsValidUtf8(const std::string& Text) {
  size_t Index = 0;
  // ASCII, the common case: eight bytes at a time while none has its top bit.
  for (uint64_t Word; Index + 8 <= Text.size(); Index += 8) {
    // memcpy reads the word at any alignment; the mask tests the top bit of all eight bytes, so
    // byte order does not matter.
    std::memcpy(&Word, Text.data() + Index, 8);
    if ((Word & 0x8080808080808080ull) != 0) break;
  }
  while (Index < Text.size() && static_cast<unsigned char>(Text[Index]) < 0x80) ++Index;
  while (Index < Text.size()) {
    const tUtf8Sequence Sequence = Utf8SequenceAt(Text, Index, Text.size());
    if (!Sequence.IsWhole()) return false;
    Index += Sequence.Length;
  }
  return true;
}

// The result refers to Text or to *Room, so both must outlive its use. *Room is left untouched
// when Text is already valid.
const std::string& AsValidUtf8(const std::string& Text, std::string* Room) {
  if (IsValidUtf8(Text)) return Text;
  *Room = WithValidUtf8(Text);
  return *Room;
}

std::string WithValidUtf8(const std::string& Text) {
  if (IsValidUtf8(Text)) return Text;
  std::string Out;
  Out.reserve(Text.size() + 8);
  size_t Index = 0;
  while (Index < Text.size()) {
    const tUtf8Sequence Sequence = Utf8SequenceAt(Text, Index, Text.size());
    if (Sequence.IsWhole()) {
      Out.append(Text, Index, Sequence.Length);
      Index += Sequence.Length;
    } else {
      Out += "\xEF\xBF\xBD";
      // Steps over at least one byte, or a byte that starts nothing well-formed would hold the
      // loop here forever.
      Index += Sequence.WellFormed == 0 ? 1 : Sequence.WellFormed;
    }
  }
  return Out;
}

namespace {

// Where the next word of Text begins at or after At (runs of spaces are
// skipped), and where it ends (the space after it, or the end).
void NextWord(const std::string& Text, size_t At, size_t* Begin, size_t* End) {
  *Begin = std::min(Text.find_first_not_of(' ', At), Text.size());
  *End = std::min(Text.find(' ', *Begin), Text.size());
}

// Text without the spaces around it.
std::string Trimmed(const std::string& Text) {
  const size_t Begin = Text.find_first_not_of(' ');
  if (Begin == std::string::npos) return "";
  return Text.substr(Begin, Text.find_last_not_of(' ') - Begin + 1);
}

}  // namespace

// Bytes from 0x80 up pass, thanks to the unsigned cast, so non-ASCII identifiers are accepted.
bool IsAddressable(const std::string& ID) {
  if (ID.empty()) return false;
  for (char Character : ID)
    if (Character == ' ' || static_cast<unsigned char>(Character) < 0x20 || Character == 0x7f) return false;
  return true;
}

bool SplitCommand(std::string* Line, std::string* Name, size_t* End) {
  if (!Line->empty() && Line->back() == '\r') Line->pop_back();
  size_t Begin = 0;
  NextWord(*Line, 0, &Begin, End);
  if (Begin == Line->size()) return false;
  *Name = Line->substr(Begin, *End - Begin);
  return true;
}

namespace {

// Whether Word is one of the words of List ("START STOP").
bool OneOf(const char* List, const std::string& Word) {
  // The added spaces make only whole words match: "TART" is not found in " START STOP ". A null
  // List matches nothing.
  const std::string Words = std::string(" ") + (List != nullptr ? List : "") + " ";
  return !Word.empty() && Word.find(' ') == std::string::npos && Words.find(" " + Word + " ") != std::string::npos;
}

}  // namespace

bool ReadArguments(const tSyntax& Syntax, const std::string& Line, size_t End, tParsed* Parsed) {
  // After the command and the one space that ends it.
  const std::string Rest = End < Line.size() ? Line.substr(End + 1) : "";
  const std::string Arguments = Trimmed(Rest);  // for words only
  // Also true when there are no arguments, which is why Shape_Word tests for emptiness and
  // Shape_OptionalWord does not.
  const bool OneWord = Arguments.find(' ') == std::string::npos;
  switch (Syntax.Shape) {
    case Shape_Nothing:
      return Arguments.empty();
    case Shape_Text:
      Parsed->Argument = Unescape(Rest);
      return true;
    case Shape_Token:
      Parsed->Argument = Rest;
      return !Rest.empty();
    case Shape_Rest:
      Parsed->Argument = Arguments;
      return !Arguments.empty();
    case Shape_Word:
      Parsed->Argument = Arguments;
      return !Arguments.empty() && OneWord;
    case Shape_OptionalWord:
      Parsed->Argument = Arguments;
      return OneWord;
    case Shape_WordAndText: {
      size_t Begin = 0;
      // End moves on to the end of the first argument. For "TO a  b" it goes from 2 to 4, and Text
      // becomes " b", keeping the second space.
      NextWord(Line, End, &Begin, &End);
      if (Begin == End) return false;
      Parsed->Argument = Line.substr(Begin, End - Begin);
      Parsed->Text = End < Line.size() ? Unescape(Line.substr(End + 1)) : "";
      return true;
    }
    case Shape_TwoWords: {
      const size_t Space = Arguments.find(' ');
      if (Space == std::string::npos) return false;
      Parsed->Argument = Arguments.substr(0, Space);
      Parsed->Text = Trimmed(Arguments.substr(Space));
      // A third word would leave a space in Text. Parsed is already filled by then, so callers
      // must discard it on false.
      return Parsed->Text.find(' ') == std::string::npos;
    }
    case Shape_Choice: {
      if (Arguments.empty() || OneOf(Syntax.Choices, Arguments)) {
        Parsed->Argument = Arguments;
        return true;
      }
      const size_t Space = Arguments.find(' ');
      // With Numbered "S", "S 5" gives Argument "S" and Text "5"; the second word is not checked
      // for digits.
      if (Space == std::string::npos || !OneOf(Syntax.Numbered, Arguments.substr(0, Space))) return false;
      Parsed->Argument = Arguments.substr(0, Space);
      Parsed->Text = Trimmed(Arguments.substr(Space));
      return Parsed->Text.find(' ') == std::string::npos;
    }
  }
  return false;
}

bool TokensEqual(const std::string& Offered, const std::string& Expected) {
  // Every byte of the expected token is looked at, whatever was offered.
  volatile unsigned char Difference = Offered.size() == Expected.size() ? 0 : 1;
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    unsigned char Theirs = Index < Offered.size() ? static_cast<unsigned char>(Offered[Index]) : 0;
    // Differences are only ever added, so a later matching byte cannot clear an earlier mismatch.
    Difference = static_cast<unsigned char>(Difference | (Theirs ^ static_cast<unsigned char>(Expected[Index])));
  }
  // An empty Expected matches nothing, not even an empty offer.
  return Difference == 0 && !Expected.empty();
}

void AppendDelivery(std::string* Out, const std::string& From, const std::string& Text) {
  Out->append("MESSAGE ");
  // Spaces are not escaped, so From must hold none for the reader to tell where it ends.
  AppendEscaped(Out, From);
  Out->push_back(' ');
  AppendEscaped(Out, Text);
  Out->push_back('\n');
}

}  // namespace LineProtocol
}  // namespace Dravon
