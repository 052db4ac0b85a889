#include "lineprotocol/lineprotocol.h"

#include "application/printable.h"

#include <algorithm>

namespace Dravon {
namespace LineProtocol {

void AppendEscaped(std::string* Out, const std::string& Text) {
  for (char Character : Text) {
    if (Character == '\n')
      Out->append("\\n");
    else if (Character == '\r')
      Out->append("\\r");
    else if (Character == '\\')
      Out->append("\\\\");
    else
      Out->push_back(Character);
  }
}

std::string Unescape(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t Index = 0; Index < Text.size(); ++Index) {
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

std::string WithValidUtf8(const std::string& Text) {
  size_t Index = 0;
  while (Index < Text.size() && static_cast<unsigned char>(Text[Index]) < 0x80) ++Index;
  if (Index == Text.size()) return Text;  // ASCII: the common case
  std::string Out(Text, 0, Index);
  Out.reserve(Text.size() + 8);
  while (Index < Text.size()) {
    const tUtf8Sequence Sequence = Utf8SequenceAt(Text, Index, Text.size());
    if (Sequence.IsWhole()) {
      Out.append(Text, Index, Sequence.Length);
      Index += Sequence.Length;
    } else {
      Out += "\xEF\xBF\xBD";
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

bool IsAddressable(const std::string& ID) {
  if (ID.empty()) return false;
  for (char Character : ID)
    if (Character == ' ' || static_cast<unsigned char>(Character) < 0x20 || Character == 0x7f) return false;
  return true;
}

// Words (the command, identifiers) are split at runs of spaces; a text (of
// SEND and TO) and a token (AUTH) begin after exactly one space, so that
// their own spaces stay as they were sent.
tCommand Parse(std::string Line) {
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  size_t Begin = 0, End = 0;
  NextWord(Line, 0, &Begin, &End);
  if (Begin == Line.size()) return {Command_Empty, "", ""};
  const std::string Word = Line.substr(Begin, End - Begin);
  // After the command and the one space that ends it.
  const std::string Rest = End < Line.size() ? Line.substr(End + 1) : "";
  const std::string Arguments = Trimmed(Rest);  // for words only
  if (Word == "SEND") return {Command_Send, Unescape(Rest), ""};
  if (Word == "AUTH" && !Rest.empty()) return {Command_Auth, Rest, ""};
  if (Word == "SUBSCRIBE" && !Arguments.empty()) return {Command_Subscribe, Arguments, ""};
  if (Word == "UNSUBSCRIBE" && !Arguments.empty()) return {Command_Unsubscribe, Arguments, ""};
  if (Word == "RESTART" && !Arguments.empty() && Arguments.find(' ') == std::string::npos)
    return {Command_Restart, Arguments, ""};
  if (Word == "PLUGINS" && Arguments.empty()) return {Command_Plugins, "", ""};
  if (Word == "BYE" && Arguments.empty()) return {Command_Bye, "", ""};
  if (Word == "ROUTES" && Arguments.empty()) return {Command_Routes, "", ""};
  if (Word == "HELP" && Arguments.find(' ') == std::string::npos) return {Command_Help, Arguments, ""};
  if (Word == "RECORD" && (Arguments.empty() || Arguments == "START" || Arguments == "STOP"))
    return {Command_Record, Arguments, ""};
  if (Word == "REPLAY") {
    if (Arguments.empty() || Arguments == "PLAY" || Arguments == "PAUSE") return {Command_Replay, Arguments, ""};
    const size_t Space = Arguments.find(' ');
    const std::string What = Arguments.substr(0, Space);
    if (Space == std::string::npos || (What != "SEEK" && What != "RATE")) return {Command_Unknown, "", ""};
    const std::string Number = Trimmed(Arguments.substr(Space));
    if (Number.find(' ') != std::string::npos) return {Command_Unknown, "", ""};
    return {Command_Replay, What, Number};
  }
  if (Word == "TO") {
    NextWord(Line, End, &Begin, &End);
    if (Begin == End) return {Command_Unknown, "", ""};
    return {Command_To, Line.substr(Begin, End - Begin), End < Line.size() ? Unescape(Line.substr(End + 1)) : ""};
  }
  if (Word == "ROUTE" || Word == "UNROUTE") {
    const size_t Space = Arguments.find(' ');
    if (Space == std::string::npos) return {Command_Unknown, "", ""};
    const std::string To = Trimmed(Arguments.substr(Space));
    if (To.find(' ') != std::string::npos) return {Command_Unknown, "", ""};
    return {Word == "ROUTE" ? Command_Route : Command_Unroute, Arguments.substr(0, Space), To};
  }
  return {Command_Unknown, "", ""};
}

bool TokensEqual(const std::string& Offered, const std::string& Expected) {
  // Every byte of the expected token is looked at, whatever was offered.
  volatile unsigned char Difference = Offered.size() == Expected.size() ? 0 : 1;
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    unsigned char Theirs = Index < Offered.size() ? static_cast<unsigned char>(Offered[Index]) : 0;
    Difference = static_cast<unsigned char>(Difference | (Theirs ^ static_cast<unsigned char>(Expected[Index])));
  }
  return Difference == 0 && !Expected.empty();
}

void AppendDelivery(std::string* Out, const std::string& From, const std::string& Text) {
  Out->append("MESSAGE ");
  AppendEscaped(Out, From);
  Out->push_back(' ');
  AppendEscaped(Out, Text);
  Out->push_back('\n');
}

}  // namespace LineProtocol
}  // namespace Dravon
