/*
 * Formats messages into lines for a stream and offers the same messages to an optional listener.
 * Two filters work apart: Verbose and Debugging decide what is written, HearsUpTo what the
 * listener is told, so it can hear a message the stream never shows. A message goes either through
 * Write, which ends in Tell, or straight to Tell.
 */
#include "server/log/log.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "application/printable.h"
#include "application/utc-text.h"

namespace Dravon {
namespace Server {

cLog::cLog(std::ostream& aOut, bool aVerbose, tStyle aStyle) : Out(aOut), Verbose(aVerbose), Style(aStyle) {}

cLog::tStyle cLog::StyleOfEnvironment() { return std::getenv("JOURNAL_STREAM") != nullptr ? Style_Journal : Style_Stamped; }

void cLog::Error(const std::string& Text) { Write(3, "error", Text); }
void cLog::Warning(const std::string& Text) { Write(4, "warning", Text); }
void cLog::Notice(const std::string& Text) { Write(5, "notice", Text); }
void cLog::Info(const std::string& Text) {
  if (Verbose)
    Write(6, "info", Text);
  else
    Tell(6, Text);
}
void cLog::Debug(const std::string& Text) {
  if (Verbose && Debugging)
    Write(7, "debug", Text);
  else
    Tell(7, Text);
}

// A lower number is more severe: a listener whose HearsUpTo() is 4 gets errors (3) and warnings
// (4), but not notices (5).
void cLog::Tell(int Priority, const std::string& Text) {
  cListener* Listening = Listener.load(std::memory_order_acquire);
  if (Listening != nullptr && Priority <= Listening->HearsUpTo()) Listening->Logged(Priority, Text);
}

void cLog::Write(int Priority, const char* Level, const std::string& Text) {
  std::string Line;
  if (Style == Style_Journal) {
    Line = "<" + std::to_string(Priority) + ">";
  } else {
    timeval Now;
    gettimeofday(&Now, nullptr);
    // Seconds and microseconds become one count of nanoseconds: 2 s and 5 us give 2000005000.
    Line = UtcText(static_cast<uint64_t>(Now.tv_sec) * 1000000000ull +
                              static_cast<uint64_t>(Now.tv_usec) * 1000ull) +
           " ";
  }
  Line += std::string(Level) + ": " + Printable(Text, MostLineBytes) + "\n";
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Out.write(Line.data(), static_cast<std::streamsize>(Line.size()));
    Out.flush();
    Out.clear();  // a lost line must not silence the ones after it
  }
  Tell(Priority, Text);
}

}  // namespace Server
}  // namespace Dravon
