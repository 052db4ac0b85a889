#include "server/protocol.h"

namespace Dravon {
namespace Server {
namespace Protocol {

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

namespace {

// Splits "<first> <rest>" at the first space; false when First would be empty.
bool SplitWord(const std::string& Text, std::string* First, std::string* Rest) {
  std::string::size_type Space = Text.find(' ');
  *First = Text.substr(0, Space);
  *Rest = Space == std::string::npos ? "" : Text.substr(Space + 1);
  return !First->empty();
}

}  // namespace

tCommand Parse(std::string Line) {
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  if (Line.empty()) return {Command_Empty, "", ""};
  std::string::size_type Space = Line.find(' ');
  std::string Word = Line.substr(0, Space);
  std::string Rest = Space == std::string::npos ? "" : Line.substr(Space + 1);
  const bool Alone = Space == std::string::npos;
  std::string First, Second;
  if (Word == "SEND") return {Command_Send, Unescape(Rest), ""};
  if (Word == "SUBSCRIBE" && !Rest.empty()) return {Command_Subscribe, Rest, ""};
  if (Word == "UNSUBSCRIBE" && !Rest.empty()) return {Command_Unsubscribe, Rest, ""};
  if (Word == "PLUGINS" && Alone) return {Command_Plugins, "", ""};
  if (Word == "BYE" && Alone) return {Command_Bye, "", ""};
  if (Word == "ROUTES" && Alone) return {Command_Routes, "", ""};
  if (Word == "TO" && SplitWord(Rest, &First, &Second)) return {Command_To, First, Unescape(Second)};
  if ((Word == "ROUTE" || Word == "UNROUTE") && SplitWord(Rest, &First, &Second) && !Second.empty() &&
      Second.find(' ') == std::string::npos)
    return {Word == "ROUTE" ? Command_Route : Command_Unroute, First, Second};
  if (Word == "AUTH" && !Rest.empty()) return {Command_Auth, Rest, ""};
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

}  // namespace Protocol
}  // namespace Server
}  // namespace Dravon
