/*
 * Computes CRC-32 over bytes, through zlib or through eight lookup tables made at their first use.
 * The build decides which way Crc32 goes, and Crc32Combine works only with zlib. Crc32 and Sliced
 * both take and give the finished CRC, so a value from one can be extended by the other.
 */
#include "recording/crc32.h"

#include <algorithm>
#include <array>
#include <limits>

#if DRAVON_HAVE_ZLIB
#include <zlib.h>
#endif

namespace Dravon {
namespace Recording {

namespace {

// Eight tables: eight bytes a step (slicing-by-8).
using tTables = std::array<std::array<uint32_t, 256>, 8>;

tTables MakeTables() {
  tTables Tables{};
  for (uint32_t Byte = 0; Byte < 256; ++Byte) {
    uint32_t Crc = Byte;
    // One bit a turn, lowest first. Byte 0x80 is shifted seven times down to 1, and the eighth
    // turn makes it 0xEDB88320.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ ((Crc & 1) ? 0xEDB88320u : 0);
    Tables[0][Byte] = Crc;
  }
  // Tables[n][Byte] is the CRC step of Byte followed by n zero bytes, made from the table before
  // it by one more zero byte.
  for (uint32_t Byte = 0; Byte < 256; ++Byte)
    for (size_t Table = 1; Table < 8; ++Table)
      Tables[Table][Byte] = (Tables[Table - 1][Byte] >> 8) ^ Tables[0][Tables[Table - 1][Byte] & 0xFF];
  return Tables;
}

const tTables& Tables() {
  static const tTables Made = MakeTables();
  return Made;
}

}  // namespace

uint32_t Crc32(uint32_t Crc, const void* Data, size_t Size) {
#if DRAVON_HAVE_ZLIB
  // zlib's, which uses the processor's carry-less multiply where it can.
  const Bytef* Byte = static_cast<const Bytef*>(Data);
  uLong Value = Crc;
  while (Size > 0) {
    // zlib takes its length as a uInt, which may be narrower than size_t, so longer data goes in
    // pieces.
    const uInt Piece = static_cast<uInt>(std::min<size_t>(Size, std::numeric_limits<uInt>::max()));
    Value = crc32(Value, Byte, Piece);
    Byte += Piece;
    Size -= Piece;
  }
  return static_cast<uint32_t>(Value);
#else
  return Sliced(Crc, Data, Size);
#endif
}

bool Crc32Combine(uint32_t First, uint32_t Second, uint64_t Length, uint32_t* Combined) {
#if DRAVON_HAVE_ZLIB
  *Combined = static_cast<uint32_t>(crc32_combine64(First, Second, static_cast<z_off64_t>(Length)));
  return true;
#else
  (void)First;
  (void)Second;
  (void)Length;
  (void)Combined;
  return false;
#endif
}

uint32_t Sliced(uint32_t Crc, const void* Data, size_t Size) {
  const tTables& T = Tables();
  const unsigned char* Byte = static_cast<const unsigned char*>(Data);
  // Undoes the final inversion of the value so far; a Crc of 0 thus begins as 0xFFFFFFFF.
  Crc = ~Crc;
  while (Size >= 8) {
    const uint32_t Low = Crc ^ (static_cast<uint32_t>(Byte[0]) | static_cast<uint32_t>(Byte[1]) << 8 |
                                static_cast<uint32_t>(Byte[2]) << 16 | static_cast<uint32_t>(Byte[3]) << 24);
    // Byte 0 has seven more bytes after it in this step, so it uses T[7]; byte 7 has none and uses
    // T[0].
    Crc = T[7][Low & 0xFF] ^ T[6][(Low >> 8) & 0xFF] ^ T[5][(Low >> 16) & 0xFF] ^ T[4][Low >> 24] ^ T[3][Byte[4]] ^
          T[2][Byte[5]] ^ T[1][Byte[6]] ^ T[0][Byte[7]];
    Byte += 8;
    Size -= 8;
  }
  while (Size-- > 0) Crc = (Crc >> 8) ^ T[0][(Crc ^ *Byte++) & 0xFF];
  return ~Crc;
}

}  // namespace Recording
}  // namespace Dravon
