/*
 * Turns one raw log line into a tLogLine, then LogLine filters it again by each observer's own
 * level.
 */
#include "server/observe/observers.h"

namespace Dravon {
namespace Server {

void cObserverList::Logged(int Priority, const std::string& Text) {
  const int Level = LevelOfPriority(Priority);
  if (Least == 0 || Level < Least) return;
  std::string Name = "server", Message = Text.substr(0, cLog::MostLineBytes);
  if (Message.compare(0, 7, "Plugin ") == 0) {
    const size_t Colon = Message.find(": ", 7);
    if (Colon != std::string::npos && Plugins.count(Message.substr(7, Colon - 7)) != 0) {
      // For "Plugin gps: no fix", Colon is 10: Name takes 3 characters, then erase drops 12.
      Name = Message.substr(7, Colon - 7);
      Message.erase(0, Colon + 2);
    }
  }
  LogLine(tLogLine{Level, Name, Message, WallClockNs()});
}

}  // namespace Server
}  // namespace Dravon
