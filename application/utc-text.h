// Times as people read them: UTC to the millisecond, in the one form that
// the log, recordings, the tools and the GPS plugin's lines all use.
// Pure; any thread.
#ifndef DRAVON_APPLICATION_UTC_TEXT_H
#define DRAVON_APPLICATION_UTC_TEXT_H

#include <cstdint>
#include <string>

namespace Dravon {

// Nanoseconds since the Unix epoch as UTC to the millisecond:
// "2026-12-25T11:03:11.729Z".
std::string UtcText(uint64_t UnixNanoseconds);

// The reverse, for exactly that form (three decimals, "Z"), with a date and
// time that exist (no 31 April, no second 60): false, *UnixNanoseconds
// unchanged, for anything else or a time before 1970.
bool ParseUtcText(const std::string& Text, uint64_t* UnixNanoseconds);

}  // namespace Dravon

#endif
