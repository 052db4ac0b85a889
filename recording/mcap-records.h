// The byte layout of MCAP's records: little-endian integers, strings and
// maps with their byte lengths, the record framing (opcode, u64 content
// length), and the opcodes. Shared by the writer and the reader; pure.
#ifndef DRAVON_RECORDING_MCAP_RECORDS_H
#define DRAVON_RECORDING_MCAP_RECORDS_H

#include <cstdint>
#include <cstring>
#include <string>

namespace Dravon {
namespace Recording {
namespace Mcap {

const char Magic[] = "\x89MCAP0\r\n";  // 8 bytes, at both ends of a file
const size_t MagicSize = 8;

enum tOpcode : uint8_t {
  Op_Header = 0x01,
  Op_Footer = 0x02,
  Op_Schema = 0x03,
  Op_Channel = 0x04,
  Op_Message = 0x05,
  Op_Chunk = 0x06,
  Op_MessageIndex = 0x07,
  Op_ChunkIndex = 0x08,
  Op_Attachment = 0x09,
  Op_AttachmentIndex = 0x0A,
  Op_Statistics = 0x0B,
  Op_Metadata = 0x0C,
  Op_MetadataIndex = 0x0D,
  Op_SummaryOffset = 0x0E,
  Op_DataEnd = 0x0F,
};

// Value's Size bytes, little-endian, at Out (which has room for them).
inline char* StoreLittleEndian(char* Out, uint64_t Value, int Size) {
  for (int Byte = 0; Byte < Size; ++Byte) Out[Byte] = static_cast<char>(Value >> (8 * Byte));
  return Out + Size;
}
// Appended in one piece: a field costs one append, not one per byte.
inline void PutU16(std::string* Out, uint16_t Value) {
  char Bytes[2];
  Out->append(Bytes, static_cast<size_t>(StoreLittleEndian(Bytes, Value, 2) - Bytes));
}
inline void PutU32(std::string* Out, uint32_t Value) {
  char Bytes[4];
  Out->append(Bytes, static_cast<size_t>(StoreLittleEndian(Bytes, Value, 4) - Bytes));
}
inline void PutU64(std::string* Out, uint64_t Value) {
  char Bytes[8];
  Out->append(Bytes, static_cast<size_t>(StoreLittleEndian(Bytes, Value, 8) - Bytes));
}
inline void PutString(std::string* Out, const std::string& Text) {
  PutU32(Out, static_cast<uint32_t>(Text.size()));
  Out->append(Text);
}
// A record: opcode, content length, content.
inline void PutRecord(std::string* Out, uint8_t Opcode, const std::string& Content) {
  Out->push_back(static_cast<char>(Opcode));
  PutU64(Out, Content.size());
  Out->append(Content);
}

// Reads fields from one record's content; a read past its end sets Short
// and gives zeros, so a reader checks once at the end.
class cFields {
 public:
  cFields(const char* aData, size_t aSize) : Data(aData), Size(aSize) {}
  uint64_t Number(int Bytes) {
    if (Size - At < static_cast<size_t>(Bytes) || At > Size) {
      Short = true;
      At = Size;
      return 0;
    }
    uint64_t Value = 0;
    for (int Byte = 0; Byte < Bytes; ++Byte) Value |= static_cast<uint64_t>(static_cast<unsigned char>(Data[At + Byte])) << (8 * Byte);
    At += static_cast<size_t>(Bytes);
    return Value;
  }
  uint16_t U16() { return static_cast<uint16_t>(Number(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Number(4)); }
  uint64_t U64() { return Number(8); }
  std::string Bytes(uint64_t Length) {
    if (Length > Size - At) {
      Short = true;
      At = Size;
      return "";
    }
    std::string Value(Data + At, static_cast<size_t>(Length));
    At += static_cast<size_t>(Length);
    return Value;
  }
  // Where the next Length bytes are, without a copy (null past the end).
  const char* Span(uint64_t Length) {
    if (Length > Size - At) {
      Short = true;
      At = Size;
      return nullptr;
    }
    const char* Start = Data + At;
    At += static_cast<size_t>(Length);
    return Start;
  }
  std::string String() { return Bytes(U32()); }
  std::string Rest() { return Bytes(Size - At); }
  size_t Left() const { return Size - At; }
  bool Short = false;

 private:
  const char* Data;
  size_t Size, At = 0;
};

}  // namespace Mcap
}  // namespace Recording
}  // namespace Dravon

#endif
