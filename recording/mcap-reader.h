// An MCAP reader of the data section, in file order: the header, schemas,
// channels, metadata and messages, chunks opened on the way (their CRCs
// checked). It reads what a killed writer left: it stops cleanly at a torn
// tail and says where the last whole record ended, so that a recording can
// be recovered. Unknown records are skipped, as the format asks.
//
// Damage (a bad sector, a flipped byte) costs the chunk it is in, not the
// rest of the file: a chunk whose CRC, compression or records do not check
// out is skipped (Next_Skipped says which, how many bytes and why) and the
// reading goes on at the next record whose opcode and length make sense,
// looked for byte by byte where the damaged length cannot be believed. The
// channels a skipped chunk defined come from the summary where the file was
// closed; elsewhere their messages are skipped (said once per channel).
//
// Bounds: a length from the file is checked against what the file still
// holds before anything is allocated; a record is at most MostRecordBytes
// and a chunk's records at most MostChunkBytes (refused above, with the
// reason); a chunk's messages are handed out one at a time. So no file
// makes the reader hold more than about twice MostChunkBytes.
//
// Ownership: the reader owns its descriptor. One thread at a time. A fault
// (bad magic, a record outside a chunk that does not parse, a message on a
// channel never defined) ends the reading with its reason and where it is.
#ifndef DRAVON_RECORDING_MCAP_READER_H
#define DRAVON_RECORDING_MCAP_READER_H

#include <cstdint>
#include <map>
#include <set>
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

  static const uint64_t MostChunkBytes = 256ull << 20;
  static const uint64_t MostRecordBytes = MostChunkBytes + 4096;

  enum tNext { Next_Message, Next_End, Next_Fault, Next_Skipped };
  // The next message. Next_End at the data end, or where the file stops
  // (IsCut then); Next_Fault with *Error naming the fault and its offset;
  // Next_Skipped with *Error naming what was skipped (a damaged chunk, a
  // second definition of a channel or schema id): the reading goes on with
  // the next call.
  tNext Next(tMcapMessage* Message, std::string* Error);
  // What Next_Skipped dropped so far: damaged chunks, and their bytes.
  uint64_t GetSkippedChunks() const { return SkippedChunks; }
  uint64_t GetSkippedBytes() const { return SkippedBytes; }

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
  enum tTaken { Taken_Good, Taken_Fault, Taken_Damaged, Taken_Refused };
  // Reads Size bytes at Offset; false at the end of the file.
  bool ReadAt(uint64_t Offset, size_t Size, std::string* Out);
  // Whether Length bytes from Offset are in the file (asked again of the
  // system when the file may have grown).
  bool Holds(uint64_t Offset, uint64_t Length);
  // Takes one record of the data section or of a chunk: a message into
  // *Message (*Got set). Taken_Damaged for a chunk that does not check out,
  // Taken_Refused for a definition that contradicts an earlier one, both
  // with *Error; Taken_Fault ends the reading.
  tTaken Take(uint8_t Opcode, const char* Content, size_t Size, bool InChunk, tMcapMessage* Message, bool* Got,
              std::string* Error);
  bool Fault(const std::string& What, std::string* Error);
  tTaken TakeFault(const std::string& What, std::string* Error);  // Fault, as a Take's result
  // The next offset after From where a record plausibly starts (a chunk
  // whose lengths agree, or the data end); 0 when there is none.
  uint64_t Resync(uint64_t From);
  // The schemas and channels of a closed file's summary that the data
  // section has not defined (they went with a damaged chunk). Once.
  void ReadSummaryDefinitions();
  // Counts a chunk skipped, of Bytes.
  void Damage(uint64_t Bytes);
  // Says a skip, and moves on to Next.
  tNext Skip(uint64_t From, uint64_t Next, const std::string& Why, std::string* Error);

  int Fd = -1;
  std::string Path;
  uint64_t At = 0;        // the next record of the data section
  uint64_t FileSize = 0;  // as last asked
  std::string Profile, Library;
  std::map<uint16_t, tMcapSchema> Schemas;
  std::map<uint16_t, tMcapChannel> Channels;
  std::vector<tMcapMetadata> Metadata;
  std::map<std::string, uint64_t> Compressions;
  // The records of the chunk being read, where in them, and where the
  // chunk is in the file.
  std::string ChunkRecords;
  size_t ChunkAt = 0;
  uint64_t ChunkOffset = 0;
  bool Ended = false, Cut = false, DataCrcGood = false, Closed = false;
  bool Damaged = false;  // a chunk was skipped: the data CRC cannot match
  uint64_t WholeUpTo = 0;
  uint32_t Crc = 0;  // of the data section so far
  uint64_t SkippedChunks = 0, SkippedBytes = 0;
  std::set<uint16_t> Orphans;  // channels whose definition went with a damaged chunk
  bool SummaryRead = false;
};

}  // namespace Recording
}  // namespace Dravon

#endif
