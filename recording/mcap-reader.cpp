/*
 * Walks an MCAP file from front to back by explicit offsets and hands out its messages one at a
 * time. Open checks the magic and the header and peeks at the file's tail, and must succeed before
 * Next is called. Next frames the record at At and passes it to Take, which files schemas,
 * channels and metadata and queues messages in Ready, calling itself for the records of a chunk.
 * The queue is emptied before more of the file is read, so the maps can already hold definitions
 * that stand later in a chunk than the message just returned. At, Crc and WholeUpTo move together,
 * and only once Take has accepted the whole record.
 */
#include "recording/mcap-reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "recording/compression.h"
#include "recording/crc32.h"
#include "recording/mcap-records.h"

namespace Dravon {
namespace Recording {

using namespace Mcap;

namespace {

// A record whose content is larger than this is not believed: a torn or
// hostile length must not make the reader allocate without bound.
const uint64_t MostRecordBytes = 1ull << 32;

// The length in front counts bytes, not pairs, so pairs are read until those bytes run out; 0
// gives an empty map. A key that comes twice keeps its last value.
tStringMap ReadMap(cFields& Fields) {
  tStringMap Values;
  const std::string Entries = Fields.Bytes(Fields.U32());
  cFields Inner(Entries.data(), Entries.size());
  while (Inner.Left() > 0 && !Inner.Short) {
    std::string Key = Inner.String();
    std::string Value = Inner.String();
    if (!Inner.Short) Values[Key] = Value;
  }
  // Inner has its own Short, so it is carried over to let the caller's single check cover the map
  // too.
  if (Inner.Short) Fields.Short = true;
  return Values;
}

}  // namespace

cMcapReader::~cMcapReader() {
  if (Fd >= 0) ::close(Fd);
}

// Returns false so that callers can report and leave in one statement. Ended keeps Next from
// reading the file again.
bool cMcapReader::Fault(const std::string& What, std::string* Error) {
  *Error = Path + ": " + What;
  Ended = true;
  return false;
}

// Loops because pread may return less than was asked; 0 from it means the end of the file. An
// error other than EINTR gives the same false as the end. Out is resized first, so callers bound
// Size before they call.
bool cMcapReader::ReadAt(uint64_t Offset, size_t Size, std::string* Out) {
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
  // Length is tested before ReadAt, which would otherwise allocate whatever the file claims.
  if (Opcode != Op_Header || Length > MostRecordBytes || !ReadAt(MagicSize + 9, static_cast<size_t>(Length), &Content))
    return Fault("no header after the magic", Error);
  cFields Fields(Content.data(), Content.size());
  Profile = Fields.String();
  Library = Fields.String();
  if (Fields.Short) return Fault("the header does not parse", Error);
  // The data CRC starts at byte 0, magic and header included, and each call extends the one inside
  // it as if the pieces were one buffer.
  Crc = Crc32(Crc32(0, Start.data(), Start.size()), Content.data(), Content.size());
  At = WholeUpTo = MagicSize + 9 + Length;
  // A footer of 20 bytes and the magic close a file.
  const off_t Size = ::lseek(Fd, 0, SEEK_END);
  std::string Tail;
  // 37 is the footer's 9 bytes of framing, its 20 of content and the 8 of magic, which therefore
  // starts at 29. Asking for At + 37 keeps this tail from overlapping the header. A file without
  // it still opens; only Closed stays false.
  if (Size >= static_cast<off_t>(At + 37) && ReadAt(static_cast<uint64_t>(Size) - 37, 37, &Tail)) {
    cFields Footer(Tail.data(), Tail.size());
    const uint8_t Opcode = static_cast<uint8_t>(Footer.Number(1));
    Closed = Opcode == Op_Footer && Footer.U64() == 20 && Tail.compare(29, MagicSize, Magic, MagicSize) == 0;
  }
  return true;
}

// At still names the start of the outer record here, so a fault inside a chunk reports the chunk's
// offset. InChunk admits only schemas, channels and messages, which keeps the recursion one level
// deep.
bool cMcapReader::Take(uint8_t Opcode, const std::string& Content, bool InChunk, std::string* Error) {
  cFields Fields(Content.data(), Content.size());
  const std::string Where = " (record at offset " + std::to_string(At) + ")";
  if (Opcode == Op_Schema) {
    tMcapSchema Schema;
    Schema.ID = Fields.U16();
    Schema.Name = Fields.String();
    Schema.Encoding = Fields.String();
    Schema.Data = Fields.String();
    // Id 0 is refused because a channel uses it to say that it has no schema.
    if (Fields.Short || Schema.ID == 0) return Fault("a schema that does not parse" + Where, Error);
    Schemas[Schema.ID] = Schema;
  } else if (Opcode == Op_Channel) {
    tMcapChannel Channel;
    Channel.ID = Fields.U16();
    Channel.SchemaID = Fields.U16();
    Channel.Topic = Fields.String();
    Channel.MessageEncoding = Fields.String();
    Channel.Metadata = ReadMap(Fields);
    if (Fields.Short) return Fault("a channel that does not parse" + Where, Error);
    if (Channel.SchemaID != 0 && Schemas.count(Channel.SchemaID) == 0)
      return Fault("channel " + std::to_string(Channel.ID) + " names schema " + std::to_string(Channel.SchemaID) +
                       ", which is not defined before it" + Where,
                   Error);
    Channels[Channel.ID] = Channel;
  } else if (Opcode == Op_Message) {
    tMcapMessage Message;
    Message.ChannelID = Fields.U16();
    Message.Sequence = Fields.U32();
    Message.LogTime = Fields.U64();
    Message.PublishTime = Fields.U64();
    // The payload has no length of its own: it is what remains after 22 bytes of ids and times,
    // and may be empty.
    Message.Data = Fields.Rest();
    if (Fields.Short) return Fault("a message that does not parse" + Where, Error);
    if (Channels.count(Message.ChannelID) == 0)
      return Fault("a message on channel " + std::to_string(Message.ChannelID) + ", which is not defined before it" +
                       Where,
                   Error);
    Ready.push_back(std::move(Message));
  } else if (InChunk) {
    return Fault("a record of opcode " + std::to_string(Opcode) + " inside a chunk" + Where, Error);
  } else if (Opcode == Op_Chunk) {
    Fields.U64();  // start and end times: the messages say them
    Fields.U64();
    const uint64_t Size = Fields.U64();
    const uint32_t ChunkCrc = Fields.U32();
    const std::string Compression = Fields.String();
    const std::string Records = Fields.Bytes(Fields.U64());
    if (Fields.Short || Size > MostRecordBytes) return Fault("a chunk that does not parse" + Where, Error);
    std::string Plain, Failure;
    if (!Decompress(Compression, Records, static_cast<size_t>(Size), &Plain, &Failure))
      return Fault("a chunk that cannot be decompressed: " + Failure + Where, Error);
    // A stored 0 means that no CRC was given. The CRC covers the records as decompressed, so it
    // can only be checked after Decompress.
    if (ChunkCrc != 0 && Crc32(0, Plain.data(), Plain.size()) != ChunkCrc)
      return Fault("a chunk whose CRC does not match its records" + Where, Error);
    ++Compressions[Compression];
    cFields Inner(Plain.data(), Plain.size());
    while (Inner.Left() > 0) {
      const uint8_t InnerOpcode = static_cast<uint8_t>(Inner.Number(1));
      const std::string InnerContent = Inner.Bytes(Inner.U64());
      // Checked before Take, because a short read yields opcode 0 and empty content that must not
      // pass for a record.
      if (Inner.Short) return Fault("a chunk whose records do not parse" + Where, Error);
      if (!Take(InnerOpcode, InnerContent, true, Error)) return false;
    }
  } else if (Opcode == Op_Metadata) {
    tMcapMetadata Entry;
    Entry.Name = Fields.String();
    Entry.Values = ReadMap(Fields);
    if (Fields.Short) return Fault("a metadata record that does not parse" + Where, Error);
    Metadata.push_back(Entry);
  }
  // Message indexes, attachments and records of later versions: skipped.
  return true;
}

// Loops because many records, such as schemas or metadata, queue no message, while one chunk may
// queue thousands. Ready is cleared only when all of it has been handed out.
cMcapReader::tNext cMcapReader::Next(tMcapMessage* Message, std::string* Error) {
  while (ReadyAt >= Ready.size()) {
    Ready.clear();
    ReadyAt = 0;
    if (Ended) return Next_End;
    std::string Prefix, Content;
    // Also taken when the file stops exactly after a whole record: without a data end it counts as
    // cut.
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
      // Crc does not yet include the data end record itself, which is what the stored value
      // expects; 0 means the writer gave none.
      DataCrcGood = Stored == 0 || Stored == Crc;
      Ended = true;
      return Next_End;
    }
    if (Opcode == Op_Footer || Opcode == 0) {  // no data end: a writer that did not finish
      Ended = Cut = true;
      return Next_End;
    }
    if (Length > MostRecordBytes || !ReadAt(At + 9, static_cast<size_t>(Length), &Content)) {
      Ended = Cut = true;  // a torn tail
      return Next_End;
    }
    if (!Take(Opcode, Content, false, Error)) return Next_Fault;
    Crc = Crc32(Crc32(Crc, Prefix.data(), Prefix.size()), Content.data(), Content.size());
    // 9 is the opcode and the length: a record at 100 with 50 bytes of content puts the next one
    // at 159.
    At += 9 + Length;
    WholeUpTo = At;
  }
  *Message = std::move(Ready[ReadyAt++]);
  return Next_Message;
}

}  // namespace Recording
}  // namespace Dravon
