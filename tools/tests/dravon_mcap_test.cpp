// dravon-mcap on files of the recording library: info, cat and recover with
// their exact output; a recovered file opens in the format's own indexed
// reader, which refuses the cut one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "recording/mcap-writer.h"
#include "server/tests/server-process.h"

namespace {

// Writes small recordings with cMcapWriter into a scratch directory, runs the dravon-mcap
// executable on them as a child process and compares its exit status, stdout and stderr with fixed
// text. Recording builds the six-message file that three of the tests start from; the
// typed-channel test writes its own. The damage and cut tests read that file back with Slurp,
// alter the bytes and store the result as a second file for the tool. Expected times, counts and
// topics follow from the numbers in Recording, so a change there has to be carried into the
// expected strings.
const std::string Tool = DRAVON_MCAP_PATH;
// Holds read-mcap.mjs, which the cut-file test runs through node as a second reader independent of
// the tool.
const std::string Peers = DRAVON_NODE_PEERS_DIR;

// A recording of two channels, 6 messages, written in chunks of 2.
std::string Recording(TestSupport::cScratchDirectory& Scratch) {
  using namespace Dravon::Recording;
  const std::string Path = Scratch.Path + "/run.mcap";
  cMcapWriter Writer;
  std::string Error;
  // With 1 as the last option each message gets a chunk of its own: info reports 6 chunks for 6
  // messages. The damage and cut tests rely on this, since one lost chunk must cost exactly one
  // message.
  EXPECT_TRUE(Writer.Open(Path, tMcapOptions{"", "dravon-server 0.04.01", "", 1}, &Error)) << Error;
  const uint16_t Schema = Writer.AddSchema("dravon.Text", "jsonschema", "{}");
  const uint16_t Board = Writer.AddChannel(Schema, "/board", "json", {{"kind", "plugin"}, {"name", "serial"}, {"version", "2"}});
  const uint16_t Client = Writer.AddChannel(Schema, "/tcp:127.0.0.1:5000", "json", {{"kind", "client"}});
  const uint64_t Start = 1766660591000000000ull;  // 2025-12-25T11:03:11Z
  // Index % 3 == 2 sends messages 2 and 5 to Client and 0, 1, 3 and 4 to Board. Times are in
  // nanoseconds, 250 ms apart, so message 5 lies 1.250 s after Start. Its text ends in a
  // JSON-escaped newline, to show that cat keeps such a message on one line.
  for (int Index = 0; Index < 6; ++Index)
    EXPECT_TRUE(Writer.WriteMessage(Index % 3 == 2 ? Client : Board, static_cast<uint32_t>(Index),
                                    Start + static_cast<uint64_t>(Index) * 250000000ull,
                                    Start + static_cast<uint64_t>(Index) * 250000000ull,
                                    "{\"text\":\"D POS " + std::to_string(Index) + (Index == 5 ? "\\nend" : "") + "\"}",
                                    &Error));
  EXPECT_TRUE(Writer.Close(&Error)) << Error;
  return Path;
}

// Binary mode and the stream buffer copy keep every byte as it is in the file. A file that cannot
// be opened gives an empty string, not an error.
std::string Slurp(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// The end of info's output for a file made by Recording. The words in brackets come from the
// metadata given to AddChannel.
const char Channels[] =
    "channels:\n"
    "  /board  4 messages  (plugin serial 2)\n"
    "  /tcp:127.0.0.1:5000  2 messages  (client)\n";

// A recording of this server's layout: a typed JSON channel, a binary one,
// the log, a client's message with its sender: each shown by its schema.
TEST(DravonMcapTest, TypedChannelsAndTheLogAreShownByTheirSchema) {
  using namespace Dravon::Recording;
  TestSupport::cScratchDirectory Scratch;
  const std::string Path = Scratch.Path + "/typed.mcap";
  {
    cMcapWriter Writer;
    std::string Error;
    ASSERT_TRUE(Writer.Open(Path, tMcapOptions{"", "dravon-server 0.05.01", "", 1024}, &Error)) << Error;
    const uint16_t Text = Writer.AddSchema("dravon.Text", "jsonschema", "{}");
    const uint16_t Fix = Writer.AddSchema("foxglove.LocationFix", "jsonschema", "{}");
    // The literal is split because \x03abc would be read as a single hex escape. The length 5
    // counts two escaped bytes and three letters.
    const uint16_t Reading = Writer.AddSchema("dravon.test.Reading", "protobuf", std::string("\x0a\x03" "abc", 5));
    const uint16_t Log = Writer.AddSchema("foxglove.Log", "jsonschema", "{}");
    const uint16_t Fixes = Writer.AddChannel(Fix, "/gps/fix", "json", {{"kind", "plugin"}, {"id", "gps"}, {"name", "gps"}, {"version", "1"}});
    const uint16_t Readings = Writer.AddChannel(Reading, "/meter/reading", "protobuf", {{"kind", "plugin"}});
    const uint16_t Lines = Writer.AddChannel(Log, "/dravon/log", "json", {{"kind", "log"}});
    const uint16_t Asked = Writer.AddChannel(Text, "/echo/from-clients", "json", {{"kind", "client"}, {"to", "echo"}});
    const uint64_t At = 1766660591000000000ull;  // 2025-12-25T11:03:11Z
    // The third argument is the time cat prints: the messages below add 1, 2 and 3 ms to At and
    // appear as .001, .002 and .003, while the fourth argument stays At.
    ASSERT_TRUE(Writer.WriteMessage(Fixes, 0, At, At, R"({"latitude":48.5,"longitude":11.5})", &Error));
    // The explicit length 9 is needed because the payload contains zero bytes; without it the
    // string would end after the first byte.
    ASSERT_TRUE(Writer.WriteMessage(Readings, 0, At + 1000000, At, std::string("\x09\0\0\0\0\0\0\xf8\x3f", 9), &Error));
    // In a raw string \n stays two characters, so it is an escape for the JSON reader and not a
    // line break in the payload.
    ASSERT_TRUE(Writer.WriteMessage(Lines, 0, At + 2000000, At, R"({"level":3,"name":"gps","message":"gpsd\nlost"})", &Error));
    ASSERT_TRUE(Writer.WriteMessage(Asked, 0, At + 3000000, At, R"({"text":"ping","from":"tcp:127.0.0.1:5"})", &Error));
    ASSERT_TRUE(Writer.Close(&Error)) << Error;
  }
  const auto Info = TestSupport::Run(Tool, {"info", Path});
  EXPECT_EQ(Info.ExitStatus, 0);
  // Comparison starts at the channel list, leaving out the lines before it. Channels of
  // dravon.Text are listed without a schema, and a plugin channel without name and version shows
  // just its kind.
  EXPECT_EQ(Info.Out.substr(Info.Out.find("channels:")),
            "channels:\n"
            "  /gps/fix  1 message  foxglove.LocationFix (jsonschema, json)  (plugin gps 1)\n"
            "  /meter/reading  1 message  dravon.test.Reading (protobuf, protobuf)  (plugin)\n"
            "  /dravon/log  1 message  foxglove.Log (jsonschema, json)  (log)\n"
            "  /echo/from-clients  1 message  (client)\n");
  const auto Cat = TestSupport::Run(Tool, {"cat", Path});
  EXPECT_EQ(Cat.ExitStatus, 0);
  EXPECT_EQ(Cat.Out,
            "2025-12-25T11:03:11.000Z /gps/fix {\"latitude\":48.5,\"longitude\":11.5}\n"
            "2025-12-25T11:03:11.001Z /meter/reading 9 bytes of dravon.test.Reading (protobuf)\n"
            "2025-12-25T11:03:11.002Z /dravon/log warning gps: gpsd\\nlost\n"
            "2025-12-25T11:03:11.003Z /echo/from-clients tcp:127.0.0.1:5: ping\n");
}

TEST(DravonMcapTest, InfoAndCatTellWhatIsInAFile) {
  TestSupport::cScratchDirectory Scratch;
  const std::string Path = Recording(Scratch);
  auto Info = TestSupport::Run(Tool, {"info", Path});
  EXPECT_EQ(Info.ExitStatus, 0);
  EXPECT_EQ(Info.Out, "file:        " + Path +
                          "\nlibrary:     dravon-server 0.04.01\nmessages:    6\nstart:       2025-12-25T11:03:11.000Z\n"
                          "end:         2025-12-25T11:03:12.250Z\nduration:    1.250 s\nchunks:      6: none (6 chunks)\n"
                          "state:       closed\n" + Channels);
  auto Cat = TestSupport::Run(Tool, {"cat", Path, "--topic", "/board"});
  EXPECT_EQ(Cat.ExitStatus, 0);
  EXPECT_EQ(Cat.Out,
            "2025-12-25T11:03:11.000Z /board D POS 0\n2025-12-25T11:03:11.250Z /board D POS 1\n"
            "2025-12-25T11:03:11.750Z /board D POS 3\n2025-12-25T11:03:12.000Z /board D POS 4\n");
  const std::string All = TestSupport::Run(Tool, {"cat", Path}).Out;
  // Picks out the last line: starting at size() - 2 steps over the final newline, so rfind stops
  // at the one before it, and + 1 moves to the line's first character.
  EXPECT_EQ(All.substr(All.rfind('\n', All.size() - 2) + 1),
            "2025-12-25T11:03:12.250Z /tcp:127.0.0.1:5000 D POS 5\\nend\n");
  // Status 1 goes with a file or topic that cannot be used, status 2 with a wrong command line,
  // which also prints the usage. Recovering a file onto itself is refused because the output
  // already exists.
  const struct {
    std::vector<std::string> Words;
    int Status;
    std::string Err;
  } Faults[] = {
      {{"info", Scratch.Path + "/none.mcap"}, 1, "dravon-mcap: " + Scratch.Path + "/none.mcap: cannot open: No such file or directory\n"},
      {{"cat", Scratch.Write("text.mcap", "hello")}, 1,
       "dravon-mcap: " + Scratch.Path + "/text.mcap: not an MCAP file (no MCAP magic at its start)\n"},
      {{"recover", Path, Path}, 1, "dravon-mcap: " + Path + ": cannot create: File exists\n"},
      {{"list"}, 2, "dravon-mcap: unknown command 'list'\nusage: dravon-mcap info <file>\n"
                    "       dravon-mcap cat <file> [--topic <topic>]\n       dravon-mcap recover <in> <out>\n"},
      {{"cat", Path, "--topic"}, 2, "dravon-mcap: cat takes other words\nusage: dravon-mcap info <file>\n"
                                    "       dravon-mcap cat <file> [--topic <topic>]\n       dravon-mcap recover <in> <out>\n"},
      {{"cat", Path, "--topic", "/nope"}, 1,
       "dravon-mcap: " + Path + " has no topic /nope (its topics: /board, /tcp:127.0.0.1:5000)\n"},
  };
  for (const auto& Case : Faults) {
    auto Result = TestSupport::Run(Tool, Case.Words);
    EXPECT_EQ(Result.ExitStatus, Case.Status) << Case.Words[0];
    EXPECT_EQ(Result.Err, Case.Err) << Case.Words[0];
  }
}

// A damaged chunk is skipped and said, the rest read and recovered.
TEST(DravonMcapTest, ADamagedChunkIsSkippedAndTheRestRecovered) {
  TestSupport::cScratchDirectory Scratch;
  std::string Bytes = Slurp(Recording(Scratch));
  // Overwriting one byte keeps the length and all offsets, so only the chunk's CRC stops matching.
  // The text can be found in the raw file because the chunks are not compressed.
  Bytes[Bytes.find("D POS 2")] = 'X';
  const std::string Damaged = Scratch.Write("damaged.mcap", Bytes);
  // The lost message 2 belongs to the other channel, so the /board output is complete, yet the
  // status is still 1.
  auto Cat = TestSupport::Run(Tool, {"cat", Damaged, "--topic", "/board"});
  EXPECT_EQ(Cat.ExitStatus, 1);
  EXPECT_EQ(Cat.Out,
            "2025-12-25T11:03:11.000Z /board D POS 0\n2025-12-25T11:03:11.250Z /board D POS 1\n"
            "2025-12-25T11:03:11.750Z /board D POS 3\n2025-12-25T11:03:12.000Z /board D POS 4\n");
  const std::regex Skip("dravon-mcap: " + Damaged + ": skipped the chunk at offset [0-9]+ \\(([0-9]+) bytes\\): its CRC "
                        "does not match its records\n");
  std::smatch Said;
  // Said[1], the chunk's size, is compared with what info and recover report. The match refers
  // into Cat.Err, which must therefore stay unchanged until the last use of Said.
  ASSERT_TRUE(std::regex_match(Cat.Err, Said, Skip)) << Cat.Err;
  auto Info = TestSupport::Run(Tool, {"info", Damaged});
  EXPECT_EQ(Info.ExitStatus, 1);
  EXPECT_NE(Info.Out.find("messages:    5\n"), std::string::npos) << Info.Out;
  EXPECT_NE(Info.Out.find("state:       damaged: 1 chunk skipped (" + Said[1].str() +
                          " bytes); the rest reads (dravon-mcap recover makes a copy without them)\n"),
            std::string::npos)
      << Info.Out;
  const std::string Out = Scratch.Path + "/mended.mcap";
  // Status 1 reports the loss even though the copy is written and, as info shows below, reads with
  // status 0.
  auto Recovered = TestSupport::Run(Tool, {"recover", Damaged, Out});
  EXPECT_EQ(Recovered.ExitStatus, 1);
  EXPECT_EQ(Recovered.Out, Out + ": 5 messages on 2 channels recovered (1 damaged chunk of " + Said[1].str() +
                               " bytes skipped)\n");
  EXPECT_EQ(Recovered.Err, Cat.Err);
  auto Again = TestSupport::Run(Tool, {"info", Out});
  EXPECT_EQ(Again.ExitStatus, 0) << Again.Err;
  EXPECT_NE(Again.Out.find("messages:    5\n"), std::string::npos) << Again.Out;
}

// What a killed server leaves (no summary, a torn chunk at the end) is read
// up to its last whole chunk and recovered into a closed file that the
// viewers' indexed reader opens.
TEST(DravonMcapTest, ACutFileIsRecovered) {
  TestSupport::cScratchDirectory Scratch;
  const std::string Whole = Slurp(Recording(Scratch));
  // Into the fifth chunk: four whole ones remain.
  const size_t Chunk = Whole.find("D POS 4") - 60;
  // Messages 0 to 3 remain, three on /board and one on the client's channel, so recover still
  // counts 2 channels. Everything after the cut is gone too, including what Close wrote at the
  // end.
  const std::string Cut = Scratch.Write("cut.mcap", Whole.substr(0, Chunk));
  auto Info = TestSupport::Run(Tool, {"info", Cut});
  // A file that merely was not closed gives status 0, unlike one with a damaged chunk.
  EXPECT_EQ(Info.ExitStatus, 0);
  EXPECT_NE(Info.Out.find("messages:    4\n"), std::string::npos) << Info.Out;
  EXPECT_NE(Info.Out.find("state:       not closed: whole up to byte "), std::string::npos) << Info.Out;
  const std::string Out = Scratch.Path + "/recovered.mcap";
  auto Recovered = TestSupport::Run(Tool, {"recover", Cut, Out});
  EXPECT_EQ(Recovered.ExitStatus, 0) << Recovered.Err;
  // rfind with position 0 tests for a prefix, which leaves the byte offset in the message open.
  EXPECT_EQ(Recovered.Out.rfind(Out + ": 4 messages on 2 channels recovered (the file was not closed: whole up to byte ", 0),
            0u)
      << Recovered.Out;
  auto Again = TestSupport::Run(Tool, {"info", Out});
  EXPECT_NE(Again.Out.find("state:       closed\n"), std::string::npos) << Again.Out;
  // The viewers' reader: the cut file is refused, the recovered one opens.
  auto Refused = TestSupport::Run("/usr/bin/env", {"node", Peers + "/read-mcap.mjs", Cut});
  EXPECT_EQ(Refused.Out.rfind("{\"indexed\":{\"error\":", 0), 0u) << Refused.Out;
  auto Opened = TestSupport::Run("/usr/bin/env", {"node", Peers + "/read-mcap.mjs", Out});
  EXPECT_EQ(Opened.Out.find("\"error\""), std::string::npos) << Opened.Out;
  EXPECT_NE(Opened.Out.find("\"messageCount\":\"4\""), std::string::npos) << Opened.Out;
}

}  // namespace
