// A log sink that a test reads while the server's threads write to it: the
// host's and the service's log lines go in under the sink's own lock, and
// str() copies what came so far under the same lock.
#ifndef DRAVON_SERVER_TESTS_LOCKED_LOG_H
#define DRAVON_SERVER_TESTS_LOCKED_LOG_H

#include <chrono>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace TestSupport {

class cLockedLog : public std::ostream {
 public:
  cLockedLog() : std::ostream(&Buffer) {}
  std::string str() const { return Buffer.Text(); }
  // Whether Text came within TimeoutMs (a line a thread writes after what
  // the test saw).
  bool WaitFor(const std::string& Text, int TimeoutMs = 2000) const {
    for (int Waited = 0; str().find(Text) == std::string::npos; Waited += 10) {
      if (Waited >= TimeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  class cBuffer : public std::stringbuf {
   public:
    std::string Text() const {
      std::lock_guard<std::recursive_mutex> Lock(Mutex);
      return std::stringbuf::str();
    }

   protected:
    std::streamsize xsputn(const char* Data, std::streamsize Size) override {
      std::lock_guard<std::recursive_mutex> Lock(Mutex);
      return std::stringbuf::xsputn(Data, Size);
    }
    int_type overflow(int_type Character) override {
      std::lock_guard<std::recursive_mutex> Lock(Mutex);
      return std::stringbuf::overflow(Character);
    }

   private:
    mutable std::recursive_mutex Mutex;  // xsputn may call overflow
  };
  cBuffer Buffer;
};

// Log text with the time stamp taken off the front of each line, so that a
// test can compare whole lines: "error: Plugin bad: no device given\n".
inline std::string WithoutTimes(const std::string& Text) {
  std::istringstream Lines(Text);
  std::string Out;
  for (std::string Line; std::getline(Lines, Line);) {
    const size_t Space = Line.find("Z ");
    Out += (Space == 23 ? Line.substr(Space + 2) : Line) + "\n";
  }
  return Out;
}

}  // namespace TestSupport

#endif
