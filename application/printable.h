// Text from outside (a client, a broker, a configuration file, a plugin) made
// safe to print on one line of a log or an error: the server's one rule for
// what may reach its error stream.
#ifndef DRAVON_APPLICATION_PRINTABLE_H
#define DRAVON_APPLICATION_PRINTABLE_H

#include <cstddef>
#include <string>

namespace Dravon {

// Text with every control character written out: line feed, carriage return
// and tab as \n, \r and \t, every other byte below 0x20 and DEL as \xNN (NUL
// is \x00), a C1 control (U+0080 to U+009F, such as the 8-bit CSI) as its two
// bytes \xc2\xNN, and every byte that is not part of a valid UTF-8 sequence
// as \xNN. Other UTF-8 is kept. What reaches a log or a terminal goes
// through here. Beyond MostBytes bytes of
// Text the rest is left out and " ... (N more bytes)" ends the result, so that
// no peer can make one line of unbounded length. Pure; any thread.
std::string Printable(const std::string& Text, std::size_t MostBytes = std::string::npos);

// The UTF-8 sequence that starts at Text[Index] (ending before End): its
// Length (1 to 4 by its lead byte, 0 for a byte that leads none), and how
// many of its bytes are well-formed from the start (Length when the whole
// sequence is; else the ill-formed part, at least the lead byte, that one
// U+FFFD stands for as Unicode recommends). Overlong forms, surrogates and
// code points past U+10FFFF are ill-formed. The one rule of UTF-8 that the
// escaper and the wire's repair (lineprotocol's WithValidUtf8) share.
struct tUtf8Sequence {
  std::size_t Length, WellFormed;
  bool IsWhole() const { return Length != 0 && WellFormed == Length; }
};
tUtf8Sequence Utf8SequenceAt(const std::string& Text, std::size_t Index, std::size_t End);

}  // namespace Dravon

#endif
