/*
 * Reads an MCAP file from front to back, gives its messages one at a time and goes on past damaged
 * chunks. Open comes first and sets At to the record after the header. Next empties the open chunk
 * before it reads the record at At; Take sorts a record by opcode, keeps definitions and metadata,
 * and unpacks a chunk into ChunkRecords for Next to walk. A damaged chunk goes through Skip, which
 * moves At to where the chunk's length or Resync says reading can go on. Ended stops Next once no
 * chunk is open.
 */
#include "recording/mcap-reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "recording/compression.h"
#include "recording/crc32.h"
#include "recording/mcap-records.h"

namespace Dravon {
namespace Recording {

using namespace Mcap;

namespace {

// The map is prefixed by its length in bytes, not by a count, so Inner parses that stretch alone.
// A key that comes twice keeps its last value; a broken entry is left out and marks Fields short
// too.
tStringMap ReadMap(cFields& Fields) {
  tStringMap Values;
  const std::string Entries = Fields.Bytes(Fields.U32());
  cFields Inner(Entries.data(), Entries.size());
  while (Inner.Left() > 0 && !Inner.Short) {
    std::string Key = Inner.String();
    std::string Value = Inner.String();
    if (!Inner.Short) Values[Key] = Value;
  }
  if (Inner.Short) Fields.Short = true;
  return Values;
}

// A schema's and a channel's fields, as the data section and the summary
// both hold them; Fields.Short tells whether they parsed.
tMcapSchema ReadSchema(cFields& Fields) {
  tMcapSchema Schema;
  Schema.ID = Fields.U16();
  Schema.Name = Fields.String();
  Schema.Encoding = Fields.String();
  Schema.Data = Fields.String();
  return Schema;
}

tMcapChannel ReadChannel(cFields& Fields) {
  tMcapChannel Channel;
  Channel.ID = Fields.U16();
  Channel.SchemaID = Fields.U16();
  Channel.Topic = Fields.String();
  Channel.MessageEncoding = Fields.String();
  Channel.Metadata = ReadMap(Fields);
  return Channel;
}

}  // namespace

cMcapReader::~cMcapReader() {
  if (Fd >= 0) ::close(Fd);
}

bool cMcapReader::Fault(const std::string& What, std::string* Error) {
  *Error = Path + ": " + What;
  Ended = true;
  return false;
}

cMcapReader::tTaken cMcapReader::TakeFault(const std::string& What, std::string* Error) {
  Fault(What, Error);
  return Taken_Fault;
}

// All or nothing: pread may give less than asked, so the loop goes on until Size bytes are in, and
// a signal only repeats the call. Holds comes before the resize, so a size larger than the file
// takes no memory.
bool cMcapReader::ReadAt(uint64_t Offset, size_t Size, std::string* Out) {
  if (!Holds(Offset, Size)) return false;
  Out->resize(Size);
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t Got = ::pread(Fd, &(*Out)[Done], Size - Done, static_cast<off_t>(Offset + Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) return false;
    Done += static_cast<size_t>(Got);
  }
  return true;
}

// Asks fstat again only when the range does not fit the size known so far, so a file that still
// grows can be read on. Offset + Length, which could overflow, is never formed: in a file of 100
// bytes, offset 90 with length 20 fails because 90 is above 80.
bool cMcapReader::Holds(uint64_t Offset, uint64_t Length) {
  for (int Asked = 0; Asked < 2; ++Asked) {
    if (Length <= FileSize && Offset <= FileSize - Length) return true;
    struct stat Status;
    if (Asked == 1 || ::fstat(Fd, &Status) != 0) return false;
    FileSize = static_cast<uint64_t>(Status.st_size);
  }
  return false;
}

bool cMcapReader::Open(const std::string& aPath, std::string* Error) {
  Path = aPath;
  Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return Fault(std::string("cannot open: ") + std::strerror(errno), Error);
  std::string Start;
  if (!ReadAt(0, MagicSize + 9, &Start) || Start.compare(0, MagicSize, Magic, MagicSize) != 0)
    return Fault("not an MCAP file (no MCAP magic at its start)", Error);
  cFields Prefix(Start.data() + MagicSize, 9);
  const uint8_t Opcode = static_cast<uint8_t>(Prefix.Number(1));
  const uint64_t Length = Prefix.U64();
  std::string Content;
  if (Opcode != Op_Header || Length > MostRecordBytes || !ReadAt(MagicSize + 9, static_cast<size_t>(Length), &Content))
    return Fault("no header after the magic", Error);
  cFields Fields(Content.data(), Content.size());
  Profile = Fields.String();
  Library = Fields.String();
  if (Fields.Short) return Fault("the header does not parse", Error);
  // The data CRC runs from the file's first byte, so the magic, the header's prefix and its
  // content go in here; Next extends it record by record.
  Crc = Crc32(Crc32(0, Start.data(), Start.size()), Content.data(), Content.size());
  At = WholeUpTo = MagicSize + 9 + Length;
  // A footer of 20 bytes and the magic close a file.
  std::string Tail;
  // 37 is 9 bytes of opcode and length, 20 of footer and 8 of magic, so the magic starts at 29.
  // Without this tail Closed is not set, but Open still succeeds and the records can be read.
  if (FileSize >= At + 37 && ReadAt(FileSize - 37, 37, &Tail)) {
    cFields Footer(Tail.data(), Tail.size());
    const uint8_t Opcode = static_cast<uint8_t>(Footer.Number(1));
    Closed = Opcode == Op_Footer && Footer.U64() == 20 && Tail.compare(29, MagicSize, Magic, MagicSize) == 0;
  }
  return true;
}

// Taken_Refused leaves one record out and reading goes on; Taken_Fault becomes Next_Fault. With
// Taken_Damaged, *Error holds the reason alone, and Next has Skip add the path and the offset.
// *Got becomes true only for a message to hand out.
cMcapReader::tTaken cMcapReader::Take(uint8_t Opcode, const char* Content, size_t Size, bool InChunk,
                                      tMcapMessage* Message, bool* Got, std::string* Error) {
  cFields Fields(Content, Size);
  const std::string Where = " (record at offset " + std::to_string(InChunk ? ChunkOffset : At) + ")";
  if (Opcode == Op_Schema) {
    const tMcapSchema Schema = ReadSchema(Fields);
    if (Fields.Short || Schema.ID == 0) return TakeFault("a schema that does not parse" + Where, Error);
    // The same definition may come again; one that differs is refused and the first stays, so
    // messages already given keep their schema.
    auto Known = Schemas.find(Schema.ID);
    if (Known != Schemas.end() && (Known->second.Name != Schema.Name || Known->second.Encoding != Schema.Encoding ||
                                   Known->second.Data != Schema.Data)) {
      *Error = Path + ": schema " + std::to_string(Schema.ID) + " is defined again as " + Schema.Name + " (first " +
               Known->second.Name + "): the second definition is refused" + Where;
      return Taken_Refused;
    }
    Schemas[Schema.ID] = Schema;
  } else if (Opcode == Op_Channel) {
    const tMcapChannel Channel = ReadChannel(Fields);
    if (Fields.Short) return TakeFault("a channel that does not parse" + Where, Error);
    if (Channel.SchemaID != 0 && Schemas.count(Channel.SchemaID) == 0)
      return TakeFault("channel " + std::to_string(Channel.ID) + " names schema " + std::to_string(Channel.SchemaID) +
                           ", which is not defined before it" + Where,
                       Error);
    auto Known = Channels.find(Channel.ID);
    // Metadata is not compared: a repeat that differs only there replaces the stored channel.
    if (Known != Channels.end() &&
        (Known->second.Topic != Channel.Topic || Known->second.SchemaID != Channel.SchemaID ||
         Known->second.MessageEncoding != Channel.MessageEncoding)) {
      *Error = Path + ": channel " + std::to_string(Channel.ID) + " is defined again with topic " + Channel.Topic +
               " (first " + Known->second.Topic + "): the second definition is refused" + Where;
      return Taken_Refused;
    }
    Channels[Channel.ID] = Channel;
  } else if (Opcode == Op_Message) {
    Message->ChannelID = Fields.U16();
    Message->Sequence = Fields.U32();
    Message->LogTime = Fields.U64();
    Message->PublishTime = Fields.U64();
    Message->Data = Fields.Rest();
    if (Fields.Short) return TakeFault("a message that does not parse" + Where, Error);
    if (Channels.count(Message->ChannelID) == 0) {
      // After a damaged chunk, its channels' definitions may be lost with
      // it: a closed file's summary holds them all.
      if (Damaged && !SummaryRead) ReadSummaryDefinitions();
      if (Channels.count(Message->ChannelID) != 0) {
        *Got = true;
        return Taken_Good;
      }
      if (Damaged) {
        // A lost channel is reported once. Of three messages on channel 7, the first puts 7 into
        // Orphans and returns Taken_Refused; the other two find it there and are dropped without a
        // word, as *Got stays false.
        if (!Orphans.insert(Message->ChannelID).second) return Taken_Good;
        *Error = Path + ": skipped the messages on channel " + std::to_string(Message->ChannelID) +
                 ", whose definition was lost with a damaged chunk" + Where;
        return Taken_Refused;
      }
      return TakeFault("a message on channel " + std::to_string(Message->ChannelID) +
                           ", which is not defined before it" + Where,
                       Error);
    }
    *Got = true;
  } else if (InChunk) {
    return TakeFault("a record of opcode " + std::to_string(Opcode) + " inside a chunk" + Where, Error);
  } else if (Opcode == Op_Chunk) {
    Fields.U64();  // start and end times: the messages say them
    Fields.U64();
    const uint64_t Plain = Fields.U64();
    const uint32_t ChunkCrc = Fields.U32();
    const std::string Compression = Fields.String();
    const uint64_t Length = Fields.U64();
    const char* Records = Fields.Span(Length);
    if (Fields.Short) {
      *Error = "its fields do not parse";
      return Taken_Damaged;
    }
    if (Plain > MostChunkBytes) {
      *Error = "it declares " + std::to_string(Plain) + " bytes of records, more than the " +
               std::to_string(MostChunkBytes) + " this reader takes";
      return Taken_Damaged;
    }
    std::string Failure;
    if (!Decompress(Compression, Records, static_cast<size_t>(Length), static_cast<size_t>(Plain), &ChunkRecords,
                    &Failure)) {
      // Next walks whatever ChunkRecords holds, so partial output must go; the swap gives its
      // memory back too, which clear() need not do.
      std::string().swap(ChunkRecords);
      *Error = "it cannot be decompressed: " + Failure;
      return Taken_Damaged;
    }
    if (ChunkCrc != 0 && Crc32(0, ChunkRecords.data(), ChunkRecords.size()) != ChunkCrc) {
      std::string().swap(ChunkRecords);
      *Error = "its CRC does not match its records";
      return Taken_Damaged;
    }
    ++Compressions[Compression];
    ChunkAt = 0;
    // Kept for the errors about this chunk's records, since Next moves At on before it reads them.
    ChunkOffset = At;
  } else if (Opcode == Op_Metadata) {
    tMcapMetadata Entry;
    Entry.Name = Fields.String();
    Entry.Values = ReadMap(Fields);
    if (Fields.Short) return TakeFault("a metadata record that does not parse" + Where, Error);
    Metadata.push_back(Entry);
  }
  // Message indexes, attachments and records of later versions: skipped.
  return Taken_Good;
}

void cMcapReader::ReadSummaryDefinitions() {
  // Set before anything can fail, so the summary is tried once at most.
  SummaryRead = true;
  if (!Closed) return;
  // The footer: summary start, summary offset start, CRC; then the magic.
  std::string Footer;
  if (!ReadAt(FileSize - 37, 29, &Footer)) return;
  cFields Fields(Footer.data() + 9, 20);
  const uint64_t Start = Fields.U64(), OffsetStart = Fields.U64();
  // The summary's records end where its offset section begins, or at the footer when there is
  // none.
  const uint64_t End = OffsetStart != 0 ? OffsetStart : FileSize - 37;
  if (Start == 0 || Start >= End || End > FileSize) return;
  // This At is a local one that hides the member: the reading position in the data section stays
  // where it is.
  for (uint64_t At = Start; At + 9 <= End;) {
    std::string Prefix, Content;
    if (!ReadAt(At, 9, &Prefix)) return;
    cFields Record(Prefix.data(), 9);
    const uint8_t Opcode = static_cast<uint8_t>(Record.Number(1));
    const uint64_t Length = Record.U64();
    if (Length > MostRecordBytes || At + 9 + Length > End) return;
    if (Opcode == Op_Schema || Opcode == Op_Channel) {
      if (!ReadAt(At + 9, static_cast<size_t>(Length), &Content)) return;
      cFields Body(Content.data(), Content.size());
      // What the data section defined stands; the summary fills the gaps.
      if (Opcode == Op_Schema) {
        const tMcapSchema Schema = ReadSchema(Body);
        if (!Body.Short && Schema.ID != 0 && Schemas.count(Schema.ID) == 0) Schemas[Schema.ID] = Schema;
      } else {
        const tMcapChannel Channel = ReadChannel(Body);
        // A channel is taken only if it has no schema or a known one, the same rule as in Take.
        if (!Body.Short && Channels.count(Channel.ID) == 0 &&
            (Channel.SchemaID == 0 || Schemas.count(Channel.SchemaID) != 0))
          Channels[Channel.ID] = Channel;
      }
    }
    At += 9 + Length;
  }
}

// Gives the offset of the first plausible chunk or data end at or after From, or 0 when there is
// none. 0 is free for that, as the calls here start at At + 1.
uint64_t cMcapReader::Resync(uint64_t From) {
  // Blocks overlap by what a candidate's check reads past its opcode.
  const size_t Block = 1 << 20, Look = 96;
  std::string Bytes;
  for (uint64_t Base = From; Holds(Base, 1); Base += Block) {
    // The longest check reads 65 bytes: 9 of opcode and length, 28 of fixed fields, 4 of name
    // length, 16 of name and 8 of records length. With 96 bytes more, a candidate at the block's
    // last index can still be checked in full.
    const uint64_t Want = std::min<uint64_t>(Block + Look, FileSize - Base);
    if (!ReadAt(Base, static_cast<size_t>(Want), &Bytes)) return 0;
    for (size_t Index = 0; Index < Block && Index < Bytes.size(); ++Index) {
      const uint8_t Opcode = static_cast<uint8_t>(Bytes[Index]);
      if (Opcode != Op_Chunk && Opcode != Op_DataEnd) continue;
      cFields Fields(Bytes.data() + Index + 1, Bytes.size() - Index - 1);
      const uint64_t Length = Fields.U64();
      if (Fields.Short || !Holds(Base + Index + 9, Length)) continue;
      if (Opcode == Op_DataEnd) {
        if (Length == 4) return Base + Index;
        continue;
      }
      // A chunk whose own lengths agree: 40 bytes of fields, its
      // compression's name, its records.
      Fields.Span(28);
      const uint32_t Name = Fields.U32();
      if (Fields.Short || Name > 16 || Length > MostRecordBytes) continue;
      Fields.Span(Name);
      const uint64_t Records = Fields.U64();
      // 40 is 28 bytes of times, size and CRC, 4 of name length and 8 of records length. A chunk
      // of length 1044 named "zstd" must state 1000 bytes of records: 1044 - 40 - 4.
      if (!Fields.Short && Records == Length - 40 - Name) return Base + Index;
    }
  }
  return 0;
}

// Bytes are file bytes when Skip calls, but bytes of decompressed records when Next drops the rest
// of an open chunk; SkippedBytes adds up both.
void cMcapReader::Damage(uint64_t Bytes) {
  Damaged = true;
  ++SkippedChunks;
  SkippedBytes += Bytes;
}

cMcapReader::tNext cMcapReader::Skip(uint64_t From, uint64_t Next, const std::string& Why, std::string* Error) {
  // A Next of 0 means that no place to go on was found: all up to the file's end counts as
  // skipped, and max keeps Until - From from wrapping if From lies past the known size.
  const uint64_t Until = Next != 0 ? Next : std::max<uint64_t>(FileSize, From);
  Damage(Until - From);
  *Error = Path + ": skipped the chunk at offset " + std::to_string(From) + " (" + std::to_string(Until - From) +
           " bytes): " + Why;
  if (Next == 0) {
    Ended = Cut = true;
  } else {
    At = WholeUpTo = Next;
  }
  return Next_Skipped;
}

cMcapReader::tNext cMcapReader::Next(tMcapMessage* Message, std::string* Error) {
  for (;;) {
    // The records of the open chunk first, one at a time.
    while (ChunkAt < ChunkRecords.size()) {
      cFields Inner(ChunkRecords.data() + ChunkAt, ChunkRecords.size() - ChunkAt);
      const uint8_t Opcode = static_cast<uint8_t>(Inner.Number(1));
      const uint64_t Length = Inner.U64();
      const char* Content = Inner.Span(Length);
      if (Inner.Short) {
        // Its CRC was 0 or matched: the writer wrote it so.
        const uint64_t Left = ChunkRecords.size() - ChunkAt;
        std::string().swap(ChunkRecords);
        ChunkAt = 0;
        Damage(Left);
        *Error = Path + ": skipped the rest of the chunk at offset " + std::to_string(ChunkOffset) + " (" +
                 std::to_string(Left) + " bytes of its records): they do not parse";
        return Next_Skipped;
      }
      // Moved on before Take, so a refused record is not read again at the next call.
      ChunkAt += 9 + static_cast<size_t>(Length);
      bool Got = false;
      const tTaken Taken = Take(Opcode, Content, static_cast<size_t>(Length), true, Message, &Got, Error);
      if (Taken == Taken_Fault) return Next_Fault;
      if (Taken != Taken_Good) return Next_Skipped;
      if (Got) return Next_Message;
    }
    if (!ChunkRecords.empty()) std::string().swap(ChunkRecords);
    ChunkAt = 0;
    if (Ended) return Next_End;
    std::string Prefix, Content;
    if (!ReadAt(At, 9, &Prefix)) {
      Ended = Cut = true;
      return Next_End;
    }
    cFields Fields(Prefix.data(), Prefix.size());
    const uint8_t Opcode = static_cast<uint8_t>(Fields.Number(1));
    const uint64_t Length = Fields.U64();
    if (Opcode == Op_DataEnd) {
      if (!ReadAt(At + 9, 4, &Content)) {
        Ended = Cut = true;
        return Next_End;
      }
      const uint32_t Stored = cFields(Content.data(), 4).U32();
      // Crc covers the bytes before this record; a stored 0 means that no CRC was given and counts
      // as good.
      DataCrcGood = Stored == 0 || Stored == Crc;
      Ended = true;
      return Next_End;
    }
    if (Opcode == Op_Footer || Opcode == 0) {  // no data end: a writer that did not finish
      Ended = Cut = true;
      return Next_End;
    }
    if (Length > MostRecordBytes || !Holds(At + 9, Length)) {
      // A torn tail, or a length that a damaged byte made: where a record
      // can be found after it, the length was damaged.
      const uint64_t Found = Resync(At + 1);
      if (Found != 0)
        return Skip(At, Found, "its length (" + std::to_string(Length) + " bytes) cannot be believed", Error);
      // No record was found further on. If the file really holds one this long, it is a fault;
      // else the tail is torn and the file counts as cut.
      if (Length > MostRecordBytes && Holds(At + 9, Length)) {
        Fault("a record of " + std::to_string(Length) + " bytes, more than the " + std::to_string(MostRecordBytes) +
                  " this reader takes (record at offset " + std::to_string(At) + ")",
              Error);
        return Next_Fault;
      }
      Ended = Cut = true;
      return Next_End;
    }
    if (!ReadAt(At + 9, static_cast<size_t>(Length), &Content)) {
      Ended = Cut = true;
      return Next_End;
    }
    bool Got = false;
    const tTaken Taken = Take(Opcode, Content.data(), Content.size(), false, Message, &Got, Error);
    if (Taken == Taken_Fault) return Next_Fault;
    if (Taken == Taken_Damaged) {
      // Where the chunk's length says the next record is, if one plausibly
      // starts there; else the next that does.
      const uint64_t After = At + 9 + Length;
      std::string Head;
      bool Sensible = !Holds(After, 1);
      if (!Sensible && ReadAt(After, 9, &Head)) {
        cFields Next(Head.data(), 9);
        const uint8_t NextOpcode = static_cast<uint8_t>(Next.Number(1));
        const uint64_t NextLength = Next.U64();
        Sensible = NextOpcode >= Op_Header && NextOpcode <= Op_DataEnd && NextLength <= MostRecordBytes &&
                   Holds(After + 9, NextLength);
      }
      // *Error goes in as the reason and comes out as the whole text; Skip builds the new string
      // before it assigns it, so both may be the same object.
      return Skip(At, Sensible ? After : Resync(At + 1), *Error, Error);
    }
    // Crc and At move only after Take, which needs At to name the record. A refused record is
    // whole and counts too; if At stayed, the next call would read it again, without end.
    Crc = Crc32(Crc32(Crc, Prefix.data(), Prefix.size()), Content.data(), Content.size());
    At += 9 + Length;
    WholeUpTo = At;
    if (Taken == Taken_Refused) return Next_Skipped;
    if (Got) return Next_Message;
  }
}

}  // namespace Recording
}  // namespace Dravon
