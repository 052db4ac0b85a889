// The server's log: one line per event, with a level, on the error stream.
//
//   2026-12-21T13:05:01.123Z info: Plugin echo: running          (a terminal or a file)
//   <6>info: Plugin echo: running                                (the journal)
//
// On a terminal or a file every line starts with the UTC time to the
// millisecond. Under systemd (JOURNAL_STREAM set) it starts with the syslog
// priority in angle brackets instead (<3> error, <4> warning, <6> info, <7>
// debug; <5> notice), so that journalctl -p filters by level and adds its own time.
// Errors, warnings and notices (the one line that says the server runs,
// and where) are always written; info lines only when the log is verbose
// (-v), debug lines only when debugging is on too (-vv).
//
// Every line is one line: control characters in a text (a topic, a plugin's
// name, a client's words) are written out as \n, \t or \xNN, and a text
// longer than MostLineBytes is cut with a note of what was left out, so that
// nothing from outside can forge a line or make one without bound.
//
// A listener (the observers: the live view, the recorder) hears each line
// of a priority it asks for (HearsUpTo), with that priority and its text as
// given, whether or not the log writes it (an info line without -v, too):
// after the line is out and under no lock of the log's. It must not log.
//
// Any thread may log; lines never interleave. A line that cannot be written
// (a closed pipe, a full disk) is lost, and the next one is tried afresh:
// logging never stops the server.
#ifndef DRAVON_SERVER_LOG_LOG_H
#define DRAVON_SERVER_LOG_LOG_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>

namespace Dravon {
namespace Server {

class cLog {
 public:
  enum tStyle { Style_Stamped, Style_Journal };
  class cListener {
   public:
    virtual ~cListener() = default;
    // Priority: 3 error, 4 warning, 5 notice, 6 info, 7 debug.
    virtual void Logged(int Priority, const std::string& Text) = 0;
    // The least urgent priority it hears (7: every line; 0: none).
    virtual int HearsUpTo() const { return 5; }
  };
  static constexpr std::size_t MostLineBytes = 4096;

  // Out must outlive the log.
  cLog(std::ostream& Out, bool Verbose, tStyle Style = StyleOfEnvironment());
  cLog(const cLog&) = delete;
  cLog& operator=(const cLog&) = delete;

  // Style_Journal when $JOURNAL_STREAM is set, else Style_Stamped.
  static tStyle StyleOfEnvironment();

  void Error(const std::string& Text);
  void Warning(const std::string& Text);
  void Notice(const std::string& Text);  // always
  void Info(const std::string& Text);   // only when verbose
  void Debug(const std::string& Text);  // only when debugging
  bool IsVerbose() const { return Verbose; }
  // Before any thread logs.
  void SetDebugging(bool On) { Debugging = On; }
  // Null: none. The listener must stay until it is cleared and no thread
  // logs any more.
  void SetListener(cListener* aListener) { Listener.store(aListener, std::memory_order_release); }

 private:
  void Write(int Priority, const char* Level, const std::string& Text);
  // To the listener, when it hears Priority.
  void Tell(int Priority, const std::string& Text);

  std::mutex Mutex;
  std::ostream& Out;  // guarded by Mutex
  const bool Verbose;
  bool Debugging = false;
  const tStyle Style;
  std::atomic<cListener*> Listener{nullptr};
};

}  // namespace Server
}  // namespace Dravon

#endif
