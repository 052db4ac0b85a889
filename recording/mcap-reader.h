// An MCAP reader of the data section, in file order: the header, schemas,
// channels, metadata and messages, chunks opened on the way (their CRCs
// checked). It reads what a killed writer left: it stops cleanly at a torn
// tail and says where the last whole record ended, so that a recording can
// be recovered. Unknown records are skipped, as the format asks.
//
// Ownership: the reader owns its descriptor. One thread at a time. A fault
// (bad magic, a record that does not parse, a chunk whose CRC or size is
// wrong, a message on a channel never defined) ends the reading with its
// reason and where it is.
#ifndef DRAVON_RECORDING_MCAP_READER_H
#define DRAVON_RECORDING_MCAP_READER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recording/mcap-writer.h"

namespace Dravon {
namespace Recording {

struct tMcapSchema {
  uint16_t ID = 0;
  std::string Name, Encoding, Data;
};
struct tMcapChannel {
  uint16_t ID = 0, SchemaID = 0;
  std::string Topic, MessageEncoding;
  tStringMap Metadata;
};
struct tMcapMessage {
  uint16_t ChannelID = 0;
  uint32_t Sequence = 0;
  uint64_t LogTime = 0, PublishTime = 0;
  std::string Data;
};
struct tMcapMetadata {
  std::string Name;
  tStringMap Values;
};

class cMcapReader {
 public:
  cMcapReader() = default;
  ~cMcapReader();
  cMcapReader(const cMcapReader&) = delete;
  cMcapReader& operator=(const cMcapReader&) = delete;

  // Opens the file and reads its magic and header. False, with *Error.
  bool Open(const std::string& Path, std::string* Error);

  enum tNext { Next_Message, Next_End, Next_Fault };
  // The next message. Next_End at the data end, or where the file stops
  // (IsCut then); Next_Fault with *Error naming the fault and its offset.
  tNext Next(tMcapMessage* Message, std::string* Error);

  const std::string& GetProfile() const { return Profile; }
  const std::string& GetLibrary() const { return Library; }
  const std::map<uint16_t, tMcapSchema>& GetSchemas() const { return Schemas; }
  const std::map<uint16_t, tMcapChannel>& GetChannels() const { return Channels; }
  const std::vector<tMcapMetadata>& GetMetadata() const { return Metadata; }
  // The chunk compressions met so far ("" for none), and the chunk count.
  const std::map<std::string, uint64_t>& GetCompressions() const { return Compressions; }
  // After Next_End: whether the file stopped before its data end (a torn
  // tail or no summary: a killed writer), and the offset just past the last
  // whole record of the data section.
  bool IsCut() const { return Cut; }
  uint64_t GetWholeUpTo() const { return WholeUpTo; }
  // After Next_End at the data end: whether its CRC matched (or was 0).
  bool IsDataCrcGood() const { return DataCrcGood; }
  // Whether the file ends with a footer and the closing magic: a writer
  // that closed it (an indexed reader needs that too).
  bool IsClosed() const { return Closed; }

 private:
  // Reads Size bytes at Offset; false at the end of the file.
  bool ReadAt(uint64_t Offset, size_t Size, std::string* Out);
  // Takes one record of the data section or of a chunk; false on a fault.
  bool Take(uint8_t Opcode, const std::string& Content, bool InChunk, std::string* Error);
  bool Fault(const std::string& What, std::string* Error);

  int Fd = -1;
  std::string Path;
  uint64_t At = 0;  // the next record of the data section
  std::string Profile, Library;
  std::map<uint16_t, tMcapSchema> Schemas;
  std::map<uint16_t, tMcapChannel> Channels;
  std::vector<tMcapMetadata> Metadata;
  std::map<std::string, uint64_t> Compressions;
  // The records of the chunk being read, and where in them.
  std::string ChunkRecords;
  size_t ChunkAt = 0;
  std::vector<tMcapMessage> Ready;  // messages taken, not yet handed out
  size_t ReadyAt = 0;
  bool Ended = false, Cut = false, DataCrcGood = false, Closed = false;
  uint64_t WholeUpTo = 0;
  uint32_t Crc = 0;  // of the data section so far
};

}  // namespace Recording
}  // namespace Dravon

#endif
