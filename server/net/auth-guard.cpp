/*
 * Counts failures per address with the time of the last one, and derives from them a delay that
 * the caller must apply: nothing here sleeps. An expired record stays until its address comes up
 * again or it is evicted.
 */
#include "server/net/auth-guard.h"

#include <algorithm>

namespace Dravon {
namespace Server {

int cAuthGuard::DelayMs(const std::string& Address, tClock::time_point Now) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto Found = Records.find(Address);
  if (Found == Records.end()) return 0;
  if (Now - Found->second.Last >= std::chrono::milliseconds(QuietMs)) {
    Records.erase(Found);
    return 0;
  }
  // Failures is at least 1 in a stored record, so this cannot wrap. Three failures give 250 << 2 =
  // 1000 ms; five reach the 4000 cap.
  const unsigned int Doublings = std::min(Found->second.Failures - 1, 16u);
  return static_cast<int>(std::min<long long>(static_cast<long long>(FirstDelayMs) << Doublings, LongestDelayMs));
}

int cAuthGuard::RemainingMs(const std::string& Address, tClock::time_point Now) {
  const int Delay = DelayMs(Address, Now);
  if (Delay == 0) return 0;
  // DelayMs has released the non-recursive mutex, so another thread may have erased the record
  // since: look it up afresh.
  std::lock_guard<std::mutex> Lock(Mutex);
  auto Found = Records.find(Address);
  if (Found == Records.end()) return 0;
  const auto Since = std::chrono::duration_cast<std::chrono::milliseconds>(Now - Found->second.Last).count();
  return Since >= Delay ? 0 : static_cast<int>(Delay - Since);
}

void cAuthGuard::Failed(const std::string& Address, tClock::time_point Now) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto Found = Records.find(Address);
  // Only a new address evicts; a known one adds no record.
  if (Found == Records.end() && Records.size() >= MostAddresses) {
    Records.erase(std::min_element(Records.begin(), Records.end(),
                                   [](const auto& A, const auto& B) { return A.second.Last < B.second.Last; }));
  }
  tRecord& Record = Records[Address];
  if (Record.Failures != 0 && Now - Record.Last >= std::chrono::milliseconds(QuietMs)) Record.Failures = 0;
  // Stops counting long before the counter could wrap to 0.
  if (Record.Failures < 1000) ++Record.Failures;
  Record.Last = Now;
}

void cAuthGuard::Succeeded(const std::string& Address) {
  std::lock_guard<std::mutex> Lock(Mutex);
  Records.erase(Address);
}

}  // namespace Server
}  // namespace Dravon
