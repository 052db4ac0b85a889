// The MCAP writer and reader: the format's own worked example byte for byte,
// round trips through every compression, files cut at any byte, and faults.
#include <gtest/gtest.h>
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
#include "recording/mcap-writer.h"

using namespace Dravon::Recording;

namespace {

// Gives each test its own temporary directory and two views of a file in it: the raw bytes,
// through Bytes and Number, and the messages, through ReadAll and a cMcapReader. The tests write
// and close a file, then compare one of these views with fixed offsets or with text collected
// while writing. Damaged and shortened files are made by copying those bytes into a new file. The
// caller owns the reader passed to ReadAll, so its channels, metadata and state can still be
// queried after the messages are drained.
class McapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/dravon-mcap-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  // This runs even when an ASSERT ended the test body early, so the directory goes in that case
  // too.
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + Dir).c_str()), 0); }
  std::string Bytes(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
  }
  // Reads Size bytes, at most 8, as a little-endian number: the bytes 0x6D 0x02 give 0x6D + 0x02 *
  // 256 = 621. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended
  // over the higher bits.
  static uint64_t Number(const std::string& Bytes, size_t At, int Size) {
    uint64_t Value = 0;
    for (int Byte = 0; Byte < Size; ++Byte) Value |= static_cast<uint64_t>(static_cast<unsigned char>(Bytes[At + Byte])) << (8 * Byte);
    return Value;
  }
  // Every message of the file as "channel seq time data", and the outcome.
  std::vector<std::string> ReadAll(const std::string& Path, std::string* Error, cMcapReader* Reader) {
    std::vector<std::string> Seen;
    // A file that can't be opened gives an empty list, with the reason left in Error.
    if (!Reader->Open(Path, Error)) return Seen;
    tMcapMessage Message;
    cMcapReader::tNext Next;
    while ((Next = Reader->Next(&Message, Error)) == cMcapReader::Next_Message)
      Seen.push_back(std::to_string(Message.ChannelID) + " " + std::to_string(Message.Sequence) + " " +
                     std::to_string(Message.LogTime) + " " + Message.Data);
    // Only a regular end clears Error, so text left from an earlier call can't pass for a fault,
    // while a real one stays for the caller to compare.
    if (Next == cMcapReader::Next_End) Error->clear();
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
    // Schema id 0 is the format's way to say that a channel has no schema.
    const uint16_t Channel = Writer.AddChannel(0, "/a", "json", {});
    ASSERT_TRUE(Writer.WriteMessage(Channel, 0, 5, 5, "{}", &Error));
    ASSERT_TRUE(Writer.Close(&Error));
    // Open must refuse an existing path, so that a recording is never overwritten; the bytes read
    // below are still those of the first writer.
    cMcapWriter Again;
    EXPECT_FALSE(Again.Open(Path, tMcapOptions{"", "t", "", 1 << 20}, &Error));
    EXPECT_EQ(Error, Path + ": cannot create: File exists");
  }
  std::string File = Bytes(Path);
  // Flipping one bit keeps the file's size and the record lengths, so the reader gets as far as
  // the CRC comparison before it fails.
  File[60] ^= 0x01;  // a byte of the chunk's records
  const std::string Broken = Dir + "/broken.mcap";
  std::ofstream(Broken, std::ios::binary) << File;
  std::ofstream(Dir + "/text.mcap") << "not a recording at all";
  // The offset 26 in the first message is where the header of library "t" ends and the chunk
  // begins: 8 + 9 + 4 + 4 + 1.
  const struct {
    std::string Path, Error;
  } Cases[] = {
      {Broken, Broken + ": a chunk whose CRC does not match its records (record at offset 26)"},
      {Dir + "/text.mcap", Dir + "/text.mcap: not an MCAP file (no MCAP magic at its start)"},
      {Dir + "/none.mcap", Dir + "/none.mcap: cannot open: No such file or directory"},
  };
  for (const auto& Case : Cases) {
    cMcapReader Reader;
    ReadAll(Case.Path, &Error, &Reader);
    EXPECT_EQ(Error, Case.Error);
  }
}

}  // namespace
