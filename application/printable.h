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
// is \x00). Other bytes, UTF-8 included, are kept. Beyond MostBytes bytes of
// Text the rest is left out and " ... (N more bytes)" ends the result, so that
// no peer can make one line of unbounded length. Pure; any thread.
std::string Printable(const std::string& Text, std::size_t MostBytes = std::string::npos);

}  // namespace Dravon

#endif
