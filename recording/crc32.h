// CRC-32 as MCAP (and zlib, Ethernet) compute it: reflected polynomial
// 0xEDB88320, initial value and final XOR 0xFFFFFFFF. The CRC of "123456789"
// is 0xCBF43926. Pure; any thread.
#ifndef DRAVON_RECORDING_CRC32_H
#define DRAVON_RECORDING_CRC32_H

#include <cstddef>
#include <cstdint>

namespace Dravon {
namespace Recording {

// Extends Crc (the value so far; 0 to begin) over Size bytes at Data:
// zlib's crc32 where the build has zlib, else Sliced.
uint32_t Crc32(uint32_t Crc, const void* Data, size_t Size);
// The CRC of two pieces one after the other from First (the CRC of the
// first piece, or of everything before it) and Second (the CRC of the
// second piece alone, Length bytes): zlib's crc32_combine, without reading
// the bytes again. False where the build has no zlib; then the caller
// extends its CRC over the bytes.
bool Crc32Combine(uint32_t First, uint32_t Second, uint64_t Length, uint32_t* Combined);
// The same, eight bytes a step through tables of this file's own (the
// 32-bit build has no zlib).
uint32_t Sliced(uint32_t Crc, const void* Data, size_t Size);

}  // namespace Recording
}  // namespace Dravon

#endif
