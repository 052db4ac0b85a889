// Times of recordings as people read them. Pure; any thread.
#ifndef DRAVON_RECORDING_TIME_TEXT_H
#define DRAVON_RECORDING_TIME_TEXT_H

#include <cstdint>
#include <string>

namespace Dravon {
namespace Recording {

// Nanoseconds since the Unix epoch as UTC to the millisecond:
// "2026-12-25T11:03:11.729Z".
std::string UtcText(uint64_t UnixNanoseconds);

}  // namespace Recording
}  // namespace Dravon

#endif
