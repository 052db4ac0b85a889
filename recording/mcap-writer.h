// An MCAP writer (major version 0): schemas, channels, messages in chunks
// with their message indexes, metadata, and at Close the summary that
// indexed readers need (schemas, channels, statistics, chunk and metadata
// indexes, summary offsets) with every CRC. It knows nothing of the router:
// what a message means is the caller's.
//
// Crash safety: the header is written at Open; a schema or channel goes into
// the chunk of the first message that needs it; a chunk is written whole,
// with its message indexes, in one write(2), once its records pass
// ChunkBytes or at FlushChunk. A killed process leaves complete chunks (and
// perhaps a torn tail) that a reader of the data section recovers; the
// summary comes at Close only.
//
// Ownership: the writer owns its file descriptor. One thread at a time.
// Failures: every call that writes returns false with *Error (the system's
// text and the file's name); after a failure the writer stays failed and
// Close only closes the descriptor.
#ifndef DRAVON_RECORDING_MCAP_WRITER_H
#define DRAVON_RECORDING_MCAP_WRITER_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Dravon {
namespace Recording {

struct tMcapOptions {
  std::string Profile;             // Header.profile: "" for no ROS profile
  std::string Library;             // Header.library: the writing program and its version
  std::string Compression = "zstd";  // "zstd", "lz4" or "" (none)
  size_t ChunkBytes = 1024 * 1024;   // a chunk is closed once its records pass this
};

using tStringMap = std::map<std::string, std::string>;

class cMcapWriter {
 public:
  cMcapWriter() = default;
  ~cMcapWriter();  // Close, when still open
  cMcapWriter(const cMcapWriter&) = delete;
  cMcapWriter& operator=(const cMcapWriter&) = delete;

  // Creates the file at Path (an existing one is refused) and writes the
  // magic and the header. False, with *Error, when it cannot.
  bool Open(const std::string& Path, const tMcapOptions& Options, std::string* Error);

  // A schema (ids from 1) and a channel (ids from 1, schema 0 for none);
  // written into the data section with the first message that needs them.
  // 0 when the file has no id left (65,535 are taken): ids never wrap, so
  // the caller starts a new file.
  uint16_t AddSchema(const std::string& Name, const std::string& Encoding, const std::string& Data);
  uint16_t AddChannel(uint16_t SchemaID, const std::string& Topic, const std::string& MessageEncoding,
                      const tStringMap& Metadata);

  // Appends a message to the open chunk; writes the chunk when it is full.
  bool WriteMessage(uint16_t ChannelID, uint32_t Sequence, uint64_t LogTime, uint64_t PublishTime,
                    const std::string& Data, std::string* Error);
  // A metadata record, between chunks (the open one is written first).
  bool WriteMetadata(const std::string& Name, const tStringMap& Values, std::string* Error);
  // Writes the open chunk, when it holds anything.
  bool FlushChunk(std::string* Error);
  // Writes the open chunk, the data end, the summary, the footer and the
  // closing magic, and closes the file. True when all of it was written.
  bool Close(std::string* Error);

  bool IsOpen() const { return Fd >= 0; }
  uint64_t GetBytesWritten() const { return Written; }  // to the file so far
  size_t GetChunkBytes() const { return Chunk.size(); }  // waiting in the open chunk
  uint64_t GetMessageCount() const { return MessageCount; }
  // Of those, the messages of the chunks written whole: what the file holds
  // now (the open chunk's, and a chunk whose write failed, are not).
  uint64_t GetMessagesOnDisk() const { return MessagesOnDisk; }

 private:
  struct tSchema {
    std::string Name, Encoding, Data;
    bool Written = false;
  };
  struct tChannel {
    uint16_t SchemaID;
    std::string Topic, MessageEncoding;
    tStringMap Metadata;
    bool Written = false;
  };
  struct tChunkIndex {
    uint64_t StartTime, EndTime, Offset, Length;
    std::map<uint16_t, uint64_t> MessageIndexOffsets;
    uint64_t MessageIndexLength;
    std::string Compression;
    uint64_t CompressedSize, UncompressedSize;
  };
  struct tMetadataIndex {
    uint64_t Offset, Length;
    std::string Name;
  };

  // To the file, counted into the data CRC: Bytes, or Parts in one writev.
  bool Emit(const std::string& Bytes, std::string* Error);
  // A piece of what Emit writes; Crc, when given, is the piece's own CRC,
  // so that the data section's CRC takes it in without reading it again.
  struct tPiece {
    const char* Data;
    size_t Size;
    const uint32_t* Crc;
  };
  bool Emit(std::initializer_list<tPiece> Parts, std::string* Error);
  bool Fail(const std::string& What, std::string* Error);
  std::string SchemaRecord(uint16_t ID) const;
  std::string ChannelRecord(uint16_t ID) const;

  int Fd = -1;
  std::string Path;
  tMcapOptions Options;
  bool Failed = false;
  uint64_t Written = 0;
  uint32_t DataCrc = 0;
  std::vector<tSchema> Schemas;    // id - 1
  std::vector<tChannel> Channels;  // id - 1
  // The open chunk.
  std::string Chunk;
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> ChunkMessages;  // channel: (time, offset)
  // The entry of ChunkMessages and the count of ChannelMessageCounts that the
  // last message's channel has: a run of messages on one channel looks
  // neither map up again. Reset when the chunk is flushed.
  uint16_t LastChannel = 0;
  std::vector<std::pair<uint64_t, uint64_t>>* LastEntries = nullptr;
  uint64_t* LastCount = nullptr;
  uint64_t ChunkStart = 0, ChunkEnd = 0;
  // For the summary.
  std::vector<tChunkIndex> ChunkIndexes;
  std::vector<tMetadataIndex> MetadataIndexes;
  std::map<uint16_t, uint64_t> ChannelMessageCounts;
  uint64_t MessageCount = 0, FirstTime = 0, LastTime = 0;
  uint64_t ChunkMessageCount = 0, MessagesOnDisk = 0;
};

}  // namespace Recording
}  // namespace Dravon

#endif
