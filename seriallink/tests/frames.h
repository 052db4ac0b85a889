// Byte strings for frame tests: C("ABC0512345") is a control frame with that
// content, D(...) a debug frame.
#ifndef DRAVON_SERIALLINK_TESTS_FRAMES_H
#define DRAVON_SERIALLINK_TESTS_FRAMES_H

#include <string>

namespace TestSupport {

inline std::string C(const std::string& Content) { return "\x07" + Content + "\n"; }
inline std::string D(const std::string& Content) { return "\x06" + Content + "\n"; }

}  // namespace TestSupport

#endif
