// A cThread whose body is a callable, for tests.
#ifndef DRAVON_THREADS_TESTS_FUNCTION_THREAD_H
#define DRAVON_THREADS_TESTS_FUNCTION_THREAD_H

#include <chrono>
#include <functional>

#include "threads/threads.h"

namespace TestSupport {

class cFunctionThread : public Threads::cThread {
 public:
  explicit cFunctionThread(std::function<int()> aBody) : Body(std::move(aBody)) {}
  // The callable's result becomes the thread's return value, which tests read through
  // GetReturnValue after Join.
  int Main() override { return Body(); }

 private:
  std::function<int()> Body;
};

inline double MillisecondsSince(std::chrono::steady_clock::time_point Start) {
  // Fractional milliseconds, so that bounds such as 24.9 are compared without rounding to whole
  // ones.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace TestSupport

#endif
