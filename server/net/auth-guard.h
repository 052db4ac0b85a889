// Wrong tokens slow down the address they come from: each AUTH from an
// address that gave wrong tokens lately is checked only after a delay that
// doubles with each wrong one (250 ms, 500 ms ... up to 4 s), so guessing
// costs time, while an operator on the same address (an SSH tunnel) still
// gets in, a few seconds later. A right token, or a minute without a wrong
// one, clears the address. IPv6 addresses count by their /64 network, which
// one host may hold whole. Where a token is offered without a wait of its
// own (a bearer token or ?token= on the web port), it is refused unchecked
// until that delay has passed since the last wrong one: the same pace.
//
// A value, shared by every network thread: every call takes its own lock.
// It remembers at most MostAddresses addresses; beyond them the one quiet
// longest is forgotten.
#ifndef DRAVON_SERVER_NET_AUTH_GUARD_H
#define DRAVON_SERVER_NET_AUTH_GUARD_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace Dravon {
namespace Server {

class cAuthGuard {
 public:
  using tClock = std::chrono::steady_clock;
  static constexpr int FirstDelayMs = 250;
  static constexpr int LongestDelayMs = 4000;
  static constexpr int QuietMs = 60000;
  static constexpr std::size_t MostAddresses = 1024;

  // How long an AUTH from Address waits before it is checked (0: at once).
  int DelayMs(const std::string& Address, tClock::time_point Now = tClock::now());
  // How long from Now a token offered without a wait of its own (a bearer
  // token, ?token=) is refused unchecked: the rest of DelayMs since the last
  // wrong token from Address (0: check it).
  int RemainingMs(const std::string& Address, tClock::time_point Now = tClock::now());
  // A wrong token came from Address.
  void Failed(const std::string& Address, tClock::time_point Now = tClock::now());
  // A right one: Address is clear again.
  void Succeeded(const std::string& Address);

 private:
  struct tRecord {
    unsigned int Failures = 0;
    tClock::time_point Last;
  };
  std::mutex Mutex;
  std::map<std::string, tRecord> Records;  // guarded by Mutex
};

}  // namespace Server
}  // namespace Dravon

#endif
