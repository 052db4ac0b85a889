/*
 * Turns each message into one line on a stream, then hands the bare text to a listener if one is
 * set. The level methods decide whether a message counts at all; those that pass end in Write,
 * which builds the line before taking the lock, so threads wait for each other only during output.
 */
#include "server/log.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "application/printable.h"

namespace Dravon {
namespace Server {

cLog::cLog(std::ostream& aOut, bool aVerbose, tStyle aStyle) : Out(aOut), Verbose(aVerbose), Style(aStyle) {}

cLog::tStyle cLog::StyleOfEnvironment() { return std::getenv("JOURNAL_STREAM") != nullptr ? Style_Journal : Style_Stamped; }

void cLog::Error(const std::string& Text) { Write(3, "error", Text); }
void cLog::Warning(const std::string& Text) { Write(4, "warning", Text); }
void cLog::Notice(const std::string& Text) { Write(5, "notice", Text); }
void cLog::Info(const std::string& Text) {
  if (Verbose) Write(6, "info", Text);
}
void cLog::Debug(const std::string& Text) {
  if (Verbose && Debugging) Write(7, "debug", Text);
}

void cLog::Write(int Priority, const char* Level, const std::string& Text) {
  char Prefix[48];
  if (Style == Style_Journal) {
    std::snprintf(Prefix, sizeof(Prefix), "<%d>", Priority);
  } else {
    timeval Now;
    gettimeofday(&Now, nullptr);
    tm Utc;
    gmtime_r(&Now.tv_sec, &Utc);
    // Microseconds are cut, not rounded: 42999 prints as .042.
    std::snprintf(Prefix, sizeof(Prefix), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", Utc.tm_year + 1900, Utc.tm_mon + 1,
                  Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec, static_cast<int>(Now.tv_usec / 1000));
  }
  std::string Line = std::string(Prefix) + Level + ": " + Printable(Text, MostLineBytes) + "\n";
  {
    std::lock_guard<std::mutex> Lock(Mutex);
    Out.write(Line.data(), static_cast<std::streamsize>(Line.size()));
    Out.flush();
    Out.clear();  // a lost line must not silence the ones after it
  }
  // Mutex is free again here, so a slow listener does not hold up other writers. It gets Text
  // without the prefix and not passed through Printable.
  if (cListener* Listening = Listener.load(std::memory_order_acquire)) Listening->Logged(Priority, Text);
}

}  // namespace Server
}  // namespace Dravon
