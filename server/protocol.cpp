#include "server/protocol.h"

namespace Dravon {
namespace Server {
namespace Protocol {

std::string Escape(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char Character : Text) {
    if (Character == '\n')
      Out += "\\n";
    else if (Character == '\\')
      Out += "\\\\";
    else
      Out += Character;
  }
  return Out;
}

std::string Unescape(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    if (Text[Index] == '\\' && Index + 1 < Text.size()) {
      char Next = Text[Index + 1];
      if (Next == 'n') {
        Out += '\n';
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

tCommand Parse(std::string Line) {
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  if (Line.empty()) return {Command_Empty, ""};
  std::string::size_type Space = Line.find(' ');
  std::string Word = Line.substr(0, Space);
  std::string Rest = Space == std::string::npos ? "" : Line.substr(Space + 1);
  if (Word == "SEND") return {Command_Send, Unescape(Rest)};
  if (Word == "SUBSCRIBE" && !Rest.empty()) return {Command_Subscribe, Rest};
  if (Word == "UNSUBSCRIBE" && !Rest.empty()) return {Command_Unsubscribe, Rest};
  if (Word == "PLUGINS" && Space == std::string::npos) return {Command_Plugins, ""};
  if (Word == "BYE" && Space == std::string::npos) return {Command_Bye, ""};
  return {Command_Unknown, ""};
}

void AppendDelivery(std::string* Out, const std::string& From, const std::string& Text) {
  Out->append("MESSAGE ");
  Out->append(From);
  Out->push_back(' ');
  for (char Character : Text) {
    if (Character == '\n')
      Out->append("\\n");
    else if (Character == '\\')
      Out->append("\\\\");
    else
      Out->push_back(Character);
  }
  Out->push_back('\n');
}

}  // namespace Protocol
}  // namespace Server
}  // namespace Dravon
