/*
 * Builds an MCAP file front to back and never seeks: magic and header, then chunks and metadata
 * records, then the data end, the summary and the footer. Messages gather in memory in Chunk,
 * which FlushChunk writes out with its message indexes once it is big enough, before metadata, and
 * at Close. Every byte goes through Emit, which keeps the running data CRC and Written, the file
 * offset that the indexes record. Open comes first; schemas and channels must be added before a
 * message names them. The first failure is sticky: no later write is attempted, and Close then
 * only closes the descriptor.
 */
#include "recording/mcap-writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "recording/compression.h"
#include "recording/crc32.h"
#include "recording/mcap-records.h"

namespace Dravon {
namespace Recording {

using namespace Mcap;

namespace {

// Schema and channel ids are 16 bits, 0 meaning none.
const size_t MostIDs = 65535;

// A map as its byte length, not its entry count, then the key and value strings. {"a": "b"} gives
// 10 bytes of entries (4 + 1 + 4 + 1) behind the length 10, 14 bytes in all.
std::string MapRecord(const tStringMap& Values) {
  std::string Entries;
  for (const auto& Entry : Values) {
    PutString(&Entries, Entry.first);
    PutString(&Entries, Entry.second);
  }
  std::string Out;
  PutU32(&Out, static_cast<uint32_t>(Entries.size()));
  return Out + Entries;
}

}  // namespace

// A writer dropped without Close still gets its last chunk and summary, but a failure here has
// nobody to go to; call Close to learn of it.
cMcapWriter::~cMcapWriter() {
  if (Fd >= 0) {
    std::string Ignored;
    Close(&Ignored);
  }
}

// Returns false so that callers can return it directly. Failed is not reset in this code, so one
// failure ends the writing.
bool cMcapWriter::Fail(const std::string& What, std::string* Error) {
  Failed = true;
  *Error = Path + ": " + What;
  return false;
}

bool cMcapWriter::Emit(const std::string& Bytes, std::string* Error) {
  return Emit({{Bytes.data(), Bytes.size(), nullptr}}, Error);
}

// Writes the pieces in order as one run of bytes. A piece may bring its own CRC, which is folded
// into DataCrc without reading the bytes again.
bool cMcapWriter::Emit(std::initializer_list<tPiece> Parts, std::string* Error) {
  if (Failed) return Fail("an earlier write failed", Error);
  // One writev for all of it, again for what the kernel did not take.
  std::vector<iovec> Pieces;
  size_t Total = 0;
  for (const tPiece& Part : Parts) {
    // Empty pieces are left out, so a writev that returns 0 really means no progress.
    if (Part.Size == 0) continue;
    Pieces.push_back(iovec{const_cast<char*>(Part.Data), Part.Size});
    Total += Part.Size;
    // Without a given CRC, or when the combining fails, the bytes themselves are summed.
    if (Part.Crc == nullptr || !Crc32Combine(DataCrc, *Part.Crc, Part.Size, &DataCrc))
      DataCrc = Crc32(DataCrc, Part.Data, Part.Size);
  }
  size_t First = 0;
  while (First < Pieces.size()) {
    // One call takes at most IOV_MAX pieces; the loop brings the rest.
    const ssize_t Put = ::writev(Fd, &Pieces[First], static_cast<int>(std::min<size_t>(Pieces.size() - First, IOV_MAX)));
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) return Fail(std::string("cannot write: ") + (Put < 0 ? std::strerror(errno) : "no progress"), Error);
    // Drops the pieces written whole and shortens the one cut in the middle. With pieces of 49,
    // 100 and 47 bytes and 60 taken, the first goes and the second keeps its last 89 bytes.
    size_t Taken = static_cast<size_t>(Put);
    while (First < Pieces.size() && Taken >= Pieces[First].iov_len) Taken -= Pieces[First++].iov_len;
    if (First < Pieces.size()) {
      Pieces[First].iov_base = static_cast<char*>(Pieces[First].iov_base) + Taken;
      Pieces[First].iov_len -= Taken;
    }
  }
  // Moves only after the whole write, so between calls it is the offset where the next record
  // starts.
  Written += Total;
  return true;
}

bool cMcapWriter::Open(const std::string& aPath, const tMcapOptions& aOptions, std::string* Error) {
  Path = aPath;
  Options = aOptions;
  // Checked before the file is created, so a refused compression leaves no empty file behind.
  if (!IsAvailable(Options.Compression)) return Fail("compression \"" + Options.Compression + "\" is not in this build", Error);
  // O_EXCL makes an existing file an error: a recording is never overwritten.
  Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (Fd < 0) return Fail(std::string("cannot create: ") + std::strerror(errno), Error);
  std::string Header;
  PutString(&Header, Options.Profile);
  PutString(&Header, Options.Library);
  std::string Start(Magic, MagicSize);
  PutRecord(&Start, Op_Header, Header);
  return Emit(Start, Error);
}

// The id is the position in Schemas plus one, and 0 says the ids have run out. Nothing is written
// yet: the record goes out with the first message that needs it, and again in the summary.
uint16_t cMcapWriter::AddSchema(const std::string& Name, const std::string& Encoding, const std::string& Data) {
  if (Schemas.size() >= MostIDs) return 0;
  Schemas.push_back(tSchema{Name, Encoding, Data});
  return static_cast<uint16_t>(Schemas.size());
}

// SchemaID must be 0 (no schema) or an id that AddSchema returned, as WriteMessage uses it as an
// index. Ids are given as in AddSchema.
uint16_t cMcapWriter::AddChannel(uint16_t SchemaID, const std::string& Topic, const std::string& MessageEncoding,
                                 const tStringMap& Metadata) {
  if (Channels.size() >= MostIDs) return 0;
  Channels.push_back(tChannel{SchemaID, Topic, MessageEncoding, Metadata});
  return static_cast<uint16_t>(Channels.size());
}

// ID must be one AddSchema gave. Chunk and summary both use this record, so a reader that lost the
// chunk finds the same definition in the summary.
std::string cMcapWriter::SchemaRecord(uint16_t ID) const {
  const tSchema& Schema = Schemas[ID - 1u];
  std::string Content;
  PutU16(&Content, ID);
  PutString(&Content, Schema.Name);
  PutString(&Content, Schema.Encoding);
  PutString(&Content, Schema.Data);
  std::string Record;
  PutRecord(&Record, Op_Schema, Content);
  return Record;
}

std::string cMcapWriter::ChannelRecord(uint16_t ID) const {
  const tChannel& Channel = Channels[ID - 1u];
  std::string Content;
  PutU16(&Content, ID);
  PutU16(&Content, Channel.SchemaID);
  PutString(&Content, Channel.Topic);
  PutString(&Content, Channel.MessageEncoding);
  Content += MapRecord(Channel.Metadata);
  std::string Record;
  PutRecord(&Record, Op_Channel, Content);
  return Record;
}

bool cMcapWriter::WriteMessage(uint16_t ChannelID, uint32_t Sequence, uint64_t LogTime, uint64_t PublishTime,
                               const std::string& Data, std::string* Error) {
  if (Fd < 0 || Failed) return Fail("not open for writing", Error);
  if (ChannelID == 0 || ChannelID > Channels.size()) return Fail("no channel " + std::to_string(ChannelID), Error);
  tChannel& Channel = Channels[ChannelID - 1u];
  // What the message needs goes before it, into the same chunk.
  if (Channel.SchemaID != 0 && !Schemas[Channel.SchemaID - 1u].Written) {
    Chunk += SchemaRecord(Channel.SchemaID);
    // Once per file, not per chunk: later chunks rely on the definition in this one.
    Schemas[Channel.SchemaID - 1u].Written = true;
  }
  if (!Channel.Written) {
    Chunk += ChannelRecord(ChannelID);
    Channel.Written = true;
  }
  if (ChunkMessages.empty()) {
    // Log times may arrive out of order, so the chunk's range is a minimum and maximum: 30, 10, 20
    // gives 10 to 30.
    ChunkStart = ChunkEnd = LogTime;
  } else {
    ChunkStart = std::min(ChunkStart, LogTime);
    ChunkEnd = std::max(ChunkEnd, LogTime);
  }
  // A run of messages on one channel looks up its index list and count only once. FlushChunk
  // clears the lists, so it also nulls LastEntries to force a new lookup.
  if (ChannelID != LastChannel || LastEntries == nullptr) {
    LastChannel = ChannelID;
    LastEntries = &ChunkMessages[ChannelID];
    LastCount = &ChannelMessageCounts[ChannelID];
  }
  // The offset is where the message record will start in the uncompressed chunk, so this must come
  // after the definitions and before the message is appended.
  LastEntries->emplace_back(LogTime, Chunk.size());
  // Straight into the chunk: no record is built apart. The record's fields
  // before the data, in one append: opcode, length, channel, sequence, times.
  char Head[1 + 8 + 2 + 4 + 8 + 8];
  Head[0] = static_cast<char>(Op_Message);
  // 22 is the fixed part of the content: channel 2, sequence 4, two times of 8. Five bytes of data
  // give a length of 27 and a record of 36 with the opcode and length.
  char* At = StoreLittleEndian(Head + 1, 22 + Data.size(), 8);
  At = StoreLittleEndian(At, ChannelID, 2);
  At = StoreLittleEndian(At, Sequence, 4);
  At = StoreLittleEndian(At, LogTime, 8);
  StoreLittleEndian(At, PublishTime, 8);
  Chunk.append(Head, sizeof(Head));
  Chunk += Data;
  // The first message sets both ends; a minimum against the initial value would not do.
  FirstTime = MessageCount == 0 ? LogTime : std::min(FirstTime, LogTime);
  LastTime = MessageCount == 0 ? LogTime : std::max(LastTime, LogTime);
  ++MessageCount;
  ++ChunkMessageCount;
  ++*LastCount;
  // The size is tested after the append, so a message is never split and a chunk may exceed
  // ChunkBytes by its last one.
  return Chunk.size() < Options.ChunkBytes || FlushChunk(Error);
}

// Writes the gathered records as one chunk followed by a message index per channel, then starts
// afresh. With nothing gathered it succeeds and writes nothing.
bool cMcapWriter::FlushChunk(std::string* Error) {
  if (Fd < 0 || Failed) return Fail("not open for writing", Error);
  if (Chunk.empty()) return true;
  std::string Compressed, Failure;
  std::string Compression = Options.Compression;
  if (!Compression.empty()) {
    if (!Compress(Compression, Chunk, &Compressed, &Failure)) return Fail(Failure, Error);
    if (Compressed.size() >= Chunk.size()) Compression.clear();  // it did not help: kept as it is
  }
  const std::string& Records = Compression.empty() ? Chunk : Compressed;
  // The chunk's fields before its records; the records are written from
  // where they are, without a copy.
  std::string Head;
  Head.push_back(static_cast<char>(Op_Chunk));
  // The content length has to be known up front. For 100 uncompressed bytes it is 40 + 100 = 140;
  // Head is then 49 bytes and ChunkLength 149.
  PutU64(&Head, 8 + 8 + 8 + 4 + 4 + Compression.size() + 8 + Records.size());
  PutU64(&Head, ChunkMessages.empty() ? 0 : ChunkStart);
  PutU64(&Head, ChunkMessages.empty() ? 0 : ChunkEnd);
  PutU64(&Head, Chunk.size());
  // Taken over the uncompressed records, whichever form is stored.
  const uint32_t ChunkCrc = Crc32(0, Chunk.data(), Chunk.size());
  PutU32(&Head, ChunkCrc);
  PutString(&Head, Compression);
  PutU64(&Head, Records.size());
  const uint64_t ChunkLength = Head.size() + Records.size();
  tChunkIndex Index{ChunkMessages.empty() ? 0 : ChunkStart, ChunkMessages.empty() ? 0 : ChunkEnd, Written,
                    ChunkLength, {}, 0, Compression, Records.size(), Chunk.size()};
  std::string Bytes;  // the message indexes
  for (const auto& Entry : ChunkMessages) {
    // Indexes follow the chunk directly. After a ChunkLength of 149 the first is at Written + 149;
    // with two messages it takes 47 bytes, so the next is at Written + 196.
    Index.MessageIndexOffsets[Entry.first] = Written + ChunkLength + Bytes.size();
    std::string Entries;
    for (const auto& Message : Entry.second) {
      PutU64(&Entries, Message.first);
      PutU64(&Entries, Message.second);
    }
    std::string IndexContent;
    PutU16(&IndexContent, Entry.first);
    PutU32(&IndexContent, static_cast<uint32_t>(Entries.size()));
    IndexContent += Entries;
    PutRecord(&Bytes, Op_MessageIndex, IndexContent);
  }
  Index.MessageIndexLength = Bytes.size();
  // Uncompressed records are the chunk itself, whose CRC is known.
  if (!Emit({{Head.data(), Head.size(), nullptr},
             {Records.data(), Records.size(), Compression.empty() ? &ChunkCrc : nullptr},
             {Bytes.data(), Bytes.size(), nullptr}},
            Error))
    return false;
  // Indexed and counted only once the write succeeded, so the summary lists no chunk that failed.
  ChunkIndexes.push_back(Index);
  Chunk.clear();
  ChunkMessages.clear();
  LastEntries = nullptr;
  MessagesOnDisk += ChunkMessageCount;
  ChunkMessageCount = 0;
  return true;
}

bool cMcapWriter::WriteMetadata(const std::string& Name, const tStringMap& Values, std::string* Error) {
  // Metadata stands between chunks, after the messages that came before it. The flush must also
  // come first for Written to be this record's offset.
  if (!FlushChunk(Error)) return false;
  std::string Content;
  PutString(&Content, Name);
  Content += MapRecord(Values);
  std::string Bytes;
  PutRecord(&Bytes, Op_Metadata, Content);
  MetadataIndexes.push_back(tMetadataIndex{Written, Bytes.size(), Name});
  return Emit(Bytes, Error);
}

bool cMcapWriter::Close(std::string* Error) {
  if (Fd < 0) return Fail("not open", Error);
  // The last chunk goes out before the data end, whose CRC has to cover it.
  bool Good = !Failed && FlushChunk(Error);
  if (Good) {
    std::string End;
    std::string EndContent;
    PutU32(&EndContent, DataCrc);  // over everything before the data end's opcode
    PutRecord(&End, Op_DataEnd, EndContent);
    Good = Emit(End, Error);
  }
  if (Good) {
    // The summary: one group per record kind, each followed by nothing
    // but the next; then where each group is, then the footer.
    const uint64_t SummaryStart = Written;
    std::string Summary;
    std::vector<std::pair<uint8_t, std::pair<uint64_t, uint64_t>>> Groups;
    auto Group = [&](uint8_t Opcode, const std::string& Records) {
      if (Records.empty()) return;
      Groups.push_back({Opcode, {SummaryStart + Summary.size(), Records.size()}});
      Summary += Records;
    };
    std::string Records;
    // Every schema added is listed, even one no message used.
    for (size_t ID = 1; ID <= Schemas.size(); ++ID) Records += SchemaRecord(static_cast<uint16_t>(ID));
    Group(Op_Schema, Records);
    Records.clear();
    for (size_t ID = 1; ID <= Channels.size(); ++ID) Records += ChannelRecord(static_cast<uint16_t>(ID));
    Group(Op_Channel, Records);
    std::string Statistics;
    PutU64(&Statistics, MessageCount);
    PutU16(&Statistics, static_cast<uint16_t>(Schemas.size()));
    PutU32(&Statistics, static_cast<uint32_t>(Channels.size()));
    PutU32(&Statistics, 0);  // attachments
    PutU32(&Statistics, static_cast<uint32_t>(MetadataIndexes.size()));
    PutU32(&Statistics, static_cast<uint32_t>(ChunkIndexes.size()));
    PutU64(&Statistics, FirstTime);
    PutU64(&Statistics, LastTime);
    std::string Counts;
    for (const auto& Entry : ChannelMessageCounts) {
      PutU16(&Counts, Entry.first);
      PutU64(&Counts, Entry.second);
    }
    PutU32(&Statistics, static_cast<uint32_t>(Counts.size()));
    Statistics += Counts;
    Records.clear();
    PutRecord(&Records, Op_Statistics, Statistics);
    Group(Op_Statistics, Records);
    Records.clear();
    for (const auto& Index : ChunkIndexes) {
      std::string Content, Offsets;
      PutU64(&Content, Index.StartTime);
      PutU64(&Content, Index.EndTime);
      PutU64(&Content, Index.Offset);
      PutU64(&Content, Index.Length);
      for (const auto& Entry : Index.MessageIndexOffsets) {
        PutU16(&Offsets, Entry.first);
        PutU64(&Offsets, Entry.second);
      }
      PutU32(&Content, static_cast<uint32_t>(Offsets.size()));
      Content += Offsets;
      PutU64(&Content, Index.MessageIndexLength);
      PutString(&Content, Index.Compression);
      PutU64(&Content, Index.CompressedSize);
      PutU64(&Content, Index.UncompressedSize);
      PutRecord(&Records, Op_ChunkIndex, Content);
    }
    Group(Op_ChunkIndex, Records);
    Records.clear();
    for (const auto& Index : MetadataIndexes) {
      std::string Content;
      PutU64(&Content, Index.Offset);
      PutU64(&Content, Index.Length);
      PutString(&Content, Index.Name);
      PutRecord(&Records, Op_MetadataIndex, Content);
    }
    Group(Op_MetadataIndex, Records);
    // Taken before the loop below appends the offset records to the same string.
    const uint64_t OffsetsStart = SummaryStart + Summary.size();
    for (const auto& Entry : Groups) {
      std::string Content;
      Content.push_back(static_cast<char>(Entry.first));
      PutU64(&Content, Entry.second.first);
      PutU64(&Content, Entry.second.second);
      PutRecord(&Summary, Op_SummaryOffset, Content);
    }
    std::string Footer;
    PutU64(&Footer, Summary.empty() ? 0 : SummaryStart);
    PutU64(&Footer, Groups.empty() ? 0 : OffsetsStart);
    std::string Tail;
    // Four zero bytes hold the CRC's place so that the record length already counts it: 20 bytes
    // of content, 29 with opcode and length, of which the first 25 are covered.
    PutRecord(&Tail, Op_Footer, Footer + std::string(4, '\0'));
    // The summary CRC covers the summary, the offsets and the footer up to
    // its own field.
    std::string Covered = Summary + Tail.substr(0, Tail.size() - 4);
    const uint32_t SummaryCrc = Crc32(0, Covered.data(), Covered.size());
    Tail.resize(Tail.size() - 4);
    PutU32(&Tail, SummaryCrc);
    Good = Emit(Summary + Tail + std::string(Magic, MagicSize), Error);
  }
  // Closed whatever happened before, and Fd is reset so that the destructor does not close again.
  // An earlier failure keeps its own reason.
  const bool Closed = ::close(Fd) == 0;
  Fd = -1;
  if (Good && !Closed) return Fail(std::string("cannot close: ") + std::strerror(errno), Error);
  return Good;
}

}  // namespace Recording
}  // namespace Dravon
