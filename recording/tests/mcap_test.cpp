// The MCAP writer and reader: the format's own worked example byte for byte,
// round trips through every compression, files cut at any byte, and faults.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording/compression.h"
#include "recording/crc32.h"
#include "recording/mcap-reader.h"
#include "recording/mcap-records.h"
#include "recording/mcap-writer.h"

using namespace Dravon::Recording;

namespace {

class McapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/dravon-mcap-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + Dir).c_str()), 0); }
  std::string Bytes(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
  }
  static uint64_t Number(const std::string& Bytes, size_t At, int Size) {
    uint64_t Value = 0;
    for (int Byte = 0; Byte < Size; ++Byte) Value |= static_cast<uint64_t>(static_cast<unsigned char>(Bytes[At + Byte])) << (8 * Byte);
    return Value;
  }
  // Every message of the file as "channel seq time data", and the outcome.
  std::vector<std::string> ReadAll(const std::string& Path, std::string* Error, cMcapReader* Reader) {
    std::vector<std::string> Seen;
    if (!Reader->Open(Path, Error)) return Seen;
    tMcapMessage Message;
    cMcapReader::tNext Next;
    std::string Skips;
    while ((Next = Reader->Next(&Message, Error)) == cMcapReader::Next_Message || Next == cMcapReader::Next_Skipped) {
      if (Next == cMcapReader::Next_Skipped)
        Skips += *Error + "\n";
      else
        Seen.push_back(std::to_string(Message.ChannelID) + " " + std::to_string(Message.Sequence) + " " +
                       std::to_string(Message.LogTime) + " " + Message.Data);
    }
    // What was skipped, one line each, then the fault (if any).
    *Error = Skips + (Next == cMcapReader::Next_End ? "" : *Error);
    return Seen;
  }
  std::string Dir;
};

TEST(Crc32Test, TheCheckValueAndPiecesAddUp) {
  // 0xCBF43926 is the published CRC-32 check value for these nine digits; both implementations
  // must give it.
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Sliced(0, "123456789", 9), 0xCBF43926u);
  std::string Long;
  for (int Index = 0; Index < 10000; ++Index) Long.push_back(static_cast<char>(Index * 7 + Index / 13));
  // The sizes lie on both sides of 8 and include the empty input, so whole 8-byte steps and
  // leftover bytes are both compared with Crc32.
  for (size_t Size : {0u, 1u, 7u, 8u, 9u, 63u, 10000u}) EXPECT_EQ(Sliced(0, Long.data(), Size), Crc32(0, Long.data(), Size)) << Size;
  const std::string Text = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.";
  // The CRC of the first piece is the start value for the second. The text has 72 bytes, so the
  // splits run 0, 7, ... 70, and the first of them leaves the first piece empty.
  for (size_t Split = 0; Split <= Text.size(); Split += 7)
    EXPECT_EQ(Crc32(Crc32(0, Text.data(), Split), Text.data() + Split, Text.size() - Split),
              Crc32(0, Text.data(), Text.size()))
        << Split;
  EXPECT_EQ(Crc32(0, "", 0), 0u);
}

// The format's worked example of an indexed file: one schema, one channel,
// one message, an uncompressed chunk; every record where it must be.
TEST_F(McapTest, TheWorkedExampleByteForByte) {
  const std::string Path = Dir + "/example.mcap";
  cMcapWriter Writer;
  std::string Error;
  ASSERT_TRUE(Writer.Open(Path, tMcapOptions{"", "ex", "", 1024 * 1024}, &Error)) << Error;
  const uint16_t Schema = Writer.AddSchema("ex.Msg", "jsonschema", "{\"type\":\"object\"}");
  const uint16_t Channel = Writer.AddChannel(Schema, "/t", "json", {});
  ASSERT_TRUE(Writer.WriteMessage(Channel, 0, 1000000000, 1000000000, "{\"a\":1}", &Error)) << Error;
  ASSERT_TRUE(Writer.Close(&Error)) << Error;
  const std::string File = Bytes(Path);
  ASSERT_EQ(File.size(), 621u);
  EXPECT_EQ(File.substr(0, 8), std::string("\x89MCAP0\r\n", 8));
  EXPECT_EQ(File.substr(613), std::string("\x89MCAP0\r\n", 8));
  // Each record is 1 opcode byte, 8 length bytes and its content, so an entry's At + 9 + Length is
  // the next entry's At: 8 + 9 + 10 = 27, and the last, 584 + 9 + 20 = 613, meets the closing
  // magic. Within the chunk the schema and channel records take 56 + 31 = 87 bytes, which is why
  // the message index must say 87.
  const struct {
    size_t At;
    int Opcode;
    uint64_t Length;  // content
  } Records[] = {{8, 0x01, 10},   {27, 0x06, 165},  {201, 0x07, 22}, {232, 0x0F, 4},  {245, 0x03, 47},
                 {301, 0x04, 22}, {332, 0x0B, 56},  {397, 0x08, 74}, {480, 0x0E, 17}, {506, 0x0E, 17},
                 {532, 0x0E, 17}, {558, 0x0E, 17},  {584, 0x02, 20}};
  for (const auto& Record : Records) {
    EXPECT_EQ(static_cast<unsigned char>(File[Record.At]), Record.Opcode) << Record.At;
    EXPECT_EQ(Number(File, Record.At + 1, 8), Record.Length) << Record.At;
  }
  // The message index points at the message within the chunk's records.
  EXPECT_EQ(Number(File, 201 + 9 + 2 + 4 + 8, 8), 87u);
  // The summary offsets, and the footer.
  const uint64_t Groups[][3] = {{0x03, 245, 56}, {0x04, 301, 31}, {0x0B, 332, 65}, {0x08, 397, 83}};
  for (size_t Index = 0; Index < 4; ++Index) {
    // A summary offset record is 26 bytes, 9 of them before its content, which holds a group's
    // opcode, start and length. The first one's content is therefore at 489 and names the schema
    // group: 245, 56 bytes long.
    const size_t At = 480 + 26 * Index + 9;
    EXPECT_EQ(Number(File, At, 1), Groups[Index][0]);
    EXPECT_EQ(Number(File, At + 1, 8), Groups[Index][1]);
    EXPECT_EQ(Number(File, At + 9, 8), Groups[Index][2]);
  }
  // The footer record starts at 584 and its content at 593: the summary's start, the start of the
  // summary offsets, then the CRC.
  EXPECT_EQ(Number(File, 593, 8), 245u);
  EXPECT_EQ(Number(File, 601, 8), 480u);
  // The summary CRC also covers the footer up to the CRC field itself, so it runs from 245 to 609.
  EXPECT_EQ(Number(File, 609, 4), Crc32(0, File.data() + 245, 609 - 245));
  // The data CRC covers the file from its opening magic up to the record that carries it, at 232.
  EXPECT_EQ(Number(File, 241, 4), Crc32(0, File.data(), 232));
}

// Several chunks, two channels and metadata, through each compression this
// build has: every message comes back in order, exactly.
TEST_F(McapTest, RoundTripsThroughEveryCompression) {
  for (const std::string Compression : {"", "zstd", "lz4"}) {
    SCOPED_TRACE(Compression);
    if (!IsAvailable(Compression)) continue;  // the 32-bit build: "" alone
    const std::string Path = Dir + "/round" + Compression + ".mcap";
    cMcapWriter Writer;
    std::string Error;
    ASSERT_TRUE(Writer.Open(Path, tMcapOptions{"", "dravon test", Compression, 2000}, &Error)) << Error;
    const uint16_t Schema = Writer.AddSchema("dravon.Text", "jsonschema", "{\"type\":\"object\"}");
    const uint16_t Echo = Writer.AddChannel(Schema, "/echo", "json", {{"kind", "plugin"}, {"name", "example"}});
    const uint16_t Client = Writer.AddChannel(Schema, "/tcp:127.0.0.1:5000", "json", {{"kind", "client"}});
    ASSERT_TRUE(Writer.WriteMetadata("dravon", {{"host", "robot"}, {"version", "0.04.01"}}, &Error)) << Error;
    std::vector<std::string> Written;
    for (uint32_t Index = 0; Index < 300; ++Index) {
      const uint16_t Channel = Index % 3 == 0 ? Client : Echo;
      // The padding runs from 0 to 49 characters, so record lengths differ and chunks don't all
      // break at the same message count.
      const std::string Data = "{\"text\":\"message " + std::to_string(Index) + " " + std::string(Index % 50, 'x') + "\"}";
      const uint64_t Time = 1766318400000000000ull + Index * 1000000ull;
      ASSERT_TRUE(Writer.WriteMessage(Channel, Index, Time, Time, Data, &Error)) << Error;
      Written.push_back(std::to_string(Channel) + " " + std::to_string(Index) + " " + std::to_string(Time) + " " + Data);
    }
    ASSERT_TRUE(Writer.Close(&Error)) << Error;
    cMcapReader Reader;
    EXPECT_EQ(ReadAll(Path, &Error, &Reader), Written);
    EXPECT_EQ(Error, "");
    EXPECT_FALSE(Reader.IsCut());
    EXPECT_TRUE(Reader.IsDataCrcGood());
    EXPECT_EQ(Reader.GetLibrary(), "dravon test");
    ASSERT_EQ(Reader.GetChannels().size(), 2u);
    EXPECT_EQ(Reader.GetChannels().at(Echo).Topic, "/echo");
    EXPECT_EQ(Reader.GetChannels().at(Echo).Metadata, (tStringMap{{"kind", "plugin"}, {"name", "example"}}));
    EXPECT_EQ(Reader.GetSchemas().at(Schema).Name, "dravon.Text");
    ASSERT_EQ(Reader.GetMetadata().size(), 1u);
    EXPECT_EQ(Reader.GetMetadata()[0].Values.at("host"), "robot");
    uint64_t Chunks = 0;
    // Chunks are summed over all compression names, since the test asks only that the chosen one
    // was used at least once, not for every chunk.
    for (const auto& Entry : Reader.GetCompressions()) Chunks += Entry.second;
    EXPECT_GT(Chunks, 5u);
    if (!Compression.empty()) {
      EXPECT_GT(Reader.GetCompressions().count(Compression), 0u);
    }
  }
}

// What a killed writer leaves (the file cut at any byte, no summary) reads
// up to its last whole chunk, never beyond and never with a fault.
TEST_F(McapTest, AFileCutAnywhereReadsUpToItsLastWholeChunk) {
  const std::string Path = Dir + "/whole.mcap";
  cMcapWriter Writer;
  std::string Error;
  ASSERT_TRUE(Writer.Open(Path, tMcapOptions{"", "t", IsAvailable("zstd") ? "zstd" : "", 300}, &Error)) << Error;
  const uint16_t Channel = Writer.AddChannel(Writer.AddSchema("s", "jsonschema", "{}"), "/a", "json", {});
  std::vector<uint64_t> ChunkEnds;  // file size after each chunk
  for (uint32_t Index = 0; Index < 40; ++Index) {
    // The byte count moves only when a chunk goes out to the file, so a change across WriteMessage
    // marks a chunk's end. What Close writes afterwards isn't recorded in ChunkEnds.
    const uint64_t Before = Writer.GetBytesWritten();
    ASSERT_TRUE(Writer.WriteMessage(Channel, Index, Index, Index, "{\"n\":" + std::to_string(Index) + "}", &Error));
    if (Writer.GetBytesWritten() != Before) ChunkEnds.push_back(Writer.GetBytesWritten());
  }
  ASSERT_TRUE(Writer.Close(&Error)) << Error;
  const std::string File = Bytes(Path);
  ASSERT_GE(ChunkEnds.size(), 3u);
  cMcapReader Whole;
  const std::vector<std::string> All = ReadAll(Path, &Error, &Whole);
  ASSERT_EQ(All.size(), 40u);
  size_t Previous = 0;
  // This comes to 26: the two 4s are the length fields of an empty profile and of the library, and
  // the 1 is the library's single letter.
  const size_t HeaderEnd = 8 + 9 + 4 + 4 + 1;  // magic, the header of library "t"
  // Cuts start where the header is whole and stop short of the last recorded chunk end, so each
  // part lacks data. The step of 3 keeps the number of files down and still lands inside records.
  for (size_t Cut = HeaderEnd; Cut < ChunkEnds.back(); Cut += 3) {
    const std::string Part = Dir + "/part.mcap";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // part before the reader opens it.
    std::ofstream(Part, std::ios::binary | std::ios::trunc) << File.substr(0, Cut);
    cMcapReader Reader;
    const std::vector<std::string> Seen = ReadAll(Part, &Error, &Reader);
    EXPECT_EQ(Error, "") << Cut;
    EXPECT_TRUE(Reader.IsCut()) << Cut;
    EXPECT_GE(Seen.size(), Previous) << Cut;  // never fewer for a longer file
    Previous = Seen.size();
    // What was read must be a prefix of the full list, so a skipped, changed or reordered message
    // fails even when the count is right.
    EXPECT_EQ(std::vector<std::string>(All.begin(), All.begin() + static_cast<long>(Seen.size())), Seen) << Cut;
    // Every chunk (with its indexes) that fits the cut is read; the last
    // whole record ends within the cut.
    size_t Whole = 0;
    while (Whole < ChunkEnds.size() && ChunkEnds[Whole] <= Cut) ++Whole;
    // Indexes may or may not survive the cut after the last whole chunk, so the reported end is
    // bounded from both sides instead of being matched exactly.
    EXPECT_GE(Reader.GetWholeUpTo(), Whole == 0 ? HeaderEnd : ChunkEnds[Whole - 1]) << Cut;
    EXPECT_LE(Reader.GetWholeUpTo(), Cut) << Cut;
  }
}

TEST_F(McapTest, FaultsAreNamedWithTheirPlace) {
  std::string Error;
  const std::string Path = Dir + "/good.mcap";
  {
    cMcapWriter Writer;
    ASSERT_TRUE(Writer.Open(Path, tMcapOptions{"", "t", "", 1 << 20}, &Error));
    const uint16_t Channel = Writer.AddChannel(0, "/a", "json", {});
    ASSERT_TRUE(Writer.WriteMessage(Channel, 0, 5, 5, "{}", &Error));
    ASSERT_TRUE(Writer.Close(&Error));
    cMcapWriter Again;
    EXPECT_FALSE(Again.Open(Path, tMcapOptions{"", "t", "", 1 << 20}, &Error));
    EXPECT_EQ(Error, Path + ": cannot create: File exists");
  }
  std::string File = Bytes(Path);
  File[60] ^= 0x01;  // a byte of the chunk's records
  const std::string Broken = Dir + "/broken.mcap";
  std::ofstream(Broken, std::ios::binary) << File;
  std::ofstream(Dir + "/text.mcap") << "not a recording at all";
  const struct {
    std::string Path, Error;
  } Cases[] = {
      {Broken, Broken + ": skipped the chunk at offset 26 (113 bytes): its CRC does not match its records\n"},
      {Dir + "/text.mcap", Dir + "/text.mcap: not an MCAP file (no MCAP magic at its start)"},
      {Dir + "/none.mcap", Dir + "/none.mcap: cannot open: No such file or directory"},
  };
  for (const auto& Case : Cases) {
    cMcapReader Reader;
    ReadAll(Case.Path, &Error, &Reader);
    EXPECT_EQ(Error, Case.Error);
  }
}

// Records written by hand, for files that no writer makes.
std::string Record(uint8_t Opcode, const std::string& Content) {
  std::string Out;
  Mcap::PutRecord(&Out, Opcode, Content);
  return Out;
}
std::string Start() {
  std::string Header;
  Mcap::PutString(&Header, "");
  Mcap::PutString(&Header, "t");
  return std::string(Mcap::Magic, Mcap::MagicSize) + Record(Mcap::Op_Header, Header);
}
std::string ChannelRecord(uint16_t ID, const std::string& Topic) {
  std::string Content;
  Mcap::PutU16(&Content, ID);
  Mcap::PutU16(&Content, 0);
  Mcap::PutString(&Content, Topic);
  Mcap::PutString(&Content, "json");
  Mcap::PutU32(&Content, 0);
  return Record(Mcap::Op_Channel, Content);
}
std::string MessageRecord(uint16_t Channel, uint64_t Time, const std::string& Data) {
  std::string Content;
  Mcap::PutU16(&Content, Channel);
  Mcap::PutU32(&Content, 0);
  Mcap::PutU64(&Content, Time);
  Mcap::PutU64(&Content, Time);
  return Record(Mcap::Op_Message, Content + Data);
}
// A chunk of Records, compressed as Compressed says, that declares Plain
// bytes of records.
std::string ChunkRecord(const std::string& Compression, const std::string& Records, uint64_t Plain, uint32_t Crc) {
  std::string Content;
  Mcap::PutU64(&Content, 0);
  Mcap::PutU64(&Content, 0);
  Mcap::PutU64(&Content, Plain);
  Mcap::PutU32(&Content, Crc);
  Mcap::PutString(&Content, Compression);
  Mcap::PutU64(&Content, Records.size());
  return Record(Mcap::Op_Chunk, Content + Records);
}
uint64_t PeakResidentBytes() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return static_cast<uint64_t>(Usage.ru_maxrss) * 1024;
}

// Sizes from a file are believed only as far as the file and the bounds
// go: tiny files that declare gigabytes end with a clear word, and the
// reader's memory stays far from what they declare.
TEST_F(McapTest, DeclaredSizesAreCheckedBeforeAnythingIsMade) {
  const uint64_t Huge = 1ull << 32;
  std::string HugeHeader = std::string(Mcap::Magic, Mcap::MagicSize);
  HugeHeader.push_back(static_cast<char>(Mcap::Op_Header));
  Mcap::PutU64(&HugeHeader, Huge);
  HugeHeader += std::string(16, '\0');
  std::string HugeRecord = Start();
  HugeRecord.push_back(static_cast<char>(Mcap::Op_Message));
  Mcap::PutU64(&HugeRecord, Huge);
  HugeRecord += std::string(20, '\0');
  std::string Zeros(1 << 20, '\0'), Packed, Error;
  const bool Zstd = IsAvailable("zstd"), Lz4 = IsAvailable("lz4");
  std::string ZstdBomb = Start(), Lz4Bomb = Start();
  if (Zstd) {
    ASSERT_TRUE(Compress("zstd", Zeros, &Packed, &Error)) << Error;
    ZstdBomb += ChunkRecord("zstd", Packed, Huge, 0);
  }
  if (Lz4) {
    ASSERT_TRUE(Compress("lz4", Zeros, &Packed, &Error)) << Error;
    Lz4Bomb += ChunkRecord("lz4", Packed, Huge, 0);
  }
  const struct {
    std::string Name, File;
    bool Opens;
    std::string Error;  // after the file's path
    bool Cut;
  } Cases[] = {
      {"huge-header", HugeHeader, false, ": no header after the magic", false},
      {"huge-record", HugeRecord, true, "", true},
      {"zstd-chunk", Zstd ? ZstdBomb : "", true,
       ": skipped the chunk at offset 26 (" + std::to_string(ZstdBomb.size() - 26) +
           " bytes): it declares 4294967296 bytes of records, more than the 268435456 this reader takes\n",
       true},
      {"lz4-chunk", Lz4 ? Lz4Bomb : "", true,
       ": skipped the chunk at offset 26 (" + std::to_string(Lz4Bomb.size() - 26) +
           " bytes): it declares 4294967296 bytes of records, more than the 268435456 this reader takes\n",
       true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (Case.File.empty()) continue;  // a compression this build lacks
    const std::string Path = Dir + "/" + Case.Name + ".mcap";
    std::ofstream(Path, std::ios::binary) << Case.File;
    cMcapReader Reader;
    std::string Error;
    const std::vector<std::string> Seen = ReadAll(Path, &Error, &Reader);
    EXPECT_EQ(Seen.size(), 0u);
    EXPECT_EQ(Error, Case.Error.empty() ? "" : Path + Case.Error);
    if (Case.Opens) {
      EXPECT_EQ(Reader.IsCut(), Case.Cut);
    }
  }
  // Decompression believes what comes out, not what is declared.
  std::string Big(64 << 20, 'z'), Out;
  struct tCase {
    std::string Name, Data;
    size_t Size;
    std::string Error;
  };
  std::vector<tCase> Decompressions;
  if (Zstd) {
    ASSERT_TRUE(Compress("zstd", Big, &Packed, &Error));
    Decompressions.push_back({"zstd", Packed, 1 << 20, "zstd frame of 67108864 bytes, 1048576 announced"});
    ASSERT_TRUE(Compress("zstd", std::string(1000, 'a'), &Packed, &Error));
    Decompressions.push_back({"zstd", Packed, 2000, "zstd frame of 1000 bytes, 2000 announced"});
    Decompressions.push_back({"zstd", Packed.substr(0, Packed.size() - 3), 1000, "zstd: the frame stops short"});
  }
  if (Lz4) {
    ASSERT_TRUE(Compress("lz4", Big, &Packed, &Error));
    Decompressions.push_back({"lz4", Packed, 1 << 20, "lz4 gave more than 1048576 bytes, 1048576 announced"});
    ASSERT_TRUE(Compress("lz4", std::string(1000, 'a'), &Packed, &Error));
    Decompressions.push_back({"lz4", Packed, 2000, "lz4 gave 1000 bytes, 2000 announced"});
  }
  Decompressions.push_back({"", "abc", 4, "uncompressed records of 3 bytes, 4 announced"});
  for (const auto& Case : Decompressions) {
    SCOPED_TRACE(Case.Name + " " + Case.Error);
    std::string Why;
    EXPECT_FALSE(Decompress(Case.Name, Case.Data.data(), Case.Data.size(), Case.Size, &Out, &Why));
    EXPECT_EQ(Why, Case.Error);
    EXPECT_LE(Out.size(), Case.Size);
  }
  Big.clear();
  Big.shrink_to_fit();
  EXPECT_LT(PeakResidentBytes(), 400ull << 20);
}

// One damaged byte costs the chunk it is in: the reader says which chunk
// and how many bytes, and goes on with the next whole one, whether the
// byte fell into the chunk's records or into its length; a file that is
// also cut short gives all before the cut but that chunk.
TEST_F(McapTest, ADamagedChunkIsSkippedAndTheRestIsRead) {
  const std::string Path = Dir + "/long.mcap";
  cMcapWriter Writer;
  std::string Error;
  ASSERT_TRUE(Writer.Open(Path, tMcapOptions{"", "t", IsAvailable("zstd") ? "zstd" : "", 1000}, &Error)) << Error;
  const uint16_t Channel = Writer.AddChannel(Writer.AddSchema("s", "jsonschema", "{}"), "/a", "json", {});
  std::vector<uint64_t> ChunkStarts{Writer.GetBytesWritten()};  // where each chunk begins
  std::vector<size_t> FirstOfChunk{0};                            // the first message in it
  for (uint32_t Index = 0; Index < 2000; ++Index) {
    const uint64_t Before = Writer.GetBytesWritten();
    ASSERT_TRUE(Writer.WriteMessage(Channel, Index, Index, Index, "{\"n\":" + std::to_string(Index) + "}", &Error));
    if (Writer.GetBytesWritten() != Before) {
      ChunkStarts.push_back(Writer.GetBytesWritten());
      FirstOfChunk.push_back(Index + 1);
    }
  }
  ASSERT_TRUE(Writer.Close(&Error)) << Error;
  ASSERT_GT(ChunkStarts.size(), 30u);
  const std::string File = Bytes(Path);
  cMcapReader Whole;
  const std::vector<std::string> All = ReadAll(Path, &Error, &Whole);
  ASSERT_EQ(All.size(), 2000u);
  const size_t Damaged = 24;
  const uint64_t At = ChunkStarts[Damaged], Length = Number(File, At + 1, 8);
  // The chunk is followed by its message index: its own bytes and the
  // index's are what is skipped when its length holds.
  const uint64_t Skipped = ChunkStarts[Damaged + 1] - At;
  std::vector<std::string> Expected(All.begin(), All.begin() + static_cast<long>(FirstOfChunk[Damaged]));
  Expected.insert(Expected.end(), All.begin() + static_cast<long>(FirstOfChunk[Damaged + 1]), All.end());
  const struct {
    std::string Name;
    size_t Byte;
    std::string Why;
    uint64_t Bytes;
  } Cases[] = {
      {"records", static_cast<size_t>(At + 9 + Length - 5), IsAvailable("zstd") ? "it cannot be decompressed: " : "its CRC does not match its records", 9 + Length},
      {"length", static_cast<size_t>(At + 8), "its length (" + std::to_string(Length | (0x80ull << 56)) + " bytes) cannot be believed", Skipped},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::string Broken = File;
    Broken[Case.Byte] = static_cast<char>(Broken[Case.Byte] ^ 0x80);
    for (bool Short : {false, true}) {
      const std::string Part = Dir + "/damaged.mcap";
      // Cut short: in the middle of the chunk before the last.
      const size_t Cut = Short ? static_cast<size_t>(ChunkStarts[ChunkStarts.size() - 3] + 20) : Broken.size();
      std::ofstream(Part, std::ios::binary | std::ios::trunc) << Broken.substr(0, Cut);
      cMcapReader Reader;
      const std::vector<std::string> Seen = ReadAll(Part, &Error, &Reader);
      const size_t Kept = Short ? Expected.size() - (2000 - FirstOfChunk[ChunkStarts.size() - 3]) : Expected.size();
      EXPECT_EQ(Seen, std::vector<std::string>(Expected.begin(), Expected.begin() + static_cast<long>(Kept))) << Short;
      const std::string Said = Part + ": skipped the chunk at offset " + std::to_string(At) + " (";
      ASSERT_EQ(Error.substr(0, Said.size()), Said) << Error;
      EXPECT_NE(Error.find(Case.Why), std::string::npos) << Error;
      EXPECT_EQ(std::count(Error.begin(), Error.end(), '\n'), 1) << Error;
      EXPECT_EQ(Reader.GetSkippedChunks(), 1u);
      EXPECT_EQ(Reader.GetSkippedBytes(), Case.Bytes);
      EXPECT_EQ(Reader.IsCut(), Short);
    }
  }
}

// A channel id defined a second time with another topic is refused and
// said; its messages stay with the first definition, as ids are unique.
TEST_F(McapTest, AChannelDefinedTwiceIsRefused) {
  const std::string Path = Dir + "/twice.mcap";
  const std::string First = Start() + ChannelRecord(1, "/a") + MessageRecord(1, 5, "{\"from\":\"a\"}");
  std::string End;
  Mcap::PutU32(&End, 0);
  std::ofstream(Path, std::ios::binary) << First + ChannelRecord(1, "/b") + MessageRecord(1, 6, "{\"from\":\"b\"}") +
                                               ChannelRecord(1, "/a") + Record(Mcap::Op_DataEnd, End);
  cMcapReader Reader;
  std::string Error;
  EXPECT_EQ(ReadAll(Path, &Error, &Reader), (std::vector<std::string>{"1 0 5 {\"from\":\"a\"}", "1 0 6 {\"from\":\"b\"}"}));
  EXPECT_EQ(Error, Path + ": channel 1 is defined again with topic /b (first /a): the second definition is refused "
                          "(record at offset " + std::to_string(First.size()) + ")\n");
  EXPECT_EQ(Reader.GetChannels().at(1).Topic, "/a");
}

}  // namespace
